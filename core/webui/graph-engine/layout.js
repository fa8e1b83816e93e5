// A small force layout for the graph explorer: nodes repel their near
// neighbours (found through a grid, so a step costs about the number of
// nodes, not its square), edges pull their ends together and a weak pull
// keeps everything near the middle. The start is a sunflower spiral in the
// given order and there is no randomness, so one graph always lays out the
// same way.

const GOLDEN = Math.PI * (3 - Math.sqrt(5));

// nodes: [{id}], edges: [{src, dst}] → Map id → {x, y}, in a square of
// about `size` units around 0,0.
export function forceLayout(nodes, edges, { size = 1000, iterations = 120, fixed = null } = {}) {
  const n = nodes.length;
  const pos = new Map();
  if (!n) return pos;
  const spacing = size / Math.sqrt(n + 1) / 1.6;
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const index = new Map();
  nodes.forEach((node, i) => {
    index.set(node.id, i);
    const r = spacing * Math.sqrt(i + 0.5);
    xs[i] = r * Math.cos(i * GOLDEN);
    ys[i] = r * Math.sin(i * GOLDEN);
  });
  const links = [];
  for (const e of edges) {
    const a = index.get(e.src);
    const b = index.get(e.dst);
    if (a !== undefined && b !== undefined && a !== b) links.push([a, b]);
  }
  const pinned = new Uint8Array(n);
  if (fixed) for (const [id, p] of fixed) {
    const i = index.get(id);
    if (i === undefined) continue;
    xs[i] = p.x;
    ys[i] = p.y;
    pinned[i] = 1;
  }
  const ideal = spacing * 1.2;
  const reach = ideal * 3;
  const dx = new Float64Array(n);
  const dy = new Float64Array(n);
  let heat = spacing;
  for (let step = 0; step < iterations; step += 1) {
    dx.fill(0);
    dy.fill(0);
    // Repulsion among nodes in the same or a neighbouring cell.
    const cells = new Map();
    for (let i = 0; i < n; i += 1) {
      const key = `${Math.floor(xs[i] / reach)},${Math.floor(ys[i] / reach)}`;
      let cell = cells.get(key);
      if (!cell) cells.set(key, (cell = []));
      cell.push(i);
    }
    for (let i = 0; i < n; i += 1) {
      const cx = Math.floor(xs[i] / reach);
      const cy = Math.floor(ys[i] / reach);
      for (let gx = cx - 1; gx <= cx + 1; gx += 1)
        for (let gy = cy - 1; gy <= cy + 1; gy += 1) {
          const cell = cells.get(`${gx},${gy}`);
          if (!cell) continue;
          for (const j of cell) {
            if (j <= i) continue;
            let ex = xs[i] - xs[j];
            let ey = ys[i] - ys[j];
            let d2 = ex * ex + ey * ey;
            if (d2 > reach * reach) continue;
            if (d2 < 1e-6) {
              ex = ((i - j) % 7) + 0.5;
              ey = ((j + i) % 5) - 2.5;
              d2 = ex * ex + ey * ey;
            }
            const f = (ideal * ideal) / d2;
            dx[i] += ex * f;
            dy[i] += ey * f;
            dx[j] -= ex * f;
            dy[j] -= ey * f;
          }
        }
    }
    for (const [a, b] of links) {
      const ex = xs[a] - xs[b];
      const ey = ys[a] - ys[b];
      const d = Math.sqrt(ex * ex + ey * ey) || 1;
      const f = d / ideal;
      dx[a] -= ex * f;
      dy[a] -= ey * f;
      dx[b] += ex * f;
      dy[b] += ey * f;
    }
    for (let i = 0; i < n; i += 1) {
      if (pinned[i]) continue;
      dx[i] -= xs[i] * 0.01;
      dy[i] -= ys[i] * 0.01;
      const d = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]) || 1;
      const move = Math.min(d, heat);
      xs[i] += (dx[i] / d) * move;
      ys[i] += (dy[i] / d) * move;
    }
    heat *= 0.96;
  }
  nodes.forEach((node, i) => pos.set(node.id, { x: xs[i], y: ys[i] }));
  return pos;
}

// Concentric rings by layer (a depth dive): the focus in the middle, each
// layer on its own ring in the order given.
export function ringLayout(layers, { ring = 140 } = {}) {
  const pos = new Map();
  layers.forEach((ids, depth) => {
    ids.forEach((id, k) => {
      if (depth === 0) {
        pos.set(id, { x: 0, y: 0 });
        return;
      }
      const angle = (2 * Math.PI * k) / ids.length - Math.PI / 2 + depth * 0.35;
      pos.set(id, { x: ring * depth * Math.cos(angle), y: ring * depth * Math.sin(angle) });
    });
  });
  return pos;
}
