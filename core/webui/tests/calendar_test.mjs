// The Calendar page in a real browser: `kavio-core serve` on a scratch
// profile holding mirrored appointments, an ICS echo of a plan entry and the
// plan calendar's own record; Debian's Chromium driven headless.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-calendar-test');
const { scratch, env } = scratchProfile('kavio-calendar-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

const today = new Date().toISOString().slice(0, 10);
const at = (hhmm) => `${today}T${hhmm}:00Z`;
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
coreFor(env)('promise', 'list');   // creates and migrates the database
const row = (ts, end, payload) =>
  sql("INSERT INTO events(ts, ts_end, source, payload) VALUES (?1, ?2, 'calendar', ?3)", ts, end, JSON.stringify(payload));
row(at('09:00'), at('10:00'), { summary: 'Standup', calendar: 'Work', source_record_id: 'a@google.com:1', provider: 'google' });
row(at('09:30'), at('10:30'), { summary: 'Dentist', calendar: 'Home', source_record_id: 'b:1' });
row(at('10:00'), at('11:00'), { summary: 'Review', calendar: 'Work', source_record_id: 'c@google.com:1', provider: 'google' });
row(at('13:00'), at('13:30'), { summary: 'Walk', calendar: 'Family', source_record_id: 'plan1@google.com:1' });
sql(
  "INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, end_at, created_at, updated_at) VALUES ('plan1', 'plan@group.calendar.google.com', ?1, 'kavio', 'Walk', ?2, ?3, ?2, ?2)",
  today, at('13:00'), at('13:30'),
);
sql("INSERT INTO sys_kv(key, value) VALUES ('calendar_google.summaries', '{\"plan@group.calendar.google.com\":\"Kavio plan\"}')");
sql("INSERT INTO heartbeats(connector, last_ok, last_error) VALUES ('calendar', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), NULL)");

const { child, ready } = startServer(env);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1100, height: 800 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the week shows every calendar, the plan entry in its colour and no echo', async () => {
    await page.click('nav >> text=Calendar');
    await page.waitForSelector(`.calendar-day[data-date="${today}"] .calendar-entry`);
    const day = page.locator(`.calendar-day[data-date="${today}"]`);
    assert.equal(await day.locator('.calendar-entry').count(), 4);
    const plan = day.locator('.calendar-entry[data-id="plan:plan1"]');
    assert.equal(await plan.getAttribute('data-colour'), '6');
    assert.match(await plan.textContent(), /13:00–13:30 Walk · Kavio plan/);
    assert.deepEqual(
      await day.locator('.calendar-lanes .calendar-entry').evaluateAll((els) => els.slice(0, 3).map((e) => e.dataset.lane)),
      ['0', '1', '0'],
    );
    assert.match(await page.locator('.calendar-sync').textContent(), /^Read just now$/);
    // The header holds elements only: no stray text such as "null" beside the sync line.
    assert.deepEqual(
      await page.locator('.calendar-header').evaluate((h) => [...h.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent)),
      [],
    );
    assert.doesNotMatch(await page.locator('.calendar-header').textContent(), /null/);
    await shot('week');
  });

  await step('a hidden calendar leaves the page and stays listed', async () => {
    await page.locator('.calendar-list li[data-calendar="Work"] input').uncheck();
    await page.waitForSelector('.calendar-list li[data-calendar="Work"][data-visible="false"]');
    const day = page.locator(`.calendar-day[data-date="${today}"]`);
    assert.equal(await day.locator('.calendar-entry').count(), 2);
    await page.locator('.calendar-list li[data-calendar="Work"] input').check();
    await page.waitForSelector('.calendar-list li[data-calendar="Work"][data-visible="true"]');
  });

  await step('day and month views, and previous and next', async () => {
    await page.click('button[data-view="day"]');
    await page.waitForSelector('.calendar-grid.calendar-view-day');
    assert.equal(await page.locator('section.calendar-day').count(), 1);
    await page.click('button[data-go="next"]');
    await page.waitForFunction((d) => !document.querySelector(`.calendar-day[data-date="${d}"]`), today);
    await page.click('button[data-go="previous"]');
    await page.waitForSelector(`.calendar-day[data-date="${today}"]`);
    await page.click('button[data-view="month"]');
    await page.waitForSelector('.calendar-grid.calendar-view-month');
    assert.equal(await page.locator('.calendar-view-month .calendar-day').count(), 42);
    await shot('month');
  });

  await step('read now without a Google account says it did not read', async () => {
    await page.click('text=Read now');
    await page.waitForSelector('.calendar-read-result');
    assert.equal(await page.locator('.calendar-read-result').textContent(), 'Not read yet. Kavio tries again within a minute.');
  });

  await step('no page error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`calendar suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
