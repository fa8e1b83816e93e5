// Who writes prepared work.
import { choice } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

export function writerCard() {
  return settingsCard(
    'work-writer',
    'Who writes prepared work',
    'Documents are always written and reviewed by the local model. A cloud writer sees only a short checked brief for reply options, never your messages.',
    (settings) => {
      const wg = (settings && settings.work_generation) || { provider: 'local', providers: {}, model: '' };
      const row = choice('Writer', 'work_generation.provider', wg.providers || {}, wg.provider);
      row.querySelector('select').savedText = (answer) => `Saved: ${(wg.providers || {})[answer.provider] || answer.provider} writes reply options.`;
      return row;
    },
  );
}
