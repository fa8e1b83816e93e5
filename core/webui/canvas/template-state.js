// The State tool's card on the living canvas: what Kavio makes of the owner now.
// Texts from the core go in as text.
import { el, empty } from '/kit/api.js';

export function render(data) {
  const readouts = (data.readouts || []).filter((r) => r.value !== 'Not known');
  if (!readouts.length) return [empty('Kavio does not know enough about now yet.')];
  return [
    el('dl', { class: 'facts tool-facts' }, readouts.slice(0, 5).flatMap((r) => [
      el('dt', {}, r.label), el('dd', { 'data-key': r.key }, r.value)])),
  ];
}
