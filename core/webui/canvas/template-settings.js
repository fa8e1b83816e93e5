// The Settings tool's card on the living canvas: the switches that matter most, as the file holds them.
// Texts from the core go in as text.
import { el } from '/kit/api.js';

export function render(data) {
  const on = (v) => (v ? 'on' : 'off');
  const quiet = Array.isArray(data.quiet_hours) ? data.quiet_hours.join('–') : '';
  return [
    el('dl', { class: 'facts tool-facts' },
      el('dt', {}, 'Connection'), el('dd', { 'data-setting': 'model.provider' }, (data.model_providers || {})[data.model_provider] || data.model_provider || ''),
      el('dt', {}, 'Quiet hours'), el('dd', { 'data-setting': 'quiet_hours' }, quiet),
      el('dt', {}, 'Speaks up on its own'), el('dd', { 'data-setting': 'interventions.spontaneous' }, on(data.spontaneous)),
      el('dt', {}, 'Voice'), el('dd', { 'data-setting': 'voice.enabled' }, on(data.voice_enabled))),
  ];
}
