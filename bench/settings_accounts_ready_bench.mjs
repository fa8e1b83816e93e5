// How long Settings (its whole view of every key) and Accounts (the eight
// rows) take to be ready in headless Chromium, against a floor measured in
// the same run from the same page: opening a surface that draws nothing,
// then the very route requests the surface made, with plain fetch, all at
// once. Goals: each surface ready within 2x its floor and within 1 s.
// Prints one line per surface and exits 1 when a goal is missed.
//
// Environment (set by the launcher the build writes): KAVIO_CORE_BIN,
// KAVIO_NODE_MODULES, KAVIO_CHROMIUM. Optional: KAVIO_BENCH_RUNS (default 7).
import { rmSync } from 'node:fs';

import { openBrowser, scratchProfile, startServer, stopServer } from '../core/webui/tests/browser_harness.mjs';

const RUNS = Math.max(1, Number(process.env.KAVIO_BENCH_RUNS) || 7);
const RATIO_GOAL = 2;
const LIMIT_MS = 1000;

const SURFACES = [
  {
    name: 'settings',
    path: '/?surface=settings',
    ready: () =>
      !document.querySelector('#surface .state-loading') &&
      !!document.querySelector('#model-connection select[data-setting="model.provider"]') &&
      !!document.querySelector('[data-setting="quiet_hours"] input') &&
      performance.now(),
  },
  {
    name: 'accounts',
    path: '/?surface=accounts',
    ready: () =>
      !document.querySelector('#surface .state-loading') &&
      document.querySelectorAll('section.account-row[data-provider]').length === 8 &&
      performance.now(),
  },
];
const EMPTY = '/?surface=nothing-drawn-here';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The surface's ready time by the page's clock, and the GET routes it asked.
async function timeSurface(page, base, surface) {
  const times = [];
  let routes = new Set();
  for (let i = 0; i < RUNS + 1; i++) {
    const asked = new Set();
    const onRequest = (r) => {
      const url = new URL(r.url());
      if (r.method() === 'GET' && url.pathname.startsWith('/api/')) asked.add(url.pathname + url.search);
    };
    page.on('request', onRequest);
    await page.goto(`${base}${surface.path}`, { waitUntil: 'commit' });
    const handle = await page.waitForFunction(surface.ready, null, { polling: 'raf' });
    page.off('request', onRequest);
    if (i > 0) times.push(Math.round(await handle.jsonValue()));
    routes = asked;
  }
  return { ms: median(times), routes: [...routes] };
}

// The floor: an empty surface ready, then the same reads by plain fetch.
async function timeFloor(page, base, routes) {
  const times = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.goto(`${base}${EMPTY}`, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.querySelector('#surface') && document.querySelector('#surface').children.length > 0, null, { polling: 'raf' });
    const ms = await page.evaluate(async (list) => {
      await Promise.all(list.map((p) => fetch(p, { cache: 'no-store' }).then((r) => r.arrayBuffer())));
      return performance.now();
    }, routes);
    if (i > 0) times.push(Math.round(ms));
  }
  return median(times);
}

const { scratch, env } = scratchProfile('kavio-settings-accounts-bench-');
let server;
let context;
let status = 0;
try {
  server = startServer(env);
  const { base, token } = await server.ready;
  ({ context } = await openBrowser(scratch, { width: 900, height: 620 }));
  const page = context.pages()[0];
  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');
  for (const s of SURFACES) {
    const full = await timeSurface(page, base, s);
    const floor = await timeFloor(page, base, full.routes);
    const ratio = full.ms / Math.max(1, floor);
    const ok = ratio <= RATIO_GOAL && full.ms <= LIMIT_MS;
    console.log(
      `${s.name.padEnd(8)} floor ${String(floor).padStart(5)} ms  ready ${String(full.ms).padStart(5)} ms  ` +
        `(${full.routes.length} reads)  ratio ${ratio.toFixed(2)} (goal <= ${RATIO_GOAL}, <= ${LIMIT_MS} ms)  ${ok ? 'met' : 'MISSED'}`,
    );
    if (!ok) status = 1;
  }
} catch (err) {
  console.error(`settings and accounts benchmark could not run: ${err && err.message ? err.message : err}`);
  status = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
