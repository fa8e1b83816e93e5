// How long the in-tray and Talk take to be ready in headless Chromium, empty
// and then with 100 waiting cases and 100 turns, on one `kavio-core serve`
// in the same run. Goals: each full surface ready within 3x its empty time
// and within 1 s. Prints one line per surface and exits 1 when a goal is
// missed.
//
// Environment (set by the launcher the build writes): KAVIO_CORE_BIN,
// KAVIO_NODE_MODULES, KAVIO_CHROMIUM. Optional: KAVIO_BENCH_RUNS (default 7).
import { rmSync, writeFileSync } from 'node:fs';

import { openBrowser, scratchProfile, sqlFor, startServer, stopServer } from '../core/webui/tests/browser_harness.mjs';

const N = 100;
const RUNS = Math.max(1, Number(process.env.KAVIO_BENCH_RUNS) || 7);
const RATIO_GOAL = 3;
const LIMIT_MS = 1000;

// Each surface is ready when its list shows every row or its empty state;
// the probe then answers the page's clock.
const SURFACES = [
  {
    name: 'intray',
    path: '/?surface=intray',
    ready: (n) =>
      !document.querySelector('#waiting .state-loading') &&
      (n ? document.querySelectorAll('#waiting li[data-case]').length === n : !!document.querySelector('#waiting .state-empty')) &&
      performance.now(),
  },
  {
    name: 'talk',
    path: '/?surface=talk',
    ready: (n) =>
      !document.querySelector('.talk .state-loading') &&
      (n ? document.querySelectorAll('.talk-turns > li.turn').length === n : !!document.querySelector('.talk .state-empty')) &&
      performance.now(),
  },
];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Milliseconds from the start of the navigation to the first frame that
// shows the surface ready, by the page's own clock; the median of RUNS loads
// after one that warms the caches.
async function timeSurface(page, base, surface, n) {
  const times = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.goto(`${base}${surface.path}`, { waitUntil: 'commit' });
    const handle = await page.waitForFunction(surface.ready, n, { polling: 'raf' });
    if (i > 0) times.push(Math.round(await handle.jsonValue()));
  }
  return median(times);
}

const { scratch, env } = scratchProfile('kavio-webui-bench-');
const sql = sqlFor(env);
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC', chat: { history_rehydrate: N } }), { mode: 0o600 });
let server;
let context;
let status = 0;
try {
  // `serve` migrates the new database; the rows go in once it answers.
  server = startServer(env);
  const { base, token } = await server.ready;
  ({ context } = await openBrowser(scratch, { width: 900, height: 620 }));
  const page = context.pages()[0];
  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  const empty = {};
  for (const s of SURFACES) empty[s.name] = await timeSurface(page, base, s, 0);

  // The rows come from a counting query, every value bound.
  const at = '2026-01-02T08:00:00Z';
  const counted = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ';
  sql(
    counted +
      'INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, rationale, operation, state)' +
      " SELECT i, ?2, ?2, 9000 + i, ?2, 'owner_input', 'Did parcel ' || i || ' arrive?', 'It was due today', 'investigate', 'waiting_evidence' FROM n",
    N,
    at,
  );
  sql(
    counted +
      'INSERT INTO chat_turns (created_at, question, reply_aliased, model_replayable)' +
      " SELECT ?2, 'Question ' || i, 'Reply ' || i || ', with a few more words to lay out.', 1 FROM n",
    N,
    at,
  );

  for (const s of SURFACES) {
    const full = await timeSurface(page, base, s, N);
    const ratio = full / Math.max(1, empty[s.name]);
    const ok = ratio <= RATIO_GOAL && full <= LIMIT_MS;
    console.log(
      `${s.name.padEnd(7)} empty ${String(empty[s.name]).padStart(5)} ms  with ${N} ${String(full).padStart(5)} ms  ` +
        `ratio ${ratio.toFixed(2)} (goal <= ${RATIO_GOAL}, <= ${LIMIT_MS} ms)  ${ok ? 'met' : 'MISSED'}`,
    );
    if (!ok) status = 1;
  }
} catch (err) {
  console.error(`webui ready benchmark could not run: ${err && err.message ? err.message : err}`);
  status = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
