// The derived readouts of the owner's state (GET /api/states/derived), each
// with its confidence, evidence and the Right/Wrong check, and the measured
// series behind them (GET /api/states/series) drawn as small line charts.
import { el, empty } from '/kit/api.js';
import { createChart, LineSeries } from '/vendor/lightweight-charts/lightweight-charts.standalone.production.js';

const UNKNOWN = 'Not known';

function percent(confidence) {
  return `${Math.round(Number(confidence || 0) * 100)}% sure`;
}

export function accuracyLine(acc) {
  if (!acc || !acc.checks) return 'No checks today yet.';
  const checks = `${acc.checks} check${acc.checks === 1 ? '' : 's'} today`;
  if (acc.accuracy === null || acc.accuracy === undefined) return `${checks}; none judged yet.`;
  return `${checks}; ${Math.round(acc.accuracy * 100)}% right of ${acc.judged} judged.`;
}

function lines(label, items, cls) {
  if (!Array.isArray(items) || !items.filter(Boolean).length) return null;
  return el(
    'div',
    { class: cls },
    el('p', { class: 'item-meta' }, label),
    el('ul', {}, items.filter(Boolean).map((t) => el('li', {}, t))),
  );
}

export function readoutView(r, send) {
  const status = el('p', { class: 'readout-status', 'aria-live': 'polite' });
  const truth = el('input', { type: 'text', name: 'truth', maxlength: '200', 'aria-label': `What is true: ${r.label}` });
  const form = el(
    'form',
    { class: 'readout-correction', hidden: true },
    el('label', {}, 'What is true instead? ', truth),
    el('button', { type: 'submit', class: 'button' }, 'Send'),
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send(r.key, 'wrong', truth.value, status, form);
  });
  const known = r.value !== UNKNOWN;
  return el(
    'li',
    { class: 'card state-readout', 'data-key': r.key, 'data-known': known ? 'true' : 'false' },
    el('p', { class: 'item-title' }, el('span', { class: 'readout-label' }, r.label), ' · ', el('span', { class: 'readout-question' }, r.question)),
    el('p', { class: 'readout-value' }, r.value),
    known ? el('p', { class: 'item-meta readout-confidence' }, percent(r.confidence)) : null,
    lines('Because', r.because, 'readout-because'),
    lines('Would help', r.needs, 'readout-needs'),
    el(
      'div',
      { class: 'readout-actions' },
      known
        ? el('button', { type: 'button', class: 'button', 'data-verdict': 'right', onclick: () => send(r.key, 'right', '', status, form) }, 'Right')
        : null,
      el(
        'button',
        {
          type: 'button',
          class: 'button',
          'data-verdict': 'wrong',
          onclick: () => {
            form.hidden = false;
            truth.focus();
          },
        },
        'Wrong',
      ),
    ),
    form,
    status,
  );
}


function themeColors() {
  const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  return dark ? { text: '#d8d4cc', grid: '#3a3835', line: '#e08a5c' } : { text: '#3b3a37', grid: '#e6e2da', line: '#c2572b' };
}

// `t` is local wall-clock seconds read as UTC, so the ISO text is the local time.
function wallText(t) {
  return new Date(t * 1000).toISOString().slice(0, 16).replace('T', ' ');
}

// A span of readings, or its one instant when it has no length on the wall clock.
function spanText(from, to) {
  const a = wallText(from), b = wallText(to);
  return a === b ? a : `${a} \u2013 ${b}`;
}

// A reading with at most two decimals, without trailing zeros.
function figure(v) {
  return String(Math.round(v * 100) / 100);
}

// The chart's points; a "gap" series breaks (a point without a value) where
// more than three typical steps pass without a reading.
function chartData(s, points) {
  const gaps = points.slice(1).map((p, i) => p.t - points[i].t).sort((a, b) => a - b);
  const step = s.step || gaps[Math.floor(gaps.length / 2)] || 3600;
  const out = [];
  points.forEach((p, i) => {
    if (s.fill === 'gap' && i > 0 && p.t - points[i - 1].t > 3 * step) out.push({ time: points[i - 1].t + step });
    out.push({ time: p.t, value: p.v });
  });
  return out;
}

// One series as a line chart over its wall-clock times, with its range and
// latest value; a series without points says so instead.
function seriesChart(s) {
  const head = el('p', { class: 'item-title series-label' }, s.unit ? `${s.label} (${s.unit})` : s.label);
  const points = (s.points || []).filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v));
  if (!points.length) return el('li', { class: 'state-series', 'data-key': s.key, 'data-empty': 'true', 'data-points': '0' }, head, empty('No readings yet.'));
  const box = el('div', { class: 'series-chart', role: 'img', 'aria-label': `${s.label}: ${points.length} readings` });
  const last = points[points.length - 1];
  const item = el('li', { class: 'state-series', 'data-key': s.key, 'data-kind': s.kind, 'data-points': String(points.length) },
    head, box,
    el('p', { class: 'item-meta series-range' }, `${spanText(points[0].t, last.t)} \u00b7 latest ${figure(last.v)}`),
    s.note ? el('p', { class: 'item-meta series-note' }, s.note) : null);
  requestAnimationFrame(() => {
    if (!box.isConnected) return;
    const c = themeColors();
    const chart = createChart(box, {
      height: 120,
      autoSize: true,
      layout: { background: { color: 'transparent' }, textColor: c.text, attributionLogo: false },
      grid: { vertLines: { color: c.grid }, horzLines: { color: c.grid } },
      timeScale: { timeVisible: true, secondsVisible: false },
      handleScroll: false,
      handleScale: false,
    });
    chart.addSeries(LineSeries, { color: c.line, lineWidth: 2 }).setData(chartData(s, points));
    chart.timeScale().fitContent();
  });
  return item;
}

// The series grouped as the core groups them.
export function seriesView(data) {
  const series = data.series || [];
  if (!series.length) return empty('No measured series yet.');
  const groups = (data.groups || []).filter((g) => series.some((s) => s.group === g));
  return el('div', { class: 'state-series-groups' }, groups.map((g) =>
    el('section', { class: 'state-series-group', 'data-group': g }, el('h3', {}, g),
      el('ul', { class: 'list state-series-list' }, series.filter((s) => s.group === g).map(seriesChart)))));
}
