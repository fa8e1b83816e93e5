// The duty page in a real browser: `kavio-core run duties` adds the system's
// duties on a scratch profile, then `kavio-core serve` shows the menu, adds a
// folder duty whose first summary appears at once, refuses a credentials
// folder with the core's words, pauses a default duty and switches the
// engagement mail duty off.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-duties-test');
const { scratch, env } = scratchProfile('kavio-duties-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
const folder = path.join(scratch, 'Documents', 'Invoices');
mkdirSync(folder, { recursive: true });
for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(path.join(folder, name), name);
mkdirSync(path.join(scratch, '.ssh'), { recursive: true });
assert.match(coreFor(env)('run', 'duties'), /^duties: checked$/m);

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 1000 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400 && !(r.status() === 400 && r.url().endsWith('/api/living/duties'))) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the menu shows each duty with its description, the defaults their summaries', async () => {
    await page.click('nav >> text=Duties');
    await page.waitForSelector('li[data-template="folder_review"]');
    assert.equal(await page.locator('li.duty-menu-entry').count(), 13);
    assert.match(await page.locator('li[data-template="folder_review"] .duty-description').textContent(), /^Track added, changed and removed files/);
    assert.equal(await page.locator('li[data-duty="default:connector_check"] .duty-summary').textContent(), 'Checked 0 recorded connector heartbeats.');
    await shot('duties');
  });

  await step('a credentials folder is refused with the core’s words', async () => {
    await page.fill('li[data-template="folder_review"] [data-role="folder-path"]', path.join(scratch, '.ssh'));
    await page.click('li[data-template="folder_review"] [data-action="add"]');
    await page.waitForSelector('.duty-status [role="alert"]');
    assert.equal(await page.locator('.duty-status [role="alert"] p').textContent(), 'Choose a specific document folder outside credentials and app data');
    assert.equal(sql("SELECT count(*) FROM duty_assignments WHERE template = 'folder_review'"), '0');
  });

  await step('a folder duty is added and its first summary shows at once', async () => {
    await page.fill('li[data-template="folder_review"] [data-role="folder-path"]', folder);
    await page.click('li[data-template="folder_review"] [data-action="add"]');
    const card = page.locator('li.duty-assignment', { hasText: 'Look after a folder' });
    await card.waitFor();
    assert.equal(await card.locator('.duty-scope').textContent(), folder);
    assert.equal(await card.locator('.duty-summary').textContent(), 'Checked 3 files in this folder.');
    await shot('folder-added');
  });

  await step('a default duty is paused and stays paused', async () => {
    await page.click('li[data-duty="default:commitment_check"] [data-action="pause"]');
    await page.waitForSelector('li[data-duty="default:commitment_check"][data-enabled="false"]');
    assert.equal(sql("SELECT enabled FROM duty_assignments WHERE id = 'default:commitment_check'"), '0');
    coreFor(env)('run', 'duties');
    assert.equal(sql("SELECT enabled FROM duty_assignments WHERE id = 'default:commitment_check'"), '0');
    await page.reload();
    await page.waitForSelector('li[data-duty="default:commitment_check"] [data-action="resume"]');
  });

  await step('the mail duty switches the engagement duty and writes no assignment', async () => {
    const before = sql('SELECT count(*) FROM duty_assignments');
    await page.click('li[data-template="local_mail_triage"] [data-action="toggle"]');
    await page.waitForSelector('li[data-template="local_mail_triage"] [data-action="toggle"]:text("Switch on")');
    const settings = await page.evaluate(async () => (await fetch('/api/settings', { credentials: 'same-origin' })).json());
    const duty = settings.standing_duties.find((d) => d.id === 'local_mail_triage');
    assert.equal(duty.enabled, false);
    assert.equal(sql('SELECT count(*) FROM duty_assignments'), before);
  });

  await step('no page error or unexpected refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`duties suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
