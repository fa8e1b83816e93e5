// Draws the welcome animation: three scenes of 24 frames, a marker line that
// writes itself across the frame. Each frame is a plain SVG with the strokes
// revealed up to that frame, over the whole scene in faint ink, so that every
// frame (the first one a page shows included) is a picture.
//   node draw-frames.mjs <output folder>
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const FRAMES = 24;
const INK = '#2b2a28';
const ACCENT = '#c2572b';

// Each scene: strokes as polylines on a 240×160 sheet, drawn in order.
const SCENES = [
  // A sun coming up over a horizon.
  [
    { points: [[20, 120], [220, 120]], color: INK },
    { arc: { cx: 120, cy: 120, r: 42 }, color: ACCENT },
    { points: [[120, 62], [120, 44]], color: ACCENT },
    { points: [[78, 80], [66, 68]], color: ACCENT },
    { points: [[162, 80], [174, 68]], color: ACCENT },
  ],
  // A letter going into a tray.
  [
    { points: [[60, 60], [180, 60], [180, 130], [60, 130], [60, 60]], color: INK },
    { points: [[60, 60], [120, 100], [180, 60]], color: INK },
    { points: [[40, 140], [200, 140]], color: ACCENT },
  ],
  // A calendar page with a tick.
  [
    { points: [[70, 40], [170, 40], [170, 140], [70, 140], [70, 40]], color: INK },
    { points: [[70, 62], [170, 62]], color: INK },
    { points: [[96, 100], [114, 118], [148, 80]], color: ACCENT },
  ],
];

function arcPoints({ cx, cy, r }) {
  const pts = [];
  for (let i = 0; i <= 32; i += 1) {
    const a = Math.PI + (Math.PI * i) / 32;
    pts.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return pts;
}

const length = (pts) => pts.slice(1).reduce((sum, p, i) => sum + Math.hypot(p[0] - pts[i][0], p[1] - pts[i][1]), 0);
const round = (n) => Math.round(n * 10) / 10;
const pathOf = (pts) => pts.map((p, i) => `${i ? 'L' : 'M'}${round(p[0])} ${round(p[1])}`).join(' ');

function frame(strokes, n) {
  const lines = strokes.map((s) => ({ pts: s.points || arcPoints(s.arc), color: s.color }));
  const total = lines.reduce((sum, l) => sum + length(l.pts), 0);
  let budget = (total * (n + 1)) / FRAMES;
  const paths = [];
  const guide = lines.map((l) => `  <path d="${pathOf(l.pts)}" stroke="${l.color}"/>`);
  for (const l of lines) {
    const len = length(l.pts);
    const shown = Math.max(0, Math.min(len, budget));
    budget -= len;
    if (shown <= 0) continue;
    paths.push(
      `  <path d="${pathOf(l.pts)}" stroke="${l.color}" stroke-dasharray="${round(len)}" stroke-dashoffset="${round(len - shown)}"/>`,
    );
  }
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 240 160" width="240" height="160" role="img" aria-hidden="true">',
    ' <g fill="none" stroke-width="6" stroke-linecap="round" stroke-linejoin="round" opacity="0.22">',
    ...guide,
    ' </g>',
    ' <g fill="none" stroke-width="6" stroke-linecap="round" stroke-linejoin="round">',
    ...paths,
    ' </g>',
    '</svg>',
    '',
  ].join('\n');
}

const out = process.argv[2];
if (!out) {
  console.error('usage: draw-frames.mjs <output folder>');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
SCENES.forEach((strokes, scene) => {
  for (let n = 0; n < FRAMES; n += 1) {
    writeFileSync(path.join(out, `sharpie-${scene}-${String(n).padStart(2, '0')}.svg`), frame(strokes, n));
  }
});
