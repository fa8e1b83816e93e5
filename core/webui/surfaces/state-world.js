// The owner's world as the senses report it now (GET /api/state): each live
// channel with its freshness, the current situation's fields, how much of
// today each context question could be answered, the channel catalogue and
// what the reading cannot know.
import { el } from '/kit/api.js';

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

// How much of today each context question could have been answered.
function awarenessView(a) {
  if (!a || !Array.isArray(a.dimensions)) return null;
  const minutes = (s) => `${Math.floor(Number(s || 0) / 60)} min`;
  return el(
    'section',
    { class: 'state-awareness', 'aria-label': 'Awareness today' },
    el('p', { class: 'item-meta awareness-complete' }, `All six covered for ${minutes(a.complete_seconds)} of ${minutes(a.elapsed_seconds)} today`),
    el('ul', { class: 'list' }, a.dimensions.map((d) =>
      el('li', { class: 'awareness-dimension', 'data-id': d.id, 'data-current': d.current ? 'true' : 'false' },
        `${d.label}: ${minutes(d.covered_seconds)}${d.current ? ' \u00b7 covered now' : ''}`))),
  );
}

export function worldView(data) {
  return el(
    'div',
    {},
    el('p', { class: 'item-meta state-as-of' }, `As of ${data.as_of_label}`),
    el('ul', { class: 'list state-channels', 'aria-label': 'Live channels' }, (data.channels || []).map(channelView)),
    el('ul', { class: 'list state-fields', 'aria-label': 'Current situation' }, (data.fields || []).map(fieldView)),
    awarenessView(data.awareness),
    el('ul', { class: 'list state-catalogue', 'aria-label': 'Known channels' },
      (data.catalogue || []).map((c) => el('li', { class: 'catalogue-row', 'data-id': c.id }, `${c.label} \u00b7 ${c.source} \u00b7 ${c.kind}`))),
    el('p', { class: 'item-meta state-limitations' }, data.limitations || ''),
  );
}
