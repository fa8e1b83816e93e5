// The horizon field drawn as SVG: the ruler with its days and hour ticks,
// each event on its own lane laid from `at` to `until`, and the line of now.
// Every text is inserted as text.
import { thinTicks } from '/surfaces/field-data.js';

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 880;
const RULER = 38;
const LANE = 22;

function svg(tag, attrs = {}, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

// A label cut to the room it has (svg.field draws 10px text; a character is
// taken as 6.5 units wide), with an ellipsis; none where not two characters fit.
// The full text stays in the element's tooltip.
const CHAR = 6.5;
export function fitted(text, room) {
  const chars = Math.floor((room - 2) / CHAR);
  const t = String(text || '');
  if (t.length <= chars) return t;
  return chars < 2 ? '' : `${t.slice(0, chars - 1)}\u2026`;
}

// Events in lanes: each takes the first lane whose last event has ended.
function lanes(events) {
  const ends = [];
  return events.map((e) => {
    let lane = ends.findIndex((end) => end <= e.start);
    if (lane < 0) lane = ends.length;
    ends[lane] = Math.max(e.end, e.start + 0.004);
    return lane;
  });
}

export function drawField(model) {
  const order = [...model.events].sort((a, b) => a.start - b.start);
  const laneOf = lanes(order);
  const laneCount = Math.max(1, ...laneOf.map((l) => l + 1));
  const height = RULER + laneCount * LANE + 8;
  const root = svg('svg', { viewBox: `0 0 ${WIDTH} ${height}`, class: 'field', role: 'img', 'aria-label': 'What lies ahead' });
  const days = svg('g', { class: 'field-days' });
  model.days.forEach((d, i) => {
    const x = d.start * WIDTH;
    const w = Math.max(0, (d.end - d.start) * WIDTH);
    const g = svg('g', { class: `field-day${i % 2 ? ' is-odd' : ''}${d.week ? ' is-week' : ''}`, 'data-date': d.date });
    g.append(svg('rect', { x: x.toFixed(1), y: 0, width: w.toFixed(1), height }));
    const label = fitted(d.label, w - 3);
    if (label) g.append(svg('text', { x: (x + 3).toFixed(1), y: 12, class: 'field-day-label' }, label));
    g.append(svg('title', {}, d.title));
    days.append(g);
  });
  root.append(days);
  const ticks = svg('g', { class: 'field-ticks' });
  // Ticks far enough apart that the longest label fits between two.
  const longest = Math.max(0, ...model.ticks.map((t) => String(t.label || '').length));
  for (const t of thinTicks(model.ticks, WIDTH, Math.max(28, longest * CHAR + 6))) {
    const x = (t.at * WIDTH).toFixed(1);
    const g = svg('g', { class: 'field-tick' });
    g.append(svg('line', { x1: x, x2: x, y1: 16, y2: RULER - 4 }));
    g.append(svg('text', { x: (Number(x) + 2).toFixed(1), y: RULER - 6 }, t.label));
    ticks.append(g);
  }
  root.append(ticks);
  const events = svg('g', { class: 'field-events' });
  order.forEach((e, i) => {
    const x = e.start * WIDTH;
    const w = Math.max(3, (e.end - e.start) * WIDTH);
    const y = RULER + laneOf[i] * LANE;
    const g = svg('g', {
      class: `field-event kind-${e.kind || 'none'}${e.immovable ? ' is-immovable' : ''}`,
      'data-event': e.id,
      'data-region': e.region,
    });
    g.append(svg('rect', { x: x.toFixed(1), y: y + 2, width: w.toFixed(1), height: LANE - 4, rx: 3 }));
    const title = fitted(e.title, w - 4);
    if (title) g.append(svg('text', { x: (x + 4).toFixed(1), y: y + LANE - 8 }, title));
    g.append(svg('title', {}, [e.title, e.when, e.source].filter(Boolean).join(' · ')));
    events.append(g);
  });
  root.append(events);
  const nx = (model.now * WIDTH).toFixed(1);
  root.append(svg('line', { class: 'field-now', x1: nx, x2: nx, y1: 0, y2: height }));
  return root;
}
