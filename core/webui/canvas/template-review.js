// The Review tool's card on the living canvas: what waits for the owner's review.
// Texts from the core go in as text.
import { el, empty } from '/kit/api.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function render(data) {
  const pending = data.pending || [];
  if (!pending.length) return [empty('No promise waits for your review.')];
  return [
    el('p', { class: 'tool-count' }, count(pending.length, 'promise waits', 'promises wait')),
    el('ul', { class: 'list tool-lines' }, pending.slice(0, 5).map((p) =>
      el('li', { 'data-promise': String(p.id ?? '') }, p.phrase || ''))),
  ];
}
