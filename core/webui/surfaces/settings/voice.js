// When Kavio may speak, listen and ask on its own.
import { toggle } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

export function voiceCard() {
  return settingsCard('voice-settings', 'Voice and check-ins', 'When Kavio may speak, listen and ask on its own.', (s) => [
    toggle('Spoken notices', 'voice.enabled', s.voice_enabled),
    toggle('Listen for the wake word', 'voice.ambient_listening', s.ambient_listening),
    toggle('Check in on the plan during the day', 'presence.enabled', s.presence_enabled),
    toggle('Ask learning questions during check-ins', 'presence.surface_learning_questions', s.surface_questions),
    toggle('Speak up on its own when something matters', 'interventions.spontaneous', s.spontaneous),
  ]);
}
