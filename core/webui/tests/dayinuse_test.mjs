// Today in use in a real browser: on an accepted day the owner says what he
// is doing, the local judge (the fake model server) finds the plan no longer
// fits and the rest of the day is replanned; Undo puts it back, Adapt
// replans it again, a refusal shows the core's words, and Refresh rereads.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FAKE_MODEL_SERVER.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';
import { startFakeModel } from './talk_steps.mjs';

const OUT = outDir('kavio-dayinuse-test');
const { scratch, env } = scratchProfile('kavio-dayinuse-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

const iso = (ms) => new Date(Math.floor(ms / 60000) * 60000).toISOString().replace(/\.\d{3}Z$/, 'Z');
const verdict = (classification, confidence) => ({
  json: {
    model: 'fake-local',
    message: {
      role: 'assistant',
      content: JSON.stringify({
        classification,
        rationale: 'You are at the gym, not at the report.',
        consequence: 'The report slips to the afternoon.',
        recovery_action: 'Start the report after the gym.',
        confidence,
      }),
    },
    done: true,
  },
});

let model;
let child;
let context;
let exitCode = 1;
try {
  model = await startFakeModel();
  writeFileSync(
    env.QUENDO_CONFIG,
    JSON.stringify({
      timezone: 'UTC',
      local_model: { provider: 'ollama', name: 'fake-local', base_url: model.base },
      caretaker: { enabled: false },
    }),
    { mode: 0o600 },
  );
  coreFor(env)('memory', 'list');   // migrates the profile's database
  const now = Date.now();
  const today = new Date(now).toISOString().slice(0, 10);
  sql("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at, accepted_at) VALUES (1, ?1, 'UTC', 'accepted', ?2, ?2, ?2)",
    today, iso(now));
  sql("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, consequence) " +
      "VALUES (1, ?1, ?2, 'Write report', 'intention', 'flexible', 60, 'Due today.', 'The client waits.')",
    iso(now - 10 * 60000), iso(now + 50 * 60000));
  sql("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, consequence) " +
      "VALUES (1, ?1, ?2, 'Unassigned', 'free', 'flexible', 20, 'Open time.', 'Yours to use.')",
    iso(now + 50 * 60000), iso(now + 240 * 60000));
  await model.script('/api/chat', [verdict('replan', 0.8)]);

  const server = startServer(env);
  child = server.child;
  const { base, token } = await server.ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 1100 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400 && !(r.status() === 400 && r.url().endsWith('/api/agenda/observe'))) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  const reportStatuses = async () =>
    page.locator('.agenda-block', { hasText: 'Write report' }).evaluateAll((nodes) => nodes.map((n) => n.dataset.status));
  // The day is read again after every change: wait for the blocks it shows.
  const reportReads = (wanted) =>
    until(`the report to read ${wanted.join(', ')}`, async () => JSON.stringify(await reportStatuses()) === JSON.stringify(wanted));

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the accepted day asks what the owner is doing now', async () => {
    await page.click('nav >> text=Today');
    await page.waitForSelector('label[for="agenda-observe"]');
    assert.equal(await page.locator('label[for="agenda-observe"]').textContent(), 'What are you doing now?');
    await reportReads(['planned']);
  });

  await step('an empty answer is refused in the core words and stores nothing', async () => {
    await page.fill('#agenda-observe', '   ');
    await page.click('[data-action="observe"]');
    await page.waitForSelector('.agenda-problem .notice');
    assert.equal((await page.locator('.agenda-problem .notice').textContent()).trim(), 'activity must be 1-500 characters');
    assert.equal(sql('SELECT COUNT(*) FROM agenda_observations'), '0');
  });

  await step('a confident verdict replans the rest of today and promises a check', async () => {
    await page.fill('#agenda-observe', 'gym');
    await page.click('[data-action="observe"]');
    await page.waitForSelector('.agenda-judgment[data-classification="replan"]');
    assert.match(await page.locator('.agenda-judgment').textContent(), /The report slips to the afternoon\./);
    await reportReads(['moved', 'planned']);
    await page.waitForSelector('.agenda-check[data-kind="replan"]');
    assert.equal(sql("SELECT trigger FROM agenda_revisions"), 'local judgment: original plan no longer feasible');
    await shot('replanned');
  });

  await step('Undo puts every block back and is offered no more', async () => {
    await page.click('[data-action="undo"]');
    await page.waitForSelector('text=The last change is undone.');
    await reportReads(['planned']);
    await until('Undo to be offered no more', async () => (await page.locator('[data-action="undo"]').count()) === 0);
  });

  await step('Adapt replans again and says what changed', async () => {
    await page.click('[data-action="adapt"]');
    await page.waitForSelector('text=/blocks? changed\\./');
    assert.match(await page.locator('.flash').textContent(),
      /^Rebuilt the viable remainder around fixed commitments, current evidence, and available time\. \d+ blocks? changed\.$/);
    await reportReads(['moved', 'planned']);
    await shot('adapted');
  });

  await step('Refresh in the status strip rereads the day', async () => {
    await page.click('[data-action="refresh"]');
    // Any answer settles the wait, so a refusal fails here with its own words.
    await page.waitForSelector('.refresh-message[data-status]');
    const message = page.locator('.refresh-message');
    assert.deepEqual([await message.getAttribute('data-status'), await message.textContent()],
      ['checked', 'Current status and day have been reread.']);
    assert.equal(await page.locator('[data-action="refresh"]').isDisabled(), false);
  });

  await step('no page error or unexpected refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`day-in-use suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (child) await stopServer(child);
  if (model) await model.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
