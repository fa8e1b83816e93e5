// The Review tool's card on the living canvas: what waits for the owner's review.
// Texts from the core go in as text.
import { el, empty } from '/living-state.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function render(data) {
  const pending = data.pending || [];
  if (!pending.length) return [empty('Nothing waits for your review.')];
  return [
    el('p', { class: 'tool-count' }, count(pending.length, 'item waits', 'items wait')),
    el('ul', { class: 'list tool-lines' }, pending.slice(0, 5).map((p) =>
      el('li', { 'data-review': String(p.id ?? '') }, p.title || p.summary || p.kind || ''))),
  ];
}
