// The Interview tool's card on the living canvas: how far the interview got.
// Texts from the core go in as text.
import { el } from '/living-state.js';

export function render(data) {
  const gate = data.gate_complete ? 'Kavio has the essentials' : `Essentials: ${data.gate_done ?? 0} of ${data.gate_total ?? 0}`;
  return [el('p', { class: 'tool-count', 'data-answered': String(data.answered ?? 0) }, `${gate} · ${data.answered ?? 0} answered`)];
}
