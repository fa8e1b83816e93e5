// Where the canvas graph's nodes stand: the focus (the owner) in the middle,
// every other node on a ring by its distance from the focus or a seed, in id
// order, so one scene always lays out the same way. Shared by the window and
// the private preview; draws SVG with every label inserted as text.

const SVG = 'http://www.w3.org/2000/svg';
const RING_GAP = 0.36;   // of the smaller half-side, between rings

// Distances from the start nodes over the edges (both directions); nodes the
// walk never reaches count one ring beyond the farthest.
function rings(nodes, edges, start) {
  const ids = nodes.map((n) => n.id);
  const next = new Map(ids.map((id) => [id, []]));
  for (const e of edges) {
    if (next.has(e.src) && next.has(e.dst)) {
      next.get(e.src).push(e.dst);
      next.get(e.dst).push(e.src);
    }
  }
  const depth = new Map();
  let frontier = start.filter((id) => next.has(id));
  for (const id of frontier) depth.set(id, 0);
  while (frontier.length) {
    const after = [];
    for (const id of frontier)
      for (const to of next.get(id))
        if (!depth.has(to)) {
          depth.set(to, depth.get(id) + 1);
          after.push(to);
        }
    frontier = after;
  }
  const far = Math.max(0, ...depth.values()) + 1;
  for (const id of ids) if (!depth.has(id)) depth.set(id, far);
  return depth;
}

// {id -> {x, y}} inside a width × height box.
export function graphPositions(graph, { width = 640, height = 420, seeds = [] } = {}) {
  const nodes = [...(graph.nodes || [])].sort((a, b) => a.id - b.id);
  const edges = graph.edges || [];
  const start = graph.focus != null ? [graph.focus] : seeds.length ? seeds : nodes.slice(0, 1).map((n) => n.id);
  const depth = rings(nodes, edges, start);
  const cx = width / 2;
  const cy = height / 2;
  const half = Math.min(width, height) / 2;
  const byRing = new Map();
  for (const n of nodes) {
    const d = depth.get(n.id);
    if (!byRing.has(d)) byRing.set(d, []);
    byRing.get(d).push(n.id);
  }
  const out = new Map();
  for (const [d, ids] of byRing) {
    const r = d === 0 && ids.length === 1 ? 0 : Math.min(half * 0.92, half * RING_GAP * Math.max(d, 1));
    ids.forEach((id, i) => {
      const angle = (2 * Math.PI * i) / ids.length - Math.PI / 2 + d * 0.4;
      out.set(id, { x: cx + r * Math.cos(angle), y: cy + r * Math.sin(angle) });
    });
  }
  return out;
}

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  return node;
}

// The graph as an <svg>: a line per edge, a circle and a text label per node.
export function drawGraph(graph, { width = 640, height = 420, seeds = [], label = 'Knowledge graph' } = {}) {
  const pos = graphPositions(graph, { width, height, seeds });
  const root = svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'living-graph', role: 'img', 'aria-label': label });
  const layer = svg('g', { class: 'living-graph-layer' });
  root.append(layer);
  for (const e of graph.edges || []) {
    const a = pos.get(e.src);
    const b = pos.get(e.dst);
    if (!a || !b) continue;
    const line = svg('line', { x1: a.x.toFixed(1), y1: a.y.toFixed(1), x2: b.x.toFixed(1), y2: b.y.toFixed(1), class: 'living-edge', 'data-edge': e.id });
    const t = svg('title');
    t.textContent = e.type || '';
    line.append(t);
    layer.append(line);
  }
  for (const n of graph.nodes || []) {
    const p = pos.get(n.id);
    if (!p) continue;
    const g = svg('g', { class: `living-node${n.id === graph.focus ? ' is-focus' : ''}`, 'data-node': n.id, 'data-type': n.type || '' });
    g.append(svg('circle', { cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: n.id === graph.focus ? 9 : 6 }));
    const text = svg('text', { x: (p.x + 10).toFixed(1), y: (p.y + 4).toFixed(1) });
    text.textContent = n.label || n.type || '';
    g.append(text);
    layer.append(g);
  }
  return root;
}
