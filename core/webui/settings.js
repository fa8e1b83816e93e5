// The settings surface: what this Kavio is (versions, database, voice), the
// models it is set up to use, and how this window signs in.
import { api, el, fill, prose } from '/living-state.js';

export const title = 'Settings';

function facts(pairs) {
  return el(
    'dl',
    { class: 'facts' },
    pairs.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value)]),
  );
}

function aboutCard() {
  const body = el('div');
  fill(
    body,
    async () => ({ product: await api('/api/product'), health: await api('/api/health') }),
    ({ product, health }) =>
      facts([
        ['Program', product.product],
        ['Version', product.core_version],
        ['API version', String(product.api_version)],
        ['Database schema', String(product.schema_version)],
        ['Database', health.ok ? 'ready' : health.db],
        ['Speech output', health.voice && health.voice.tts ? 'available' : 'not installed'],
        ['Speech input', health.voice && health.voice.stt ? 'available' : 'not installed'],
      ]),
  );
  return el('section', { class: 'card', 'aria-labelledby': 'about-title' }, el('h2', { id: 'about-title' }, 'This Kavio'), body);
}

function modelsCard() {
  const body = el('div');
  fill(
    body,
    () => api('/api/model-activity'),
    (activity) => {
      if (!activity.models || !activity.models.length) {
        return el('p', { class: 'state state-empty' }, 'No model is set up yet.');
      }
      return el(
        'ul',
        { class: 'list', 'aria-label': 'Models' },
        activity.models.map((m) =>
          el(
            'li',
            {},
            el(
              'div',
              { class: 'item-head' },
              el('span', { class: 'item-title' }, m.model),
              el('span', { class: 'item-meta' }, m.provider),
              el('span', { class: `badge${m.enabled ? ' is-ok' : ''}` }, m.enabled ? 'in use' : 'paused'),
            ),
            el('p', { class: 'item-body' }, (m.roles || []).join(', ')),
          ),
        ),
      );
    },
  );
  return el('section', { class: 'card', 'aria-labelledby': 'models-title' }, el('h2', { id: 'models-title' }, 'Models'), body);
}

function signInCard() {
  return el(
    'section',
    { class: 'card', id: 'sign-in', 'aria-labelledby': 'signin-title' },
    el('h2', { id: 'signin-title' }, 'Signing in'),
    el(
      'p',
      {},
      prose(
        'This window signed in with the link `kavio-core serve` printed when it started. The sign-in lasts while the browser stays open; after a restart of Kavio, open the new link.',
      ),
    ),
  );
}

// The test notice: the fixed notice through whichever channel is set up.
function notificationsCard() {
  const result = el('p', { class: 'item-body', role: 'status', 'data-field': 'test-notification' });
  const button = el('button', { type: 'button', class: 'button' }, 'Send a test notification');
  button.addEventListener('click', async () => {
    button.disabled = true;
    result.textContent = 'Sending…';
    try {
      const answer = await api('/api/settings/test-notification', { body: {} });
      result.textContent =
        answer.state === 'queued' ? 'Queued for your phone.' : `Sent through ${answer.channel}. Check your phone.`;
    } catch (err) {
      result.textContent = err && err.message ? err.message : 'The test could not be sent.';
    } finally {
      button.disabled = false;
    }
  });
  return el(
    'section',
    { class: 'card', id: 'notifications', 'aria-labelledby': 'notifications-title' },
    el('h2', { id: 'notifications-title' }, 'Notifications'),
    el('p', {}, 'Kavio tells you things through your paired phone or your own ntfy server. A test shows whether the notice arrives.'),
    button,
    result,
  );
}

export function mount(root) {
  root.append(
    el('h1', {}, 'Settings'),
    el('div', { class: 'grid-2' }, aboutCard(), modelsCard()),
    el('div', { class: 'spaced' }, notificationsCard()),
    el('div', { class: 'spaced' }, signInCard()),
  );
}
