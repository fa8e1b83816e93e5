// The State box in a real browser: `kavio-core serve` on a scratch profile,
// Debian's Chromium driven headless through playwright-core. The page shows
// the channels, awareness, catalogue and history charts, the context with a
// night's sleep and an interest's evidence; the owner marks one readout wrong
// with a correction and the core stores it.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-state-test');
const { scratch, env } = scratchProfile('kavio-state-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'Europe/London' }), { mode: 0o600 });
coreFor(env)('promise', 'list');   // creates and migrates the database

// Two overlapping sleep samples of the night that ended yesterday morning.
const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
const yesterday = day(-1);
sql("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) VALUES " +
  "('sleep_asleep', ?1, ?2, 1, 'watch', ?2), ('sleep_asleep', ?3, ?4, 1, 'phone', ?4)",
  `${day(-2)}T23:00:00Z`, `${yesterday}T07:00:00Z`, `${yesterday}T06:00:00Z`, `${yesterday}T07:30:00Z`);

// Two step samples an hour apart for the history charts.
const hoursAgo = (h) => new Date(Date.now() - h * 3600000).toISOString().slice(0, 19) + 'Z';
sql("INSERT INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) VALUES " +
  "('steps', ?1, ?2, 1200, 'count', 'phone', ?2), ('steps', ?3, ?4, 800, 'count', 'phone', ?4)",
  hoursAgo(5), hoursAgo(4.5), hoursAgo(3), hoursAgo(2.5));

// One estimate of a state, a single reading at one instant.
sql("INSERT INTO state_samples (state_key, ts, value) VALUES ('test_estimate', ?1, 0.4286)", hoursAgo(1));
// One first-scan fact for the arrival sheet.
sql("INSERT INTO owner_facts (key, value, confidence, evidence, updated_at) VALUES " +
  "('name.first', '\"Sam\"', 0.6, '{\"sources\": [{\"source\": \"mail_headers\"}]}', ?1)", new Date().toISOString().slice(0, 19) + 'Z');

const { child, ready } = startServer(env);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 700 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the State box shows the twelve readouts with what would help', async () => {
    await page.click('nav >> text=State');
    await page.waitForSelector('.state-readout');
    assert.equal(await page.locator('.state-readout').count(), 12);
    const bored = page.locator('.state-readout[data-key="bored"]');
    assert.equal(await bored.locator('.readout-value').textContent(), 'Not known');
    assert.deepEqual(await bored.locator('.readout-needs li').allTextContents(), [
      'Phone unlocks and app opens',
      'Web pages opened in the last hour',
    ]);
    // "Right" is not offered on an answer Kavio does not have.
    assert.equal(await bored.locator('button[data-verdict="right"]').count(), 0);
    assert.equal(await page.locator('.state-accuracy').textContent(), 'No checks today yet.');
    await shot('state');
  });

  await step('the live channels show Mac collection off', async () => {
    await page.waitForSelector('.state-channel');
    assert.equal(await page.locator('.state-channel').count(), 10);
    for (const id of ['mac_activity', 'mac_lock']) {
      const mac = page.locator(`.state-channel[data-id="${id}"]`);
      assert.equal(await mac.locator('.channel-value').textContent(), 'Collection off');
      assert.equal(await mac.locator('.channel-connection').textContent(), 'Collection off');
      assert.equal(await mac.getAttribute('data-status'), 'off');
    }
    // Off the Mac the channels and readouts name this computer.
    if (process.platform !== 'darwin') assert.doesNotMatch(await page.innerText('#surface'), /\bMac\b/);
    assert.equal(await page.locator('.state-field').count(), 7);
    assert.equal(await page.locator('.awareness-dimension').count(), 6);
    assert.equal(await page.locator('.catalogue-row').count(), 15);
  });

  await step('the history draws the step samples on the wall clock', async () => {
    const steps = page.locator('.state-series-group[data-group="Body"] .state-series[data-key="health:steps"]');
    await steps.waitFor();
    assert.equal(await steps.getAttribute('data-points'), '2');
    await steps.locator('.series-chart canvas').first().waitFor();
    assert.match(await steps.locator('.series-range').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d \u2013 \d{4}-\d\d-\d\d \d\d:\d\d \u00b7 latest 800$/);
  });
  await step('an estimate of one instant shows that instant and at most two decimals', async () => {
    const estimate = page.locator('.state-series[data-key="state:test_estimate"]');
    await estimate.waitFor();
    assert.match(await estimate.locator('.series-range').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d \u00b7 latest 0\.43$/);
  });

  await step('the context part shows the night and holds the analysis without the browser grant', async () => {
    const night = page.locator(`.sleep-night[data-date="${yesterday}"] .night-display`);
    await night.waitFor();
    assert.equal(await night.textContent(), '8h 30m');
    assert.equal(await page.locator('.sleep-night').count(), 7);
    assert.equal(await page.locator('.context-analysis').textContent(), 'Enable browser analysis in source permissions first.');
    assert.equal(await page.locator('button.context-analyse').isDisabled(), true);
  });

  await step('with the browser grant an interest shows its evidence by host only', async () => {
    const seen = hoursAgo(1);
    sql("INSERT INTO source_permissions (source, collect, derive) VALUES ('browser', 1, 1)");
    sql("INSERT INTO browser_visits (id, ts, browser, url, title, ingested_at) VALUES " +
      "(41, ?1, 'chrome', 'https://climb.example.org/gyms?member=secret', 'Bouldering gyms nearby', ?1)", seen);
    sql("INSERT INTO browser_insights (id, insight_key, kind, label, evidence, source_count, last_seen, valid_until, " +
      "confidence, status, created_at, updated_at) VALUES (5, 'browser:topic:5', 'topic', 'Bouldering', " +
      "'[\"browser_visits:41\"]', 1, ?1, ?2, 0.8, 'active', ?1, ?1)", seen,
      new Date(Date.now() + 7 * 86400000).toISOString().slice(0, 19) + 'Z');
    await page.reload();
    await page.click('nav >> text=State');
    const interest = page.locator('.context-interest[data-id="5"]');
    await interest.waitFor();
    assert.equal(await interest.locator('.interest-label').textContent(), 'Bouldering');
    assert.equal(await page.locator('button.context-analyse').isDisabled(), false);
    await interest.locator('button.interest-evidence-open').click();
    const visit = interest.locator('.evidence-visit[data-ref="browser_visits:41"]');
    await visit.waitFor();
    assert.equal(await visit.locator('.visit-title').textContent(), 'Bouldering gyms nearby');
    assert.equal(await visit.locator('.visit-domain').textContent(), 'climb.example.org');
    assert.equal((await interest.textContent()).includes('secret'), false);
    await shot('context-evidence');
  });

  await step('marking a readout wrong with a correction stores the check', async () => {
    const mood = page.locator('.state-readout[data-key="mood"]');
    await mood.locator('button[data-verdict="wrong"]').click();
    await mood.locator('input[name="truth"]').fill('  Tired but cheerful  ');
    await mood.locator('button[type="submit"]').click();
    await mood.locator('.readout-status', { hasText: 'Thanks' }).waitFor();
    assert.equal(await page.locator('.state-accuracy').textContent(), '1 check today; none judged yet.');
    assert.equal(sql("SELECT state_key || '|' || guess || '|' || verdict || '|' || truth FROM state_checks"),
      'mood|Not known|wrong|Tired but cheerful');
    await shot('state-checked');
  });

  await step('the arrival sheet confirms one scan fact', async () => {
    await page.click('nav >> text=Insights');
    await page.waitForSelector('.activity-line');
    await page.waitForSelector('.insight-section[data-id="communication"]');
    const scan = page.locator('.profile-fact[data-kind="scan"][data-key="name.first"]');
    await scan.waitFor();
    assert.equal(await scan.locator('.fact-value').textContent(), 'Sam');
    assert.equal(await scan.locator('.fact-basis').textContent(), 'Based on mail headers');
    await scan.locator('button[data-action="confirm"]').click();
    const confirmed = page.locator('.profile-fact[data-key="preferred_name"][data-confirmed="true"]');
    await confirmed.waitFor();
    assert.equal(await confirmed.locator('.fact-value').textContent(), 'Sam');
    assert.equal(await page.locator('.profile-fact[data-kind="scan"]').count(), 0);
    assert.equal(sql("SELECT value || '|' || user_confirmed || '|' || evidence FROM person_profile WHERE key = 'preferred_name'"),
      'Sam|1|["owner:profile-confirmation"]');
    await shot('arrival-confirmed');
  });

  await step('no page error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`state suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
