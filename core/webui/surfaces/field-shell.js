// The start surface's forward parts. The horizon field: a range picker, the
// field itself, what is held for the owner with the promise that holds it, and
// the eight promises (one request per range; nothing is computed here but
// positions). The forward view's parts as the core words them (GET
// /api/window): the seven-day strip with kid days and handovers, the next
// appointment, open promises, recent notices and connector freshness. Every
// time and label arrives formatted; nothing here reads the browser's clock.
import { api, el, empty, notice } from '/kit/api.js';
import { RANGES, fieldModel, horizonPath } from '/surfaces/field-data.js';
import { drawField } from '/surfaces/field.js';

// A held action's gate reads as the numbered promise that holds it, with
// the promise's words beside it, never as its key.
function gateBadge(gate, promises) {
  const at = promises.findIndex((p) => p.key === gate);
  if (at < 0) return el('span', { class: 'badge' }, 'waits for your OK');
  return el('span', { class: 'badge', title: promises[at].text }, `promise ${at + 1}`);
}

function heldList(model) {
  if (!model.held.length) return empty('Nothing is waiting on you.');
  return el(
    'ul',
    { class: 'list field-held', 'aria-label': 'Held for you' },
    model.held.map((h) =>
      el('li', { 'data-held': h.id, 'data-gate': h.gate }, el('span', { class: 'item-title' }, h.title), ' ', gateBadge(h.gate, model.promises)),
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

const HANDOVER_WORDS = { in: 'kids arrive', out: 'kids leave' };

function dayCell(day) {
  const kid = day.kid_day === true ? 'with you' : day.kid_day === false ? 'away' : '';
  return el(
    'li',
    {
      class: `field-day${day.today ? ' is-today' : ''}`,
      'data-date': day.date,
      'data-kid-day': day.kid_day === null ? 'unknown' : String(day.kid_day),
      'data-handover': day.handover || null,
    },
    el('span', { class: 'field-dow' }, day.dow),
    el('span', { class: 'field-num' }, String(day.num)),
    kid ? el('span', { class: 'field-kids' }, `Kids ${kid}`) : null,
    day.handover ? el('span', { class: 'field-handover' }, HANDOVER_WORDS[day.handover] || day.handover) : null,
    el(
      'ul',
      { class: 'field-events' },
      (day.events || []).map((e) => el('li', {}, el('span', { class: 'item-meta' }, e.time), ' ', e.summary)),
    ),
  );
}

export function weekStrip(view) {
  return el(
    'section',
    { class: 'card field-week', 'aria-labelledby': 'field-week-title' },
    el('h2', { id: 'field-week-title' }, 'This week'),
    el('ol', { class: 'field-days' }, (view.days || []).map(dayCell)),
  );
}

export function nextUp(view) {
  const h = view.horizon;
  return el(
    'section',
    { class: 'card field-next', 'aria-labelledby': 'field-next-title' },
    el('h2', { id: 'field-next-title' }, 'Next'),
    h
      ? el('p', { 'data-field': 'horizon' }, el('span', { class: 'item-meta' }, h.when), ' ', h.summary || 'Appointment',
          h.location ? el('span', { class: 'item-meta' }, ` · ${h.location}`) : null)
      : empty('No timed appointment ahead this week.'),
  );
}

export function promisesCard(view) {
  const list = view.promises || [];
  return el(
    'section',
    { class: 'card field-open-promises', 'aria-labelledby': 'field-promises-title' },
    el('h2', { id: 'field-promises-title' }, 'Promises'),
    list.length
      ? el('ul', { class: 'list' }, list.map((p) =>
          el('li', { 'data-promise': p.id, class: p.overdue ? 'is-overdue' : null },
            el('span', { class: 'item-title' }, p.what),
            ' ',
            el('span', { class: 'item-meta' }, [`to ${p.to}`, p.due_label].filter(Boolean).join(' · ')))))
      : empty('No open promises.'),
  );
}

export function foresightCard(view) {
  const list = view.foresight || [];
  return el(
    'section',
    { class: 'card field-foresight', 'aria-labelledby': 'field-foresight-title' },
    el('h2', { id: 'field-foresight-title' }, 'Lately Kavio told you'),
    list.length ? el('ul', { class: 'list' }, list.map((f) => el('li', { 'data-notice': f.id }, f.text))) : empty('No recent notices.'),
  );
}

export function freshnessCard(view) {
  const status = view.status || {};
  const rows = status.connectors || [];
  return el(
    'section',
    { class: 'card field-status', 'aria-labelledby': 'field-status-title' },
    el('h2', { id: 'field-status-title' }, 'Sources'),
    rows.length
      ? el('ul', { class: 'list' }, rows.map((c) =>
          el('li', { 'data-connector': c.connector, 'data-stale': String(c.stale) },
            el('span', { class: 'item-title' }, c.label || 'something Kavio noticed'),
            ' ',
            el('span', { class: 'item-meta' }, c.stale ? 'not heard from in a day' : 'current'))))
      : empty('No source has reported yet.'),
    status.muted_until ? el('p', { class: 'item-meta' }, `Voice muted until ${status.muted_until}`) : null,
  );
}
