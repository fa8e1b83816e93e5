// The private preview page: one snapshot of the living canvas, drawn as text
// and the graph as SVG that pans and zooms. Every value the server sends is
// inserted as text, never as markup.
import { drawGraph } from '/kit/graph-layout.js';

const $ = (id) => document.getElementById(id);

function item(text, cls) {
  const li = document.createElement('li');
  if (cls) li.className = cls;
  li.textContent = text;
  return li;
}

function fill(list, items) {
  list.replaceChildren(...items);
}

function draw(scene) {
  $('pv-source').textContent = `${scene.source || ''} · ${scene.captured_label || ''}`;
  const errors = Object.keys(scene.errors || {});
  $('pv-errors').hidden = errors.length === 0;
  $('pv-errors').textContent = errors.length ? `Some parts could not be read: ${errors.join(', ')}` : '';

  const matters = scene.matters || [];
  fill($('pv-matters'), matters.length
    ? matters.map((m) => item([m.display_title, m.line].filter(Boolean).join(' — ')))
    : [item('Nothing to act on right now.', 'pv-muted')]);

  const cal = scene.calendar || {};
  const glimpse = cal.next_glimpse;
  $('pv-glimpse').textContent = glimpse ? `Next: ${glimpse.title || ''} · ${glimpse.day_label || ''}` : '';
  fill($('pv-week'), (cal.days || []).map((d) => {
    const li = document.createElement('li');
    const head = document.createElement('span');
    head.className = 'pv-day';
    head.textContent = d.label || d.date || '';
    li.append(head);
    for (const e of d.events || []) {
      const line = document.createElement('div');
      line.textContent = e.title || '';
      li.append(line);
    }
    return li;
  }));

  const graph = scene.graph || {};
  $('pv-graph-count').textContent =
    `${(graph.nodes || []).length} of ${graph.total_nodes ?? 0} things, ${graph.total_edges ?? 0} links`;
  fill($('pv-graph'), (graph.nodes || []).map((n) => item(`${n.label} (${n.type})`)));
  const view = drawGraph(graph, { seeds: matters.map((m) => m.node_id) });
  $('pv-graph-view').replaceChildren(view);
  zoomable(view);
}

// Pan and zoom on the graph where the vendor script loaded; "Show the whole
// graph" glides back to where it started along the smooth zoom path.
let zoomer = null;
let home = null;
function zoomable(view) {
  if (zoomer) zoomer.dispose();
  zoomer = null;
  const layer = view.querySelector('.living-graph-layer');
  if (!layer || typeof window.panzoom !== 'function') return;
  zoomer = window.panzoom(layer, { maxZoom: 12, minZoom: 0.2 });
  home = { ...zoomer.getTransform() };
}

// [centre x, centre y, width] of what a transform shows, in graph units.
function shown(t, box) {
  return [(box.width / 2 - t.x) / t.scale, (box.height / 2 - t.y) / t.scale, box.width / t.scale];
}

function fit() {
  if (!zoomer || !home) return;
  const box = $('pv-graph-view').getBoundingClientRect();
  const apply = ([cx, cy, vw]) => {
    const k = box.width / vw;
    zoomer.zoomAbs(0, 0, k);
    zoomer.moveTo(box.width / 2 - cx * k, box.height / 2 - cy * k);
  };
  const from = shown(zoomer.getTransform(), box);
  const to = shown(home, box);
  const glide = window.d3 && typeof window.d3.interpolateZoom === 'function' ? window.d3.interpolateZoom(from, to) : null;
  if (!glide) {
    apply(to);
    return;
  }
  const start = performance.now();
  const ms = Math.min(900, Math.max(200, glide.duration || 400));
  const step = (now) => {
    const f = Math.min(1, (now - start) / ms);
    apply(f < 1 ? glide(f) : to);
    if (f < 1) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

async function load() {
  const r = await fetch('/api/preview', { credentials: 'same-origin' });
  if (r.ok) draw(await r.json());
}

async function refresh() {
  const r = await fetch('/api/preview/refresh', { method: 'POST', credentials: 'same-origin', body: '{}',
    headers: { 'Content-Type': 'application/json' } });
  if (r.ok) draw(await r.json());
}

$('pv-refresh').addEventListener('click', () => { refresh(); });
$('pv-fit').addEventListener('click', fit);
load();
