// Draws a laid-out graph as SVG nodes the owner can reach by pointer and by
// keyboard: every node is a focusable element with `data-node-id` and its
// label as accessible name; a click, Enter or Space opens it. Pan and zoom
// come from the vendored pan-and-zoom script when it loaded (drag, wheel,
// pinch, arrow keys, + and −); without it the map still draws and opens.
// Labels are set as text, never parsed as markup.

const NS = 'http://www.w3.org/2000/svg';
const MANY = 80;
const PAD = 40;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

const radius = (node) => 7 + Math.min(9, Math.sqrt(Math.max(0, node.degree || 0)) * 2);

// container: an element to draw into; graph: {nodes, edges, positions (Map
// id → {x, y})}; onOpen(id) when a node is opened; label(node) its text;
// attr the attribute that carries each node's id.
export function drawGraph(container, { nodes, edges, positions, onOpen, label = (n) => n.label, attr = 'data-node-id', ariaLabel = 'Knowledge graph. Arrow keys pan, + and − zoom.' }) {
  const width = container.clientWidth || 800;
  const height = container.clientHeight || 480;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of positions.values()) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  if (!Number.isFinite(minX)) [minX, minY, maxX, maxY] = [0, 0, 1, 1];
  const fit = Math.min((width - 2 * PAD) / Math.max(1, maxX - minX), (height - 2 * PAD) / Math.max(1, maxY - minY), 2.5);
  const at = (p) => [PAD + (p.x - minX) * fit + ((width - 2 * PAD) - (maxX - minX) * fit) / 2,
    PAD + (p.y - minY) * fit + ((height - 2 * PAD) - (maxY - minY) * fit) / 2];
  const where = new Map();
  for (const [id, p] of positions) where.set(id, at(p));

  const root = svg('svg', { class: `ge-map${nodes.length > MANY ? ' ge-many' : ''}`, width: '100%', height: '100%', role: 'group', tabindex: '0', 'aria-label': ariaLabel });
  const layer = svg('g', { class: 'ge-layer' });
  const lines = svg('g', { class: 'ge-edges', 'aria-hidden': 'true' });
  const dots = svg('g', { class: 'ge-nodes' });
  layer.append(lines, dots);
  root.append(layer);

  for (const e of edges) {
    const a = where.get(e.src);
    const b = where.get(e.dst);
    if (!a || !b) continue;
    lines.append(svg('line', { x1: a[0], y1: a[1], x2: b[0], y2: b[1], class: `ge-edge${e.confirmed ? ' is-confirmed' : ''}`, 'data-edge-id': e.id }));
  }
  const byId = new Map();
  for (const n of nodes) {
    const p = where.get(n.id);
    if (!p) continue;
    const text = String(label(n) ?? '');
    const g = svg('g', {
      class: `ge-node ge-type-${String(n.type || 'other').replace(/[^a-z_]/gi, '')}${n.confirmed ? ' is-confirmed' : ''}`,
      transform: `translate(${p[0].toFixed(1)} ${p[1].toFixed(1)})`,
      tabindex: '0',
      role: 'button',
      'aria-label': text,
      [attr]: n.id,
    });
    const r = radius(n);
    const title = svg('title');
    title.textContent = text;
    const name = svg('text', { class: 'ge-label', x: r + 3, y: 4 });
    name.textContent = text.length > 40 ? `${text.slice(0, 39)}…` : text;
    g.append(title, svg('circle', { r }), name);
    g.addEventListener('click', () => onOpen(n.id));
    g.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        onOpen(n.id);
      }
    });
    dots.append(g);
    byId.set(n.id, g);
  }
  container.replaceChildren(root);

  let zoomer = null;
  if (typeof window.panzoom === 'function') {
    zoomer = window.panzoom(layer, {
      maxZoom: 8,
      minZoom: 0.2,
      smoothScroll: false,
      zoomDoubleClickSpeed: 1,
      // Keys pan and zoom only while the map itself has focus, so Tab and
      // the keys of a focused node keep their own meaning.
      filterKey: (event) => event.target !== root && event.target !== container,
    });
  }

  return {
    root,
    // Marks the given ids and centres on the first that is drawn.
    highlight(ids) {
      for (const g of byId.values()) g.classList.remove('is-hit');
      const hits = ids.filter((id) => byId.has(id));
      for (const id of hits) byId.get(id).classList.add('is-hit');
      if (hits.length) this.centre(hits[0]);
      return hits;
    },
    centre(id) {
      const p = where.get(id);
      if (!p) return;
      if (zoomer) {
        const t = zoomer.getTransform();
        zoomer.moveTo(width / 2 - p[0] * t.scale, height / 2 - p[1] * t.scale);
      }
    },
    dispose() {
      if (zoomer) zoomer.dispose();
      zoomer = null;
    },
  };
}
