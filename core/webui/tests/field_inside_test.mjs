// The horizon field on the start page, one item's journey on the inside
// surface and the living canvas, in a real browser over `kavio-core serve`
// on a scratch profile, then the same snapshot in the private preview
// (kavio-living-preview) with its pan and zoom: every request stays on
// loopback and no console error appears.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_PREVIEW_BIN,
// KAVIO_NODE_MODULES, KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const PREVIEW = process.env.KAVIO_PREVIEW_BIN && path.resolve(process.env.KAVIO_PREVIEW_BIN);

const OUT = outDir('kavio-field-inside-test');
const { scratch, env } = scratchProfile('kavio-field-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'Europe/London' }), { mode: 0o600 });

const { child, ready } = startServer(env);
let context;
let preview;
let exitCode = 1;
try {
  const { base, token } = await ready;
  // The items, once the core has made the database.
  const tomorrow = new Date(Date.now() + 86400e3).toISOString().slice(0, 10);
  sql(
    "INSERT INTO events(ts, ts_end, source, type, payload, ingested_at) VALUES (?1, ?2, 'calendar', 'appointment', json_object('summary', 'Dentist', 'calendar', 'Home'), ?1)",
    `${tomorrow}T10:00:00Z`,
    `${tomorrow}T11:00:00Z`,
  );
  sql("INSERT INTO messages(source, source_record_id, ts, body, sender_name) VALUES ('whatsapp', 'w1', '2026-12-17T10:00:00Z', 'See you at the station', 'Sam')");
  sql(
    "INSERT INTO messages(source, source_record_id, ts, body, sender_name) VALUES ('mail', 'm1', '2026-12-17T11:00:00Z', ?1, 'Shop')",
    '<html><head><style>p { color: red }</style></head><body><p>Your invoice is ready</p></body></html>',
  );
  const whatsapp = sql("SELECT id FROM messages WHERE source_record_id = 'w1'");
  sql(
    "INSERT INTO graph_nodes(type, node_key, label, props, evidence, status, created_at, updated_at) VALUES ('claim', 'claim:station', 'Meet Sam at the station', '{}', ?1, 'active', '2026-12-17T10:01:00Z', '2026-12-17T10:01:00Z')",
    JSON.stringify([`messages:${whatsapp}`]),
  );

  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1000, height: 900 }));
  const requests = [];
  const problems = [];
  context.on('request', (r) => requests.push(r.url()));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the start page lays the week ahead, tomorrow’s entry on it, and the eight promises', async () => {
    await page.waitForSelector('.field-panel[data-ready="true"]');
    assert.equal(await page.getAttribute('.field-panel', 'data-days'), '7');
    assert.equal(await page.locator('svg.field .field-day').count(), 9);   // the ruler's whole days
    assert.ok((await page.locator('svg.field .field-tick').count()) > 0);
    const dentist = page.locator('svg.field .field-event', { hasText: 'Dentist' });
    assert.equal(await dentist.count(), 1);
    assert.match(await dentist.getAttribute('class'), /kind-incoming/);
    const promises = page.locator('.field-promises li');
    assert.equal(await promises.count(), 8);
    assert.equal(await promises.first().getAttribute('data-promise'), 'privacy');
    assert.equal(await promises.last().getAttribute('data-promise'), 'honesty');
    assert.equal(await page.locator('.field-held').count(), 0);
    // No label runs into another: day labels and tick labels side by side,
    // an entry's title inside its own bar (cut with an ellipsis, whole in its tooltip).
    const clashes = await page.evaluate(() => {
      const found = [];
      const box = (n) => n.getBoundingClientRect();
      for (const selector of ['svg.field .field-day-label', 'svg.field .field-tick text']) {
        const boxes = [...document.querySelectorAll(selector)].map((n) => [n.textContent, box(n)]);
        for (let i = 1; i < boxes.length; i++) {
          if (boxes[i][1].left < boxes[i - 1][1].right - 0.5) found.push(`${boxes[i - 1][0]} / ${boxes[i][0]}`);
        }
      }
      for (const g of document.querySelectorAll('svg.field .field-event')) {
        const text = g.querySelector('text');
        if (text && box(text).right > box(g.querySelector('rect')).right + 0.5) found.push(`entry ${text.textContent}`);
      }
      return found;
    });
    assert.deepEqual(clashes, []);
    assert.equal(await page.locator('svg.field .field-day-label').count() > 0, true);
    await shot('field-week');
  });

  await step('a held action names the promise that holds it in words, never its key', async () => {
    await page.route(`${base}/api/horizon*`, async (route) => {
      const real = await (await route.fetch()).json();
      real.held = [
        { id: 'action:7', label: 'Reply to Sam', gate: 'readonly' },
        { id: 'action:8', label: 'Something new', gate: 'unknown_gate' },
      ];
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(real) });
    });
    await page.reload();
    await page.waitForSelector('.field-panel[data-ready="true"]');
    const send = page.locator('.field-held li[data-held="action:7"] .badge');
    assert.equal(await send.textContent(), 'promise 3');
    assert.equal(await send.getAttribute('title'), 'I never send anything without your OK.');
    assert.equal(await page.textContent('.field-held li[data-held="action:8"] .badge'), 'waits for your OK');
    assert.doesNotMatch(await page.textContent('.field-held'), /readonly|unknown_gate/);
    await page.unroute(`${base}/api/horizon*`);
    await page.reload();
    await page.waitForSelector('.field-panel[data-ready="true"]');
  });

  await step('the year range draws 365 days', async () => {
    await page.click('.field-ranges [data-range="year"]');
    await page.waitForSelector('.field-panel[data-range="year"][data-ready="true"]');
    assert.equal(await page.getAttribute('.field-panel', 'data-days'), '365');
    assert.equal(await page.getAttribute('.field-ranges [data-range="year"]', 'aria-pressed'), 'true');
  });

  await step('the inside surface lists what came in, one source at a time', async () => {
    await page.goto(`${base}/?surface=inside`);
    await page.waitForSelector('.inside-recent[data-ready="true"]');
    assert.equal(await page.locator('.inside-item').count(), 3);
    const mail = page.locator('.inside-item[data-source="mail"] .item-title');
    assert.equal(await mail.textContent(), 'Your invoice is ready');
    await page.click('#recent [data-source="calendar"]');
    await page.waitForSelector('#recent button[data-source="calendar"][aria-pressed="true"]');
    await page.waitForSelector('.inside-recent[data-ready="true"]');
    assert.deepEqual(await page.locator('.inside-item').evaluateAll((ns) => ns.map((n) => n.dataset.source)), ['calendar']);
    await page.click('#recent button[data-source=""]');
    await page.waitForFunction(() => document.querySelectorAll('.inside-item').length === 3);
  });

  await step('one message’s journey shows its five stages and the graph it reached', async () => {
    await page.click(`.inside-item[data-ref="messages:${whatsapp}"] button`);
    await page.waitForSelector('.inside-journey-slot[data-ready="true"]');
    const stages = page.locator('.inside-stage');
    assert.deepEqual(await stages.evaluateAll((ns) => ns.map((n) => n.querySelector('.item-title').textContent)), [
      'Received', 'Anchored', 'Connected', 'Judged', 'Effect',
    ]);
    assert.equal(await page.getAttribute('.inside-stage[data-stage="received"]', 'data-recorded'), 'true');
    assert.equal(await page.getAttribute('.inside-stage[data-stage="anchored"]', 'data-recorded'), 'true');
    assert.equal(await page.getAttribute('.inside-stage[data-stage="effect"]', 'data-recorded'), 'false');
    assert.match(await page.locator('.inside-stage[data-stage="anchored"]').textContent(), /Meet Sam at the station/);
    assert.equal(await page.locator('.inside-journey svg.living-graph .living-node').count(), 1);
    await shot('journey');
  });

  await step('an action taken on a message shows in its journey by its kind and status', async () => {
    const mail = sql("SELECT id FROM messages WHERE source_record_id = 'm1'");
    sql(
      "INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, source_refs) VALUES ('2026-12-17T11:05:00Z', '2026-12-17T11:05:00Z', 'email.send', 'executed', 'auto', ?1)",
      JSON.stringify([`messages:${mail}`]),
    );
    await page.click(`.inside-item[data-ref="messages:${mail}"] button`);
    await page.waitForSelector(`.inside-journey[data-ref="messages:${mail}"]`);
    const effect = page.locator(`.inside-journey[data-ref="messages:${mail}"] .inside-stage[data-stage="effect"]`);
    assert.equal(await effect.getAttribute('data-recorded'), 'true');
    assert.deepEqual(await effect.locator('.inside-stage-line').allTextContents(), ['email.send: executed']);
  });

  await step('the living canvas shows the snapshot, the week and the panels', async () => {
    await page.goto(`${base}/?surface=canvas`);
    await page.waitForSelector('.canvas-scene[data-ready="true"]');
    assert.match(await page.locator('.canvas-source').textContent(), /^Current Kavio profile · read-only snapshot · \d{2} \w{3} \d{4} · \d{2}:\d{2} GMT$/);
    assert.ok((await page.locator('.canvas-day').count()) >= 7);
    assert.match(await page.locator('.canvas-glimpse').textContent(), /^Next: Dentist/);
    await page.waitForSelector('.canvas-panel [data-field="calendar_without_asking"]');
    assert.equal(await page.locator('[data-field="calendar_without_asking"]').textContent(), 'no');
    assert.ok((await page.locator('svg.living-graph .living-node').count()) >= 1);
    await shot('canvas');
  });

  await step('the private preview shows the snapshot and pans and zooms its graph', async () => {
    assert.ok(PREVIEW, 'KAVIO_PREVIEW_BIN is set');
    const privateDir = path.join(scratch, 'preview');
    preview = spawn(PREVIEW, ['--profile', path.dirname(env.QUENDO_DB), '--private-dir', privateDir, '--port', '0'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    preview.stdout.on('data', (d) => (out += d));
    await until('the preview to say its snapshot is ready', () => /Snapshot ready/.test(out) && existsSync(path.join(privateDir, 'entry.json')));
    const { url } = JSON.parse(readFileSync(path.join(privateDir, 'entry.json'), 'utf8'));
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/auth\?token=/);
    await page.goto(url);
    await page.waitForSelector('#pv-graph-view svg.living-graph .living-node');
    assert.match(await page.locator('#pv-source').textContent(), /^Current Kavio profile · read-only snapshot · /);
    assert.equal(await page.evaluate(() => typeof window.panzoom), 'function');
    assert.equal(await page.evaluate(() => typeof (window.d3 && window.d3.interpolateZoom)), 'function');
    // A wheel turn zooms the graph's layer; "Show the whole graph" glides back.
    const scale = () =>
      page.evaluate(() => {
        const m = /^matrix\(([-\d.e]+) /.exec(document.querySelector('#pv-graph-view .living-graph-layer').getAttribute('transform') || '');
        return m ? Number(m[1]) : null;
      });
    const start = await scale();
    assert.ok(start > 0, `a starting transform (${start})`);
    await page.locator('#pv-graph-view svg').hover();
    await page.mouse.wheel(0, -400);
    await page.waitForFunction((s) => {
      const m = /^matrix\(([-\d.e]+) /.exec(document.querySelector('#pv-graph-view .living-graph-layer').getAttribute('transform') || '');
      return m && Number(m[1]) > s * 1.05;
    }, start);
    await page.click('#pv-fit');
    await page.waitForFunction((s) => {
      const m = /^matrix\(([-\d.e]+) /.exec(document.querySelector('#pv-graph-view .living-graph-layer').getAttribute('transform') || '');
      return m && Math.abs(Number(m[1]) - s) < 1e-6;
    }, start);
    await shot('preview');
  });

  await step('every request stayed on loopback and no console error appeared', async () => {
    assert.ok(requests.length > 0);
    const away = requests.filter((u) => new URL(u).hostname !== '127.0.0.1');
    assert.deepEqual(away, []);
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, err]) => err).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  exitCode = failed ? 1 : 0;
} catch (e) {
  console.error(`field and inside suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (preview) await stopServer(preview);
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
