// The Inside tool's card on the living canvas: recent items as they came in.
// Texts from the core go in as text.
import { el, empty } from '/kit/api.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function render(data) {
  const items = data.items || [];
  if (!items.length) return [empty('Nothing has come in yet.')];
  return [
    el('p', { class: 'tool-count' }, count(items.length, 'item', 'items')),
    el('ul', { class: 'list tool-lines' }, items.slice(0, 5).map((i) =>
      el('li', { 'data-ref': String(i.ref ?? '') },
        el('span', { class: 'item-title' }, i.title || i.source || ''),
        el('span', { class: 'item-meta' }, [i.source, i.who, i.at].filter(Boolean).map((t) => ` · ${t}`).join(''))))),
  ];
}
