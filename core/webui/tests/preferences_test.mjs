// The preferences the owner taught, on the Mind page in a real browser:
// one is added, corrected and forgotten, and the database follows each step.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-preferences-test');
const { scratch, env } = scratchProfile('kavio-preferences-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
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
  const active = () => sql("SELECT value FROM memory_items WHERE kind = 'preference' AND status = 'active' ORDER BY id");

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');
  await page.click('nav >> text=Mind');
  await page.waitForSelector('#preferences');

  await step('an added preference is listed in context and stored owner-confirmed', async () => {
    await page.fill('#preference-new', 'No calls before 9');
    await page.click('#preferences form button[type="submit"]');
    await page.waitForSelector('#preferences li[data-preference] >> text=No calls before 9');
    const item = page.locator('#preferences li[data-preference]');
    assert.equal(await item.count(), 1);
    assert.equal(await item.getAttribute('data-in-context'), 'true');
    assert.equal(await item.locator('.badge').textContent(), 'in context');
    assert.equal(active(), 'No calls before 9');
    assert.equal(sql("SELECT user_confirmed FROM memory_items WHERE kind = 'preference'"), '1');
    await shot('added');
  });

  await step('a correction changes the stored value in place', async () => {
    const item = page.locator('#preferences li[data-preference]');
    await item.locator('button', { hasText: 'Correct' }).click();
    await page.fill('#preferences form.correction input', 'No calls before 10');
    await page.click('#preferences form.correction button[type="submit"]');
    await page.waitForSelector('#preferences li[data-preference] >> text=No calls before 10');
    assert.equal(active(), 'No calls before 10');
    assert.equal(sql("SELECT COUNT(*) FROM memory_items WHERE kind = 'preference'"), '1');
    await shot('corrected');
  });

  await step('forgetting retires it and empties the list', async () => {
    await page.locator('#preferences li[data-preference] button', { hasText: 'Forget' }).click();
    await page.waitForSelector('#preferences >> text=You have not taught Kavio a preference yet.');
    assert.equal(active(), '');
    assert.equal(sql("SELECT status FROM memory_items WHERE kind = 'preference'"), 'superseded');
    await shot('forgotten');
  });

  await step('no page error, console error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`preferences suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
