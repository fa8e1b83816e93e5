// How far back new material is considered.
import { el } from '/kit/api.js';
import { keyRow } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

export function lookbackCard() {
  return settingsCard(
    'processing-window',
    'How far back',
    'Kavio starts new work only on messages and events from this many hours back. Older material stays available as context.',
    (settings) => {
      const hours = settings && settings.processing ? settings.processing.lookback_hours : 72;
      const input = el('input', { type: 'number', min: '1', max: '8760', step: '1', value: String(hours), inputmode: 'numeric' });
      // The core checks the value and words the refusal.
      input.savedText = (answer) => `Saved: new material from the last ${answer.processing.lookback_hours} hours is considered.`;
      // Whole numbers go as numbers; anything else as typed, so the core words the refusal.
      return keyRow('Hours to look back', input, 'processing.lookback_hours', (c) => {
        const typed = c.value.trim();
        return /^\d+$/.test(typed) ? Number(typed) : typed;
      });
    },
  );
}
