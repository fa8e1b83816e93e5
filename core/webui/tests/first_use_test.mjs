// The first-use surface in a real browser: `kavio-core serve` on a profile
// with a configured alias and mail account shows the scan's introduction and
// facts, the owner corrects one of them, the setup guide confirms a time zone (the detected one listed
// first), offers the demo and finishes, and the first-help step saves an
// intention, which then shows its saved state with the area chosen, with no
// console error.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-first-use-test');
const { scratch, env } = scratchProfile('kavio-first-use-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(
  env.QUENDO_CONFIG,
  JSON.stringify({ timezone: 'UTC', calendars: { owner_aliases: ['Robin Example'] }, messages: { imap: { username: 'robin@example.org' } } }),
  { mode: 0o600 },
);
coreFor(env)('goal', 'list');   // creates and migrates the database

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 1000 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the welcome surface introduces what the machine already shows', async () => {
    await page.goto(`${base}/?surface=welcome`);
    await page.waitForSelector('.first-use-greeting');
    assert.match(await page.locator('.first-use-greeting').textContent(), /^Hi Robin\./);
    assert.equal(await page.locator('.first-use-seen').textContent(), 'I can see your mail.');
    assert.equal(await page.locator('dd[data-fact="work.domain"]').textContent(), 'example.org');
    assert.equal(await page.locator('dd[data-fact="name.full"]').textContent(), 'Robin Example');
    assert.equal(sql("SELECT value FROM owner_facts WHERE key = 'name.first'"), '"Robin"');
  });

  await step('the owner corrects a scanned fact about himself', async () => {
    const fact = page.locator('.first-use-profile .profile-fact[data-key="work.domain"][data-kind="scan"]');
    await fact.waitFor();
    assert.equal(await fact.locator('.fact-state').textContent(), 'Tentative');
    await fact.locator('button[data-action="correct"]').click();
    await fact.locator('.fact-correction input').fill('robin.example');
    await fact.locator('.fact-correction button[type="submit"]').click();
    const decided = page.locator('.first-use-profile .profile-fact[data-key="work.domain"][data-confirmed="true"]');
    await decided.waitFor();
    assert.equal(await decided.locator('.fact-value').textContent(), 'robin.example');
    assert.equal(await decided.locator('.fact-state').textContent(), 'Confirmed by you');
    assert.equal(sql("SELECT value || '|' || user_confirmed FROM person_profile WHERE key = 'work.domain'"), 'robin.example|1');
    assert.equal(sql("SELECT value || '|' || user_confirmed FROM owner_facts WHERE key = 'work.domain'"), '"robin.example"|1');
  });

  await step('the setup guide confirms a time zone, offers the demo and finishes', async () => {
    await page.waitForSelector('.setup-guide-step[data-step="0"]');
    const first = await page.locator('.setup-guide-timezone option').first().getAttribute('value');
    const zones = await page.evaluate(() => fetch('/api/onboarding/timezone').then((r) => r.json()));
    assert.equal(first, zones.system, 'the detected zone is listed first');
    await page.selectOption('.setup-guide-timezone select', 'Europe/Berlin');
    await page.click('.setup-guide-timezone button[type="submit"]');
    await page.waitForSelector('.setup-guide-step[data-step="1"]');
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'onboarding.tz_confirmed'"), '1');
    assert.equal(await page.locator('.setup-guide-demo').count(), 1, 'a fresh profile is offered the demo');
    await page.click('.setup-guide-next');
    await page.waitForSelector('.setup-guide-step[data-step="2"]');
    await page.click('.setup-guide-done');
    await page.waitForSelector('.setup-guide[hidden]', { state: 'attached' });
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'onboarding.welcome_v2'"), '{"step":2,"hidden":true,"completed":true}');
    assert.equal(sql("SELECT count(*) FROM messages"), '0', 'skipping the demo seeds nothing');
    await page.reload();
    await page.waitForSelector('.first-help-state');
    assert.equal(await page.locator('.setup-guide-step').count(), 0);
  });

  await step('the first-help step saves one intention and shows its state', async () => {
    await page.waitForSelector('.first-help-state[data-state="none"]');
    assert.equal(await page.locator('.first-help-detail').textContent(), 'Start with one thing you want help with.');
    await page.fill('.first-help-form textarea', 'Sort out the car insurance renewal');
    await page.selectOption('.first-help-form select', 'admin');
    await page.click('.first-help-form button[type="submit"]');
    await page.waitForSelector('.first-help-state[data-state="queued"]');
    assert.equal(await page.locator('.first-help-detail').textContent(), 'Your intention is saved and waiting for consideration.');
    assert.equal(await page.locator('.first-help-text').textContent(), 'Sort out the car insurance renewal');
    assert.equal(await page.locator('.first-help-area').textContent(), 'Admin');
    assert.equal(await page.locator('.first-help-form').count(), 0);
    assert.equal(sql("SELECT count(*) FROM thread_instructions WHERE request_key LIKE 'onboarding-help:first-help-%'"), '1');
    await shot('saved');
  });

  await step('a reload shows the saved intention again', async () => {
    await page.reload();
    await page.waitForSelector('.first-help-state[data-state="queued"]');
    assert.equal(await page.locator('.first-help-text').textContent(), 'Sort out the car insurance renewal');
  });

  await step('no page error, console error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`first-use suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
