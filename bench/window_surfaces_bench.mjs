// How long the day line and the graph explorer take to be ready in headless
// Chromium: first with two agendas of 6 blocks and a 50-node graph, then
// with two agendas of 60 blocks and a 500-node graph, on one `kavio-core
// serve` in the same run. Goals: ten times the data ready within 12x the
// small time, and each within 1 s. Prints one line per surface and exits 1
// when a goal is missed.
//
// Environment (set by the launcher the build writes): KAVIO_CORE_BIN,
// KAVIO_NODE_MODULES, KAVIO_CHROMIUM. Optional: KAVIO_BENCH_RUNS (default 5).
import { rmSync, writeFileSync } from 'node:fs';

import { openBrowser, scratchProfile, sqlFor, startServer, stopServer } from '../core/webui/tests/browser_harness.mjs';

const SMALL = { blocks: 6, nodes: 50 };
const LARGE = { blocks: 60, nodes: 500 };
const RUNS = Math.max(1, Number(process.env.KAVIO_BENCH_RUNS) || 5);
const RATIO_GOAL = 12;
const LIMIT_MS = 1000;

// Each surface is ready when every block or node of the data is drawn; the
// probe then answers the page's clock.
const SURFACES = [
  {
    name: 'dayline',
    path: '/?surface=calendar',
    count: (size) => size.blocks,
    ready: (n) =>
      document.querySelectorAll('.day-column[data-day="today"] .day-block[data-block-id]').length === n &&
      document.querySelectorAll('.day-column[data-day="tomorrow"] .day-block[data-block-id]').length === n &&
      performance.now(),
  },
  {
    name: 'explorer',
    path: '/?surface=mind&view=map',
    count: (size) => size.nodes,
    ready: (n) => document.querySelectorAll('#graph-explorer [data-node-id]').length === n && performance.now(),
  },
];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timeSurface(page, base, surface, n) {
  const times = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.goto(`${base}${surface.path}`, { waitUntil: 'commit' });
    const handle = await page.waitForFunction(surface.ready, n, { polling: 'raf', timeout: 30000 });
    if (i > 0) times.push(Math.round(await handle.jsonValue()));
  }
  return median(times);
}

const isoDay = (offset) => new Date(Date.now() + offset * 86400e3).toISOString().slice(0, 10);
const counted = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ';

// Two accepted agendas (today and tomorrow) of `blocks` twelve-minute
// intentions from 08:00, and a graph of `nodes` facts each tied to one of
// the first 25; what an earlier call wrote is replaced.
function fill(sql, { blocks, nodes }) {
  sql('DELETE FROM agenda_blocks');
  sql('DELETE FROM agendas');
  sql('DELETE FROM graph_edges');
  sql('DELETE FROM graph_nodes');
  const at = '2026-01-02T08:00:00Z';
  for (const [id, date] of [[1, isoDay(0)], [2, isoDay(1)]]) {
    sql("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at, accepted_at) VALUES (?1, ?2, 'UTC', 'accepted', ?3, ?3, ?3)", id, date, at);
    sql(
      counted +
        "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, source_ref)" +
        " SELECT ?2, strftime('%Y-%m-%dT%H:%M:%SZ', ?3, '+' || ((i - 1) * 12) || ' minutes'), strftime('%Y-%m-%dT%H:%M:%SZ', ?3, '+' || (i * 12) || ' minutes')," +
        " 'Block ' || i, 'intention', 'flexible', 50, '', '' FROM n",
      blocks, id, `${date}T08:00:00Z`,
    );
  }
  sql(
    counted +
      "INSERT INTO graph_nodes(id, type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)" +
      " SELECT i, 'claim', 'claim:bench:' || i, 'Fact ' || i, '{}', 0.7, '[]', 0, 'active', ?2, ?2 FROM n",
    nodes, at,
  );
  sql(
    counted +
      "INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) SELECT i, ((i - 1) % 25) + 1, 'about', ?2, ?2 FROM n WHERE i > 25",
    nodes, at,
  );
}

const { scratch, env } = scratchProfile('kavio-webui-surfaces-bench-');
const sql = sqlFor(env);
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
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

  fill(sql, SMALL);
  const small = {};
  for (const s of SURFACES) small[s.name] = await timeSurface(page, base, s, s.count(SMALL));
  fill(sql, LARGE);
  for (const s of SURFACES) {
    const large = await timeSurface(page, base, s, s.count(LARGE));
    const ratio = large / Math.max(1, small[s.name]);
    const ok = ratio <= RATIO_GOAL && large <= LIMIT_MS;
    console.log(
      `${s.name.padEnd(8)} with ${String(s.count(SMALL)).padStart(3)} ${String(small[s.name]).padStart(5)} ms  ` +
        `with ${String(s.count(LARGE)).padStart(3)} ${String(large).padStart(5)} ms  ` +
        `ratio ${ratio.toFixed(2)} (goal <= ${RATIO_GOAL}, <= ${LIMIT_MS} ms)  ${ok ? 'met' : 'MISSED'}`,
    );
    if (!ok) status = 1;
  }
} catch (err) {
  console.error(`window surfaces benchmark could not run: ${err && err.message ? err.message : err}`);
  status = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
