// Tomorrow's panel on the day surface in a real browser: `kavio-core run
// evening-triage` drafts tomorrow on a scratch profile with one confirmed goal
// (no planning model is reachable), then `kavio-core serve` shows the case's handle, retries it,
// shows a refused retry with the fresh handle, and hands the handle to Talk.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-tomorrow-test');
const { scratch, env } = scratchProfile('kavio-tomorrow-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
coreFor(env)('memory', 'list');   // migrates the profile's database
sql("INSERT INTO goals(id, title, domain, priority, status, next_action, purpose, user_confirmed, confidence) " +
    "VALUES (1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 'ship it', 1, 1.0)");
const said = coreFor(env)('run', 'evening-triage');
// The notice switch is off by default, so the triage is held back and the draft still runs.
assert.match(said, /evening-triage: suppressed \(spontaneous_off\)/);

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 900 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400 && !(r.status() === 409 && r.url().endsWith('/api/day/tomorrow/retry'))) problems.push(`${r.status()} ${r.url()}`);
  });
  const chats = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/chat')) chats.push(JSON.parse(r.postData() || '{}'));
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step("the Tomorrow panel shows the case's summary, state and a retry", async () => {
    await page.click('nav >> text=Today');
    await page.waitForSelector('.agenda-tomorrow .tomorrow-summary');
    assert.equal(
      await page.locator('.agenda-tomorrow .tomorrow-summary').textContent(),
      "I couldn't reach the planning model, so I haven't added work.",
    );
    assert.equal(await page.locator('.agenda-tomorrow .tomorrow-state').getAttribute('data-state'), 'blocked');
    assert.equal(await page.locator('[data-action="tomorrow-retry"]').count(), 1);
    await shot('tomorrow');
  });

  await step('a retry plans again and shows the fresh handle', async () => {
    const before = Number(sql("SELECT attempt_count FROM responsibilities WHERE work_key LIKE 'tomorrow-plan:%' AND operation_payload NOT LIKE '%window_only%'"));
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/day/tomorrow/retry'));
    await page.click('[data-action="tomorrow-retry"]');
    assert.equal((await answered).status(), 200);
    await until('the attempt to be counted', () =>
      Number(sql("SELECT attempt_count FROM responsibilities WHERE work_key LIKE 'tomorrow-plan:%' AND operation_payload NOT LIKE '%window_only%'")) === before + 1,
    );
    await page.waitForSelector('[data-action="tomorrow-retry"]');
  });

  await step("a stale handle is refused with the core's words and the handle it returns", async () => {
    sql("UPDATE agenda_blocks SET revision = revision + 1 WHERE agenda_id = (SELECT agenda_id FROM responsibilities WHERE work_key LIKE 'tomorrow-plan:%' AND operation_payload NOT LIKE '%window_only%')");
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/day/tomorrow/retry'));
    await page.click('[data-action="tomorrow-retry"]');
    assert.equal((await answered).status(), 409);
    await page.waitForSelector('.tomorrow-problem');
    assert.equal(await page.locator('.tomorrow-problem').textContent(), 'That plan changed or is no longer retryable. Refresh it.');
    await shot('tomorrow-refused');
  });

  await step('Answer in Talk sends the next Talk message with the handle', async () => {
    const caseId = Number(await page.locator('.agenda-tomorrow').getAttribute('data-case'));
    await page.click('[data-action="tomorrow-talk"]');
    await page.waitForSelector('text=Your next message in Talk answers this draft.');
    await page.click('nav >> text=Talk');
    await page.fill('textarea', 'Keep it for tomorrow');
    await page.click('[data-role="send"]');
    await until('the chat request', () => chats.length >= 1);
    assert.equal(chats[0].plan_context.case_id, caseId);
    assert.equal(typeof chats[0].plan_context.fingerprint, 'string');
  });

  await step('no page error or unexpected refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`tomorrow suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
