// The guided sessions in a real browser: `kavio-core serve` on a fresh
// profile shows the onboarding playlist first, a playlist question is
// answered and the shown progress moves, with the answer stored as the
// playlist's; the interview page and the Mind page's interview panel ask,
// take a typed answer, refuse a wrong one with the walker's words and skip.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-sessions-test');
const { scratch, env } = scratchProfile('kavio-sessions-');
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

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('a new owner sees the playlist first, then the three shelves', async () => {
    await page.click('nav >> text=Sessions');
    await page.waitForSelector('.session-playlist');
    const first = await page.evaluate(() => document.querySelector('.sessions-body').firstElementChild.className);
    assert.match(first, /session-playlist/);
    assert.equal(await page.locator('.session-shelf').count(), 3);
    assert.equal(await page.locator('li.session-card').count(), 21);
    assert.equal(await page.locator('li.session-card[data-session="work-patterns"] .session-progress').textContent(), '0 of 16 answered · 0%');
    assert.equal(await page.locator('.session-playlist .session-progress').textContent(), '0 of 12 answered · 0%');
    await shot('catalogue');
  });

  await step('the playlist lists its twelve questions with their inputs', async () => {
    await page.click('.session-playlist >> text=Begin here');
    await page.waitForSelector('li.guided-question[data-question="work.start"]');
    assert.equal(await page.locator('li.guided-question').count(), 12);
    assert.equal(await page.locator('li.guided-question[data-question="work.start"] input[type="radio"]').count(), 8);
    assert.equal(await page.locator('li.guided-question[data-question="priorities.protect"] input[type="checkbox"]').count(), 10);
    assert.equal(await page.locator('li.guided-question[data-question="priorities.protect"] >> text=Choose up to 3.').count(), 1);
    await shot('playlist');
  });

  await step('answering work.start stores the playlist answer and moves the progress', async () => {
    const q = page.locator('li.guided-question[data-question="work.start"]');
    await q.locator('label', { hasText: 'One very small next step' }).click();
    await q.locator('button', { hasText: 'Save' }).click();
    await page.waitForSelector('li.guided-question[data-question="work.start"][data-answered="true"]');
    await page.waitForSelector('.session-progress[data-answered="1"]');
    assert.equal(await page.locator('.session-progress').textContent(), '1 of 12 answered · 8%');
    assert.equal(sql('SELECT answer_json FROM guided_session_answers'), '"one_step"');
    assert.equal(sql('SELECT source_session_id FROM guided_session_answers'), 'onboarding-v1');
    assert.equal(sql('SELECT canonical_session_id FROM guided_session_answers'), 'work-patterns');
    await shot('answered');
  });

  await step('a text answer in its home session, and the catalogue counts both', async () => {
    await page.goto(`${base}/?surface=sessions&session=empty-head`);
    const q = page.locator('li.guided-question[data-question="empty.capture"]');
    await q.locator('textarea').fill('  call the plumber, birthday card  ');
    await q.locator('button', { hasText: 'Save' }).click();
    await page.waitForSelector('li.guided-question[data-question="empty.capture"][data-answered="true"]');
    assert.equal(sql("SELECT answer_json FROM guided_session_answers WHERE question_id = 'empty.capture'"), '"call the plumber, birthday card"');
    await page.click('text=← All sessions');
    await page.waitForSelector('li.session-card[data-session="empty-head"] .session-progress[data-answered="1"]');
    assert.equal(await page.locator('li.session-card[data-session="work-patterns"] .session-progress').textContent(), '1 of 16 answered · 6%');
  });

  await step('the interview page asks the gate first, takes a typed answer and a skip', async () => {
    await page.goto(`${base}/?surface=interview`);
    await page.waitForSelector('.interview-question[data-node="basics.preferred_name"]');
    assert.equal(await page.locator('.interview-progress').textContent(), 'Essentials: 2 of 8 · 0 answered');
    await page.fill('.interview-input', 'Robin');
    await page.click('.interview-form button[type="submit"]');
    await page.waitForSelector('.interview-question[data-node="basics.wake_time"]');
    assert.equal(sql("SELECT value FROM person_profile WHERE key = 'preferred_name'"), 'Robin');
    await page.click('.interview-question [data-action="skip"]');
    await page.waitForSelector('.interview-question[data-node="family.has_kids"]');
    assert.equal(sql("SELECT status FROM learning_questions WHERE source_ref = 'intake:basics.wake_time'"), 'dismissed');
    await page.click('.interview-question button[data-value="yes"]');
    await page.waitForSelector('.interview-question[data-node="family.kids_count"]');
    assert.equal(await page.locator('.interview-progress').textContent(), 'Essentials: 3 of 8 · 2 answered');
    await shot('interview');
  });

  await step('a refused answer shows the walker\'s words and keeps the question', async () => {
    await page.fill('.interview-input', 'three');
    await page.click('.interview-form button[type="submit"]');
    await page.waitForSelector('.interview-status [role="alert"]');
    assert.equal(await page.locator('.interview-status [role="alert"] p').textContent(), "family.kids_count: expected a number, got 'three'");
    assert.equal(await page.locator('.interview-question[data-node="family.kids_count"]').count(), 1);
    problems.splice(problems.findIndex((p) => p.startsWith('400 ')), 1);
    const i = problems.findIndex((p) => p.startsWith('console: Failed to load resource'));
    if (i >= 0) problems.splice(i, 1);
  });

  await step('the Mind page carries the same panel', async () => {
    await page.click('nav >> text=Mind');
    await page.waitForSelector('.interview-panel .interview-question[data-node="family.kids_count"]');
  });

  await step('no page error, console error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`sessions suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
