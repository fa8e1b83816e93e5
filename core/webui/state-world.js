// The owner's world as the senses report it now (GET /api/state): each live
// channel with its freshness, the current situation's fields and what the
// reading cannot know.
import { el } from '/living-state.js';

// One live channel: its latest sample, how fresh it is as evidence for now
// (a bar from the freshness fraction) and when its connector last reported.
export function channelView(c) {
  const fraction = Math.max(0, Math.min(1, Number(c.freshness_fraction) || 0));
  return el(
    'li',
    { class: 'card state-channel', 'data-id': c.id, 'data-status': c.status },
    el('p', { class: 'item-title' }, c.label),
    el('p', { class: 'channel-value' }, c.value),
    el('p', { class: 'item-meta channel-status' }, `${c.status_label} \u00b7 ${c.age}`),
    el('meter', { class: 'channel-freshness', min: '0', max: '1', value: String(fraction), title: c.freshness_rule }),
    el('p', { class: 'item-meta channel-connection' }, c.connection_label),
    el('p', { class: 'item-meta channel-note' }, c.note),
  );
}

export function fieldView(f) {
  const shown = f.display_value || (f.usable && f.value !== null && typeof f.value !== 'object' ? String(f.value) : 'Unknown');
  return el('li', { class: 'state-field', 'data-key': f.key }, el('span', { class: 'field-label' }, f.label), ': ', el('span', { class: 'field-value' }, shown));
}

export function worldView(data) {
  return el(
    'div',
    {},
    el('p', { class: 'item-meta state-as-of' }, `As of ${data.as_of_label}`),
    el('ul', { class: 'list state-channels', 'aria-label': 'Live channels' }, (data.channels || []).map(channelView)),
    el('ul', { class: 'list state-fields', 'aria-label': 'Current situation' }, (data.fields || []).map(fieldView)),
    el('p', { class: 'item-meta state-limitations' }, data.limitations || ''),
  );
}
