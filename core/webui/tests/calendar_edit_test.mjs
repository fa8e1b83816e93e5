// The calendar entry form in a real browser: `kavio-core serve` on a scratch
// profile writing to a radicale calendar "Family" over TLS with a test CA;
// Debian's Chromium driven headless.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FIXTURE.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { FIXTURE, coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-calendar-edit-test');
const PASSWORD = 'fixture-dav-secret';
const { scratch, env } = scratchProfile('kavio-calendar-edit-', { QUENDO_CALDAV_PW: PASSWORD });
const sql = sqlFor(env);
const { results, step } = stepRecorder();

// radicale on a free loopback port, its one calendar made on disk.
const dav = path.join(scratch, 'dav');
mkdirSync(path.join(dav, 'collections', 'collection-root', 'fixture', 'family'), { recursive: true, mode: 0o700 });
writeFileSync(path.join(dav, 'collections', 'collection-root', 'fixture', 'family', '.Radicale.props'),
  JSON.stringify({ tag: 'VCALENDAR', 'D:displayname': 'Family' }));
writeFileSync(path.join(dav, 'users'), `fixture:${PASSWORD}\n`, { mode: 0o600 });
const ca = JSON.parse(execFileSync(FIXTURE, ['test-ca', '--dir', path.join(dav, 'ca')], { encoding: 'utf8' }));
const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const port = await freePort();
writeFileSync(path.join(dav, 'config'), [
  '[server]', `hosts = 127.0.0.1:${port}`, 'ssl = True', `certificate = ${ca.chain}`, `key = ${ca.key}`,
  '[auth]', 'type = htpasswd', `htpasswd_filename = ${path.join(dav, 'users')}`, 'htpasswd_encryption = plain',
  '[storage]', `filesystem_folder = ${path.join(dav, 'collections')}`,
  '[rights]', 'type = owner_only', '[web]', 'type = none', '',
].join('\n'));
const radicale = spawn('radicale', ['-C', path.join(dav, 'config')], {
  env: { HOME: dav, PATH: '/usr/bin:/bin', RADICALE_CONFIG: path.join(dav, 'config') },
  stdio: 'ignore',
});
await until('radicale to listen', () => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
  c.on('error', () => resolve(false));
}));

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({
  timezone: 'Europe/Berlin',
  calendars: {
    caldav_url: `https://127.0.0.1:${port}/`,
    username: 'fixture',
    app_password_env: 'QUENDO_CALDAV_PW',
    ca_file: ca.ca,
    include: ['Family'],
  },
}), { mode: 0o600 });
coreFor(env)('promise', 'list');   // creates and migrates the database

const { child, ready } = startServer(env);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1100, height: 900 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('a new entry is saved to the calendar', async () => {
    await page.click('nav >> text=Calendar');
    await page.click('button.calendar-new-entry');
    await page.waitForSelector('form.calendar-edit[data-writable="true"]');
    assert.match(await page.locator('.calendar-edit-calendar').textContent(), /Family/);
    await page.fill('input[name="title"]', 'Dinner with Ana');
    await page.fill('input[name="start"]', '2027-01-15T18:00');
    await page.fill('input[name="end"]', '2027-01-15T19:30');
    await page.click('form.calendar-edit button[type="submit"]');
    await page.waitForSelector('.calendar-edit-result');
    assert.equal(await page.locator('.calendar-edit-result').textContent(), 'Calendar change saved');
    await shot('saved');
    const rows = sql("SELECT action_type || ' ' || status FROM action_outbox");
    assert.match(rows, /calendar\.create executed/);
  });

  await step('a second tap on the same form makes no second change', async () => {
    await page.click('form.calendar-edit button[type="submit"]');
    await page.waitForFunction(() => !document.querySelector('form.calendar-edit button[type="submit"]').disabled);
    assert.equal(await page.locator('.calendar-edit-result').textContent(), 'Calendar change saved');
    assert.equal(sql('SELECT COUNT(*) FROM action_outbox').trim(), '1');
  });

  await step('no page error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`calendar edit suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  radicale.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
