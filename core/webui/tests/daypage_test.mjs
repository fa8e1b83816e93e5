// The day page in a real browser: today and tomorrow side by side from
// GET /api/day on a scratch profile, a withdrawn source shown as
// "Source unavailable", a vaulted name restored, "Mark as reviewed" storing a
// receipt, and tomorrow's draft accepted; no request leaves the core's
// origin and no console error appears.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-daypage-test');
const { scratch, env } = scratchProfile('kavio-daypage-');
const sql = sqlFor(env);
const core = coreFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
core('memory', 'list');   // migrates the profile's database
core('vault', 'add', 'Jo Marsh', '--kind', 'person', '--role', 'contact');
const alias = sql("SELECT alias FROM entities WHERE real_value = 'Jo Marsh'");

const iso = (d) => d.toISOString().slice(0, 10);
const today = iso(new Date());
const tomorrow = iso(new Date(Date.now() + 86400000));
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const title = (date) => {
  const d = new Date(`${date}T12:00:00Z`);
  return `${WEEKDAYS[d.getUTCDay()]}, ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
};

const agenda = (date, status) => {
  sql("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?1, 'UTC', ?2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')", date, status);
  return Number(sql('SELECT max(id) FROM agendas'));
};
const block = (agendaId, date, from, to, blockTitle, evidence) =>
  sql("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, evidence_json, atom_kind) VALUES (?1, ?2, ?3, ?4, 'suggestion', NULLIF(?5, ''), 'leisure')",
    agendaId, `${date}T${from}:00Z`, `${date}T${to}:00Z`, blockTitle, evidence || '');
const todayId = agenda(today, 'draft');
block(todayId, today, '09:00', '10:00', `Call ${alias}`, null);
block(todayId, today, '11:00', '12:00', `Secret plan with ${alias}`, 'not json');
const tomorrowId = agenda(tomorrow, 'draft');
block(tomorrowId, tomorrow, '10:00', '11:00', 'Walk', null);

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  const origin = new URL(base).origin;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1100, height: 1000 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('request', (r) => {
    if (!r.url().startsWith('data:') && new URL(r.url()).origin !== origin) problems.push(`outside request ${r.url()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step("both days show with their titles, the masked block and the restored name", async () => {
    await page.click('nav >> text=Today');
    await page.waitForSelector('.day-column[data-day="tomorrow"] .day-title');
    assert.equal(await page.locator('.day-column[data-day="today"] .day-title').textContent(), title(today));
    assert.equal(await page.locator('.day-column[data-day="tomorrow"] .day-title').textContent(), title(tomorrow));
    const masked = page.locator('.day-column[data-day="today"] .day-block[data-masked="true"] .day-block-title');
    assert.equal(await masked.textContent(), 'Source unavailable');
    const shown = await page.locator('.day-column[data-day="today"] .day-block[data-masked="false"] .day-block-title').textContent();
    assert.equal(shown, 'Call Jo Marsh');
    const text = await page.locator('.day-page').innerText();
    assert.ok(!text.includes('[['), 'no vault alias on the page');
    assert.ok(!text.includes('Secret plan'), 'the masked title stays hidden');
    await shot('daypage');
  });

  await step('"Mark as reviewed" posts the shown revision and the receipt is stored', async () => {
    const revision = await page.locator('.day-column[data-day="today"] .day-review').getAttribute('data-revision');
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/day/review'));
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/day/review'));
    await page.click('.day-column[data-day="today"] [data-action="day-review"]');
    assert.deepEqual(JSON.parse((await posted).postData()), { date: today, revision });
    assert.equal((await answered).status(), 200);
    const receipt = () => sql('SELECT value FROM sys_kv WHERE key = ?1', `handover.plan-review:${today}`);
    await until('the receipt', () => receipt() !== '');
    assert.equal(JSON.parse(receipt()).revision, revision);
    await page.waitForSelector('.day-column[data-day="today"] .day-review:not([data-reviewed-at=""])');
    const firstAt = JSON.parse(receipt()).at;
    await new Promise((resolve) => setTimeout(resolve, 1100));   // receipts are stamped to the second
    await page.click('.day-column[data-day="today"] [data-action="day-review"]');
    await until('the receipt to move', () => JSON.parse(receipt()).at !== firstAt);
  });

  await step("Accept takes tomorrow's draft", async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/day/accept'));
    await page.click('.day-column[data-day="tomorrow"] [data-action="day-accept"]');
    assert.equal((await answered).status(), 200);
    await page.waitForSelector('.day-column[data-day="tomorrow"][data-state="accepted"]');
    assert.equal(sql('SELECT status FROM agendas WHERE id = ?1', tomorrowId), 'accepted');
    await shot('daypage-accepted');
  });

  await step('no page error, console error, refusal or outside request', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`day page suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
