// The horizon field on the start surface: a range picker, the field itself,
// what is held for the owner with the promise that holds it, and the eight
// promises. One request per range; nothing is computed here but positions.
import { api, el, empty, notice } from '/living-state.js';
import { RANGES, fieldModel, horizonPath } from '/field-data.js';
import { drawField } from '/field.js';

function heldList(model) {
  if (!model.held.length) return empty('Nothing is waiting on you.');
  return el(
    'ul',
    { class: 'list field-held', 'aria-label': 'Held for you' },
    model.held.map((h) =>
      el('li', { 'data-held': h.id, 'data-gate': h.gate }, el('span', { class: 'item-title' }, h.title), ' ', el('span', { class: 'badge' }, h.gate)),
    ),
  );
}

function promiseList(model) {
  return el(
    'ol',
    { class: 'field-promises', 'aria-label': 'What Kavio promises' },
    model.promises.map((p) => el('li', { 'data-promise': p.key }, p.text)),
  );
}

export function fieldPanel({ range = 'week' } = {}) {
  const body = el('div', { class: 'field-body', 'aria-live': 'polite' });
  const buttons = RANGES.map((r) =>
    el('button', { type: 'button', class: 'button', 'data-range': r.key, 'aria-pressed': r.key === range ? 'true' : 'false', onclick: () => load(r.key) }, r.label),
  );
  const panel = el(
    'section',
    { class: 'card field-panel', 'aria-labelledby': 'field-title' },
    el('h2', { id: 'field-title' }, 'Ahead'),
    el('p', { class: 'item-meta' }, el('a', { href: '/?surface=canvas', 'data-surface': 'canvas' }, 'Open the living canvas')),
    el('div', { class: 'field-ranges', role: 'group', 'aria-label': 'How far ahead' }, buttons),
    body,
  );
  let seq = 0;
  async function load(key) {
    const r = RANGES.find((x) => x.key === key) || RANGES[1];
    for (const b of buttons) b.setAttribute('aria-pressed', b.dataset.range === r.key ? 'true' : 'false');
    const mine = ++seq;
    panel.dataset.ready = 'false';
    try {
      const model = fieldModel(await api(horizonPath(r.minutes)));
      if (mine !== seq) return;
      const beyond = model.beyond ? el('p', { class: 'item-meta field-beyond' }, `${model.beyond} more further ahead.`) : null;
      body.replaceChildren(
        drawField(model),
        beyond || '',
        el('h3', {}, 'Held for you'),
        heldList(model),
        el('h3', {}, 'Promises'),
        promiseList(model),
      );
      panel.dataset.range = r.key;
      panel.dataset.days = String(model.civilDays);
      panel.dataset.ready = 'true';
    } catch (err) {
      if (mine === seq) body.replaceChildren(notice(err, () => load(r.key)));
    }
  }
  load(range);
  return panel;
}
