// The In-tray tool's card on the living canvas: the day's work by group.
// Texts from the core go in as text.
import { el, empty } from '/kit/api.js';
import { workCounts } from '/kit/inbox-model.js';

export function render(data) {
  const groups = workCounts(data);
  if (!groups.length) return [empty('Nothing is in hand today.')];
  return [
    data.summary ? el('p', { class: 'item-meta' }, data.summary) : null,
    el('ul', { class: 'list tool-lines' }, groups.map((g) => el('li', { 'data-work-group': g.group }, `${g.label}: ${g.count}`))),
  ];
}
