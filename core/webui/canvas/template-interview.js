// The Interview tool's card on the living canvas: how far the interview got
// and the question waiting, answered on the Interview surface.
// Texts from the core go in as text.
import { el, empty } from '/kit/api.js';

export function render(data) {
  const p = data.progress || {};
  const gate = p.gate_complete ? 'Kavio has the essentials' : `Essentials: ${p.gate_done ?? 0} of ${p.gate_total ?? 0}`;
  const q = data.question;
  return [
    el('p', { class: 'tool-count', 'data-answered': String(p.answered ?? 0) }, `${gate} · ${p.answered ?? 0} answered`),
    q
      ? el('p', { class: 'item-title', 'data-qid': String(q.id) }, el('a', { href: `/?surface=interview&qid=${encodeURIComponent(q.id)}` }, q.question))
      : empty('Nothing to ask right now.'),
  ];
}
