// Quiet hours and the way notices go.
import { el } from '/kit/api.js';
import { groupRow, line } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

const CHANNEL_WORDS = { ntfy: 'your ntfy topic', companion: 'the paired phone' };

export function noticesCard() {
  return settingsCard('quiet-notices', 'Quiet hours and notices', 'Kavio stays quiet between these times and sends its notices the way set here.', (s) => {
    const [quietFrom, quietTo] = s.quiet_hours || ['22:30', '06:30'];
    const from = el('input', { type: 'text', value: quietFrom, size: '5', inputmode: 'numeric', 'aria-label': 'Quiet from' });
    const to = el('input', { type: 'text', value: quietTo, size: '5', inputmode: 'numeric', 'aria-label': 'Quiet until' });
    const quiet = groupRow('Quiet hours (from, until, as HH:MM)', 'quiet_hours', [from, to], ([a, b]) => [a.value.trim(), b.value.trim()]);
    const channel = s.delivery_channel || '';
    const topic = line('Your ntfy topic', 'ntfy.topic', s.ntfy_topic, { maxlength: '64', autocomplete: 'off', spellcheck: 'false' });
    topic.append(el('p', { class: 'item-meta', 'data-field': 'delivery-channel' }, `Notices go now through ${CHANNEL_WORDS[channel] || channel}.`));
    return [
      quiet,
      topic,
      line('Companion app link', 'companion.app_url', s.companion_app_url, { inputmode: 'url', spellcheck: 'false', placeholder: 'https://…' }),
      line('Companion pairing page', 'companion.pair_page_url', s.companion_pair_page_url, { inputmode: 'url', spellcheck: 'false', placeholder: 'https://…' }),
    ];
  });
}
