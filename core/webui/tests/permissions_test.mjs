// What Kavio may do without asking, on the Settings page in a real browser:
// the connected-source switch and its six scopes show the file as it is, and
// a change of either writes the consent lists and shows them again.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-permissions-test');
const { scratch, env } = scratchProfile('kavio-permissions-');
const { results, step } = stepRecorder();

const AUTO = ['calendar.create', 'calendar.update', 'memory.note', 'promise.archive'];
const GRACE = ['calendar.cancel', 'email.unsubscribe'];
const SCOPES = [...AUTO, ...GRACE];

// Every source scope granted, beside a scope the owner added by hand.
writeFileSync(
  env.QUENDO_CONFIG,
  JSON.stringify({ timezone: 'UTC', actions: { taint_auto_scopes: ['message.draft', ...AUTO], grace_scopes: GRACE } }),
  { mode: 0o600 },
);
coreFor(env)('goal', 'list');   // creates and migrates the database

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 1400 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  const box = (key) => page.locator(`#without-asking input[data-setting="${key}"]`);
  const shown = async () => {
    const out = { all: await box('actions.sources_without_asking').isChecked() };
    for (const s of SCOPES) out[s] = await box(`actions.source_scope.${s}`).isChecked();
    return out;
  };
  const filed = () => page.evaluate(async () => (await (await fetch('/api/settings')).json()));
  const settled = (want) =>
    until(`the switches to show ${JSON.stringify(want)}`, async () => {
      const now = await shown();
      return Object.entries(want).every(([k, v]) => now[k] === v) && now;
    });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');
  await page.click('nav >> text=Settings');
  await box('actions.sources_without_asking').waitFor();

  await step('the switch and each of its six scopes show the granted file as on', async () => {
    const want = { all: true };
    for (const s of SCOPES) want[s] = true;
    assert.deepEqual(await shown(), want);
    const view = await filed();
    assert.equal(view.sources_without_asking, true);
    assert.deepEqual(Object.keys(view.source_scopes), SCOPES);
    await shot('all-granted');
  });

  await step('one scope switched off leaves the others, and the switch shows off', async () => {
    await box('actions.source_scope.email.unsubscribe').uncheck();
    await settled({ all: false, 'email.unsubscribe': false, 'calendar.cancel': true, 'memory.note': true });
    const view = await filed();
    assert.equal(view.sources_without_asking, false);
    assert.equal(view.source_scopes['email.unsubscribe'], false);
    assert.equal(view.source_scopes['calendar.cancel'], true);
    await shot('one-scope-off');
  });

  await step('the switch on grants all six again', async () => {
    await box('actions.sources_without_asking').check();
    const want = { all: true };
    for (const s of SCOPES) want[s] = true;
    await settled(want);
    assert.equal((await filed()).sources_without_asking, true);
    assert.equal(await box('actions.calendar_without_asking').isChecked(), true);
  });

  await step('the switch off clears every scope and keeps the hand-added one', async () => {
    await box('actions.sources_without_asking').uncheck();
    const want = { all: false };
    for (const s of SCOPES) want[s] = false;
    await settled(want);
    const view = await filed();
    assert.equal(view.sources_without_asking, false);
    assert.deepEqual(Object.values(view.source_scopes), SCOPES.map(() => false));
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    assert.match(file, /message\.draft/);
    for (const s of SCOPES) assert.doesNotMatch(file, new RegExp(s.replace('.', '\\.')));
    await shot('all-off');
  });

  await step('no page error, console error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`permissions suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
