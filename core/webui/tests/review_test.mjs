// The review surface in a real browser: `kavio-core serve` on a scratch
// profile holding detected promises, Debian's Chromium driven headless
// through playwright-core.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-review-test');
const { scratch, env } = scratchProfile('kavio-review-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

// ---- the scratch profile ----
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'Europe/London' }), { mode: 0o600 });
coreFor(env)('promise', 'list');   // creates and migrates the database
sql(
  "INSERT INTO messages(id, source, source_record_id, sender_raw, ts, body, is_from_me) VALUES (1, 'signal', 'r1', ?1, '2025-07-08T13:05:00Z', ?2, 0)",
  '+44 7700 900 4567',
  'Could you send the form by Friday?',
);
sql(
  "INSERT INTO promises(id, made_to, what, made_on, source, user_confirmed, provenance) VALUES (1, 'Dana', 'send the form', '2025-07-08T13:06:00Z', 'message', 0, json_array('message:1'))",
);
sql(
  "INSERT INTO promises(id, made_to, what, made_on, source, user_confirmed, provenance) VALUES (2, 'Lee', 'book the table', '2025-07-08T13:07:00Z', 'message', 0, json_array('message:1'))",
);
sql("INSERT INTO promises(id, made_to, what, made_on, source, user_confirmed) VALUES (3, 'me', 'water plants', '2025-07-08T13:08:00Z', 'message', 0)");
sql("INSERT INTO sys_kv(key, value) VALUES ('commitment.repudiated.message:1', json_object('counterparties', json_array('Lee')))");

const { child, ready } = startServer(env);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 620 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => {
    // The one refusal this page expects is the repudiated keep.
    if (r.status() >= 400 && !(r.status() === 409 && r.url().endsWith('/api/review/decide'))) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the review surface lists the waiting promises with their source', async () => {
    await page.click('nav >> text=Review');
    await page.waitForSelector('.review-card');
    assert.equal(await page.locator('.review-card').count(), 3);
    const first = page.locator('.review-card[data-promise="1"]');
    assert.equal(await first.locator('.item-title').textContent(), 'send the form to Dana');
    assert.match(await first.locator('.item-meta').textContent(), /^from a number ending 4567 · Tue 08 Jul 14:05 · /);
    assert.equal(await first.locator('blockquote').textContent(), 'Could you send the form by Friday?');
    assert.equal(await page.locator('.review-card[data-promise="3"] .item-title').textContent(), 'water plants');
    await shot('review');
  });

  await step('keep confirms the promise and takes the card away', async () => {
    await page.click('.review-card[data-promise="1"] >> text=Keep');
    await page.waitForSelector('.review-card[data-promise="1"]', { state: 'detached' });
    assert.equal(sql('SELECT user_confirmed FROM promises WHERE id = 1'), '1');
  });

  await step('a repudiated promise cannot be kept and stays waiting', async () => {
    await page.click('.review-card[data-promise="2"] >> text=Keep');
    await page.waitForSelector('text=You ruled that this message holds no such promise');
    assert.equal(await page.locator('.review-card[data-promise="2"]').count(), 1);
    assert.equal(sql('SELECT user_confirmed FROM promises WHERE id = 2'), '0');
    await shot('review-refused');
  });

  await step('ignore all clears the list', async () => {
    await page.click('text=Ignore all');
    await page.locator('#surface .state-empty', { hasText: /^Nothing is waiting for your review\./ }).waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM promises WHERE status = 'rejected'"), '2');
  });

  await step('no page error or unexpected refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`review suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
