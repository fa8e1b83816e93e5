// The day's work beside the lanes: the core's digest of what needs the
// owner, what it is handling, what waits and what is done today, and what
// the owner took out. Only the digest's own words are shown.
import { add, api, el, empty, fill } from '/kit/api.js';

const GROUPS = [
  ['needs_you', 'Needs you'],
  ['decisions', 'Decisions'],
  ['handling', 'Handling'],
  ['waiting', 'Waiting'],
  ['finished', 'Done today'],
  ['recent_actions', 'Done for you lately'],
  ['removed', 'Taken out by you'],
];

const words = (v) => (typeof v === 'string' ? v : '');

function itemText(item) {
  return item && typeof item === 'object' ? words(item.title) : '';
}

function itemLine(item) {
  const text = itemText(item);
  const meta = [words(item.state_word), words(item.waiting_for) && `waiting for ${item.waiting_for}`, words(item.when)].filter(Boolean);
  const key = item.removal_id !== undefined ? `removal-${item.removal_id}` : item.action_id !== undefined ? `action-${item.action_id}` : item.id !== undefined ? String(item.id) : '';
  return el('li', { 'data-work-item': key },
    el('span', { class: 'item-title' }, text),
    meta.length ? el('span', { class: 'item-meta' }, ` · ${meta.join(' · ')}`) : null);
}

// Whether a reply has the digest's shape; anything else is an error state.
export function isDigest(data) {
  return Boolean(data && typeof data === 'object' && typeof data.summary === 'string' && data.counts && typeof data.counts === 'object');
}

export function workView(data) {
  if (!isDigest(data)) throw new Error('unexpected day work reply');
  const groups = GROUPS.filter(([key]) => Array.isArray(data[key]) && data[key].length);
  return add(
    el('div', { class: 'dl-work-body', 'data-summary': data.summary }),
    el('p', { class: 'item-title dl-work-summary' }, data.summary),
    groups.length
      ? groups.map(([key, label]) => el('section', { class: 'dl-work-group', 'data-group': key },
        el('h3', {}, `${label} (${data[key].length})`),
        el('ul', { class: 'list' }, data[key].filter((i) => itemText(i)).map(itemLine))))
      : empty('Nothing in hand today.'),
  );
}

// The panel, loaded into `box`; `reload` reads it again.
export function workPanel() {
  const body = el('div', { class: 'dl-work-content' });
  const box = el('aside', { class: 'card dl-work', id: 'day-work', 'aria-labelledby': 'day-work-title' },
    el('h2', { id: 'day-work-title' }, "The day's work"), body);
  const reload = () => fill(body, () => api('/api/day/work'), workView);
  return { box, reload };
}
