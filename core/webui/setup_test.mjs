// The setup surface's Calendars section in a real browser: `kavio-core
// serve` on a scratch profile, Debian's Chromium headless through
// playwright-core.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const CORE = process.env.KAVIO_CORE_BIN && path.resolve(process.env.KAVIO_CORE_BIN);
const MODULES = process.env.KAVIO_NODE_MODULES;
const OUT = process.env.KAVIO_WEBUI_TEST_OUT || path.join(tmpdir(), 'kavio-webui-test');
const CHROMIUM = process.env.KAVIO_CHROMIUM || '/usr/bin/chromium';
const WAIT_MS = 30000;

if (!CORE || !MODULES) {
  console.error('KAVIO_CORE_BIN and KAVIO_NODE_MODULES must be set (the build sets them for CTest).');
  process.exit(1);
}
const require = createRequire(path.resolve(MODULES, 'noop.js'));
const { chromium } = require('playwright-core');

const scratch = mkdtempSync(path.join(tmpdir(), 'kavio-setup-'));
const profile = path.join(scratch, 'profile');
mkdirSync(profile, { mode: 0o700 });
mkdirSync(OUT, { recursive: true });
const env = {
  ...process.env,
  HOME: scratch,
  QUENDO_DB: path.join(profile, 'quendo.db'),
  QUENDO_CONFIG: path.join(profile, 'config.yaml'),
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(profile, 'keychain.json'),
};
delete env.KAVIO_CORE_TOKEN;
delete env.KAVIO_WEBUI_DIR;
writeFileSync(env.QUENDO_CONFIG, 'timezone: UTC\ncalendars:\n  include: [Work]\n', { mode: 0o600 });

const sql = (statement) => execFileSync('sqlite3', [env.QUENDO_DB, '-cmd', '.timeout 5000', statement], { encoding: 'utf8' }).trim();

async function until(what, probe, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

const child = spawn(CORE, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '';
let err = '';
child.stdout.on('data', (d) => (out += d));
child.stderr.on('data', (d) => (err += d));

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}\n     ${String(e && e.stack ? e.stack : e).split('\n').join('\n     ')}`);
  }
}

let context;
let exitCode = 1;
try {
  const { base, token } = await until('the sign-in link of kavio-core serve', () => {
    if (child.exitCode !== null) throw new Error(`kavio-core serve exited ${child.exitCode}: ${err}`);
    const m = out.match(/(http:\/\/127\.0\.0\.1:\d+)\/auth\?token=([0-9a-f]+)/);
    return m && { base: m[1], token: m[2] };
  });
  context = await chromium.launchPersistentContext(path.join(scratch, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    viewport: { width: 900, height: 700 },
    timeout: WAIT_MS,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  await page.goto(`${base}/auth?token=${token}`);

  await step('the setup surface opens from the top bar with nothing read yet', async () => {
    await page.click('nav >> text=Set up');
    await page.waitForSelector('.setup-calendars >> text=No calendar has been read yet.');
    assert.equal(new URL(page.url()).search, '?surface=setup');
    assert.equal(await page.inputValue('form.calendars-form input[name="custody"]'), 'Custody');
  });

  await step('a custody calendar that is not among the names is refused and nothing is saved', async () => {
    await page.fill('form.calendars-form textarea', 'Home\nSchool');
    await page.fill('form.calendars-form input[name="custody"]', 'Custody');
    await page.click('text=Save calendars');
    await page.waitForSelector('form.calendars-form >> text=custody must be one of names, or empty');
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /School/);
    assert.equal(sql("SELECT COUNT(*) FROM source_permissions WHERE source = 'calendar'"), '0');
  });

  await step('saved names keep the rest of the settings and switch calendar reading on', async () => {
    await page.fill('form.calendars-form input[name="custody"]', ' School ');
    await page.click('text=Save calendars');
    await page.waitForSelector('form.calendars-form >> text=Saved.');
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    assert.match(file, /Home/);
    assert.match(file, /include/);
    assert.match(file, /custody_calendar: School/);
    assert.equal(sql("SELECT collect FROM source_permissions WHERE source = 'calendar'"), '1');
  });

  await step('a first read without saved addresses names each calendar and its next step', async () => {
    await page.click('text=Read calendars now');
    await page.waitForSelector("form.calendar-read >> text=ics calendar fetch failed: calendar 'Home': no Keychain entry (service 'quendo-ics')");
    const home = page.locator('li.calendar-feed[data-name="Home"]');
    await home.waitFor();
    assert.match(await home.textContent(), /no address saved for it yet/);
    assert.match(await home.textContent(), /paste its secret address in Set up → Calendars/);
    await shot('setup-calendars');
  });

  await step('no script error on the surface', async () => {
    assert.deepEqual(pageErrors, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`setup browser suite could not run: ${e && e.message ? e.message : e}\n${err}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  child.kill('SIGTERM');
  await until('kavio-core serve to stop', () => child.exitCode !== null || child.signalCode !== null).catch(() => child.kill('SIGKILL'));
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
