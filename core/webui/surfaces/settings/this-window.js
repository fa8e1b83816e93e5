// This window: its theme and whether it reads answers aloud.
import { choice, line, toggle } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

export function windowCard() {
  return settingsCard('window-settings', 'This window', 'How the window looks and whether it reads answers aloud.', (s) => {
    const prefs = s.settings || {};
    return [
      choice('Theme', 'window.theme', { auto: 'Follow the system', light: 'Light', dark: 'Dark' }, prefs['window.theme']),
      toggle('Speak answers aloud', 'window.auto_speak', prefs['window.auto_speak'] === '1'),
      line('Voice for spoken answers', 'window.tts_voice', prefs['window.tts_voice'], { maxlength: '64', placeholder: 'the system voice' }),
    ];
  });
}
