// The setup surface's Calendars section in a real browser: `kavio-core
// serve` on a scratch profile, Debian's Chromium headless through
// playwright-core.
//
// The WhatsApp section pairs through the stand-in programs placed beside a
// copy of the core, where the core looks for them.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FAKE_TARVEL,
// KAVIO_FAKE_PELLIS.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { CORE, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-webui-test');
const { scratch, env } = scratchProfile('kavio-setup-', (profile) => ({
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(profile, 'keychain.json'),
}));
const sql = sqlFor(env);
// The owner's browser: a script that notes each address it is asked to open.
const opened = path.join(scratch, 'opened.txt');
const browserScript = path.join(scratch, 'browser.sh');
writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });
env.BROWSER = browserScript;
const { results, step } = stepRecorder();
writeFileSync(env.QUENDO_CONFIG, 'timezone: UTC\ncalendars:\n  include: [Work]\n', { mode: 0o600 });

// The core beside the stand-in bridge and sender, as the build places the programs.
const CODE = '2@browser-pairing-code,aGVsbG8gd29ybGQ=,c29tZSBrZXk=';
const bin = path.join(scratch, 'bin');
mkdirSync(bin, { mode: 0o700 });
const core = path.join(bin, 'kavio-core');
try {
  linkSync(CORE, core);
} catch {
  copyFileSync(CORE, core);
  chmodSync(core, 0o700);
}
for (const [name, built, script] of [
  ['tarvel', process.env.KAVIO_FAKE_TARVEL, { qr: [CODE], pairing_wait_ms: 4000, pairing_events: ['success'] }],
  ['pellis', process.env.KAVIO_FAKE_PELLIS, { qr: [CODE], pair_wait_ms: 3000 }],
]) {
  copyFileSync(built, path.join(bin, name));
  chmodSync(path.join(bin, name), 0o700);
  writeFileSync(path.join(bin, `fake-${name}.json`), JSON.stringify(script), { mode: 0o600 });
}
env.KAVIO_WEBUI_DIR = path.join(path.dirname(CORE), 'webui');
// A stand-in for the owner's signal-cli on PATH: its link prints a link
// address, then finishes once the test writes "ok" (fails on anything else).
// It lives outside the profile's folder, as an installed program does (the
// page shows its path, and never the profile's).
const signalBin = mkdtempSync(path.join(os.tmpdir(), 'kavio-signal-bin-'));
const signalCli = path.join(signalBin, 'signal-cli');
const signalAnswer = path.join(signalBin, 'answer');
writeFileSync(signalCli, [
  '#!/bin/sh',
  '[ "$1" = link ] || exit 3',
  "echo 'sgnl://linkdevice?uuid=browser-stand-in&pub_key=AAAA'",
  'i=0',
  `while [ ! -s '${signalAnswer}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done`,
  `[ "$(cat '${signalAnswer}' 2>/dev/null)" = ok ] && { echo 'Associated with: +4915112345678'; exit 0; }`,
  'exit 2',
  '',
].join('\n'), { mode: 0o700 });
env.PATH = `${signalBin}:${env.PATH || process.env.PATH || '/usr/bin:/bin'}`;

const { child, ready, logs } = startServer(env, core);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 700 }));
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
    // This platform's words: the address is missing from the secret store, not a Keychain.
    await page.waitForSelector("form.calendar-read >> text=ics calendar fetch failed: calendar 'Home': no entry in the secret store (service 'quendo-ics')");
    const home = page.locator('li.calendar-feed[data-name="Home"]');
    await home.waitFor();
    assert.match(await home.textContent(), /no address saved for it yet/);
    assert.match(await home.textContent(), /paste its secret address in Set up → Calendars/);
    // The name, what went wrong and the next step do not run together.
    const parts = await home.locator('span').evaluateAll((spans) => spans.map((n) => n.getBoundingClientRect().top));
    assert.ok(parts.length >= 2 && new Set(parts).size === parts.length, `each part on its own line: ${parts}`);
    await shot('setup-calendars');
  });

  await step('each saved calendar has its own address field; a saved address goes to the secret store, never back to the page', async () => {
    const secret = 'https://calendar.example/private-9c1e/home.ics';
    const home = page.locator('form.calendar-secret[data-name="Home"]');
    await home.waitFor();
    assert.equal(await page.locator('form.calendar-secret').count(), 2);
    assert.equal(await home.locator('input').getAttribute('type'), 'password');
    await home.locator('input').fill('http://calendar.example/home.ics');
    await home.locator('text=Save address').click();
    await home.locator('text=secret must be a https:// address').waitFor();
    assert.equal(existsSync(path.join(path.dirname(env.QUENDO_DB), 'keychain.json')), false);
    await home.locator('input').fill(secret);
    await home.locator('text=Save address').click();
    await home.locator('text=Saved in the secret store.').waitFor();
    assert.equal(await home.locator('input').inputValue(), '');
    const items = JSON.parse(readFileSync(path.join(path.dirname(env.QUENDO_DB), 'keychain.json'), 'utf8')).items;
    assert.deepEqual(
      items.filter((i) => i.service === 'quendo-ics').map((i) => [i.account, i.secret]),
      [['Home', secret]],
    );
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /private-9c1e/);
    assert.doesNotMatch(await page.content(), /private-9c1e/);
    await shot('setup-calendar-secret');
  });

  await step('the mail account is checked, refused in the routes\' words, and saved with its password in the secret store', async () => {
    const form = page.locator('form.mail-form');
    await form.waitFor();
    await form.locator('input[name="username"]').fill('owner@example.org');
    await form.locator('input[name="password"]').fill('mail-pw-7f3a');
    await form.locator('text=Test login').click();
    await form.locator('text=host must be 1-200 chars').waitFor();
    // A port nothing listens on: the check answers with its fixed sentence.
    await form.locator('input[name="host"]').fill('127.0.0.1:9');
    await form.locator('text=Test login').click();
    await form.locator('text=Could not reach the mail server').waitFor();
    await form.locator('text=Save mail account').click();
    await form.locator('text=Saved; the password is kept in the secret store.').waitFor();
    assert.equal(await form.locator('input[name="password"]').inputValue(), '');
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    assert.match(file, /host: ['"]?127\.0\.0\.1:9/);
    assert.match(file, /keychain_password: true/);
    assert.doesNotMatch(file, /mail-pw-7f3a/);
    const items = JSON.parse(readFileSync(path.join(path.dirname(env.QUENDO_DB), 'keychain.json'), 'utf8')).items;
    assert.deepEqual(
      items.filter((i) => i.service === 'quendo-mail').map((i) => [i.account, i.secret]),
      [['owner@example.org', 'mail-pw-7f3a']],
    );
    assert.doesNotMatch(await page.content(), /mail-pw-7f3a/);
    await shot('setup-mail');
  });

  await step('linking WhatsApp shows the code drawn as a QR, then says Kavio reads again', async () => {
    const section = page.locator('section.setup-whatsapp');
    await section.locator('.whatsapp-reader >> text=WhatsApp reading is off.').waitFor();
    await section.locator('.whatsapp-reader button[data-action="pair"]').click();
    const qr = section.locator('canvas.whatsapp-qr');
    await qr.waitFor();
    assert.equal(await qr.getAttribute('data-qr'), CODE);
    assert.match(await section.locator('.whatsapp-reader .whatsapp-expires').textContent(), /closes in (1[0-7]\d|180|\d{1,2}) s/);
    await shot('setup-whatsapp-code');
    await section.locator('.whatsapp-reader[data-state="paired"]').waitFor();
    await section.locator('text=Nothing — Kavio is reading WhatsApp again.').waitFor();
    await section.locator('.whatsapp-reader >> text=WhatsApp reading is on.').waitFor();
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /whatsapp:\n\s+enabled: true/);
    assert.doesNotMatch(await page.content(), new RegExp(scratch.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  });

  await step('the sender is enabled, linked and bound to the account it showed', async () => {
    const sender = page.locator('section.setup-whatsapp .whatsapp-sender');
    await sender.locator('button[data-action="enable"]').click();
    await sender.locator('text=WhatsApp sending is enabled.').waitFor();
    await page.locator('section.setup-whatsapp .whatsapp-sender button[data-action="pair"]').click();
    await page.locator('section.setup-whatsapp .whatsapp-sender canvas.whatsapp-qr').waitFor();
    const select = page.locator('section.setup-whatsapp .whatsapp-sender button[data-action="select"]');
    await select.waitFor();
    await select.click();
    await page.locator('section.setup-whatsapp .whatsapp-selected').waitFor();
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /whatsapp_sender:\n\s+enabled: true\n\s+account_id: /);
    await shot('setup-whatsapp-sender');
  });

  await step("the accounts page's WhatsApp row shows the pairing status and the session read", async () => {
    await page.click('nav >> text=Accounts');
    const row = page.locator('section.accounts-whatsapp');
    await row.locator('.account-row-body[data-state="paired"][data-reading="on"]').waitFor();
    assert.equal(new URL(page.url()).search, '?surface=accounts');
    assert.match(await row.locator('.account-reading').textContent(), /^Kavio reads WhatsApp( from .+)?\.$/);
    assert.equal(await row.locator('.next-step').textContent(), 'Nothing — Kavio is reading WhatsApp again.');
    await shot('accounts-whatsapp');
  });

  await step('the accounts page lists every provider in order, with buttons only where a sign-in exists', async () => {
    const rows = page.locator('.account-providers > section');
    await page.locator('section.account-provider[data-provider="signal"]').waitFor();
    const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.provider));
    assert.deepEqual(ids, ['google', 'apple', 'whatsapp', 'notion', 'linear', 'microsoft', 'slack', 'signal']);
    const microsoft = page.locator('section.account-provider[data-provider="microsoft"]');
    assert.equal(await microsoft.getAttribute('data-control'), 'soon');
    assert.equal(await microsoft.locator('.account-detail').textContent(), 'Microsoft sign-in awaits app registration');
    assert.equal(await microsoft.locator('button').count(), 0);
    assert.equal(await page.locator('section.account-provider[data-provider="slack"] .account-detail').textContent(), 'Soon');
    // No sign-in client in this profile: the Google row says what is needed, with no button that can only fail.
    const google = page.locator('section.account-provider[data-provider="google"]');
    assert.equal(await google.getAttribute('data-control'), 'none');
    assert.match(await google.locator('.account-detail').textContent(), /^Google sign-in needs a client ID/);
    assert.equal(await google.locator('button').count(), 0);
    // Signal is read through the owner's signal-cli, which this profile has not named.
    const signal = page.locator('section.account-provider[data-provider="signal"]');
    assert.match(await signal.locator('.account-detail').textContent(), /^Signal is read through your own signal-cli/);
    assert.equal(await signal.locator('button').count(), 0);
    // No button on a fresh profile leads to "not available".
    assert.doesNotMatch(await page.textContent('.account-providers'), /not available/);
    await shot('accounts-providers');
  });

  await step('reading goes off with the owner\'s choice, and linking from the row reads again', async () => {
    const row = page.locator('section.accounts-whatsapp');
    await row.locator('button[data-use="off"]').click();
    await row.locator('.account-row-body[data-reading="off"] >> text=WhatsApp reading is off.').waitFor();
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /whatsapp:\n\s+enabled: false/);
    // The phone let the device go: the store holds no link, so linking again shows a code.
    const store = path.join(path.dirname(env.QUENDO_DB), 'wa-session', 'session.db');
    assert.ok(existsSync(store), `the profile's session store is ${store}`);
    rmSync(store);
    await row.locator('button[data-action="pair"]').click();
    const qr = row.locator('canvas.whatsapp-qr');
    await qr.waitFor();
    assert.equal(await qr.getAttribute('data-qr'), CODE);
    assert.match(await row.locator('.account-expires').textContent(), /closes in (1[0-7]\d|180|\d{1,2}) s/);
    await row.locator('.account-row-body[data-state="paired"][data-reading="on"]').waitFor();
    assert.doesNotMatch(await page.content(), new RegExp(scratch.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  });

  await step('a refused session setting reads as not valid on the row', async () => {
    // The core fails the status read as a whole for a refused session path.
    await page.route(`${base}/api/setup/whatsapp/status`, (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'internal error' }) }),
    );
    await page.reload();
    await page.waitForSelector('section.accounts-whatsapp >> text=The WhatsApp session setting is not valid');
    assert.equal(await page.locator('section.accounts-whatsapp button').count(), 0);
    await page.unroute(`${base}/api/setup/whatsapp/status`);
  });

  await step('a pending row is read again until it settles, and each button sends its own operation', async () => {
    await page.goto(`${base}/?surface=accounts`);
    const real = await (await page.request.get(`${base}/api/accounts`)).json();
    const qr = `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>').toString('base64')}`;
    let reads = 0;
    let phoneWaiting = true;
    const posted = [];
    const rows = () =>
      real.providers.map((r) => {
        if (r.id === 'notion') {
          return reads < 3
            ? { ...r, state: 'pending', detail: 'Finish signing in in your browser' }
            : { ...r, state: 'on', brings: ['Notes'], detail: 'Signed in; choose what Kavio may read in Sources and actions.' };
        }
        if (r.id === 'apple' && phoneWaiting) {
          return { ...r, state: 'pending', detail: 'Scan this in Kavio on your iPhone', qr, link: { label: 'Get the iPhone app', url: 'https://example.org/app' } };
        }
        // A build with a sign-in client whose last sign-in did not finish.
        if (r.id === 'google') return { ...r, control: 'sign_in', state: 'error', detail: 'Sign-in did not finish. Try again' };
        if (r.id === 'microsoft') {
          return { ...r, control: 'sign_in', state: 'on', account: 'owner@example.org', brings: ['Mail', 'Calendar'], detail: 'Signed in', actions_operation: 'enable_actions' };
        }
        return r;
      });
    await page.route(`${base}/api/accounts`, (route) => {
      if (route.request().method() === 'POST') {
        posted.push(route.request().postDataJSON());
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, provider: real.providers[0] }) });
      }
      reads += 1;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ providers: rows() }) });
    });
    await page.reload();
    const apple = page.locator('section.account-provider[data-provider="apple"]');
    await apple.locator('img.account-qr').waitFor();
    assert.equal(await apple.locator('img.account-qr').getAttribute('src'), qr);
    assert.equal(await apple.locator('a.account-link').textContent(), 'Get the iPhone app');
    assert.equal(await apple.locator('a.account-link').getAttribute('href'), 'https://example.org/app');
    assert.equal(await apple.locator('button').count(), 0, 'a waiting phone pairing offers no button');
    // Read again while a row waits, without a reload, until the sign-in is on.
    const notion = page.locator('section.account-provider[data-provider="notion"][data-state="on"]');
    await notion.waitFor();
    assert.ok(reads >= 3, `read ${reads} times`);
    assert.equal(await notion.locator('.account-brings').textContent(), 'Notes');
    phoneWaiting = false;
    await page.locator('section.account-provider[data-provider="apple"][data-state="off"]').waitFor();
    await shot('accounts-settled');

    // Each click posts once and reads the rows again; the next waits for that read.
    const clicked = async (selector) => {
      const before = reads;
      await page.locator(selector).click();
      await until(`the rows read again after ${selector}`, () => reads !== before);
    };
    const google = page.locator('section.account-provider[data-provider="google"]');
    await google.locator('input.account-address').fill('  owner@example.org ');
    await clicked('section.account-provider[data-provider="google"] button[data-operation="retry"]');
    await clicked('section.account-provider[data-provider="notion"] button[data-operation="disconnect"]');
    await clicked('section.account-provider[data-provider="microsoft"] button[data-operation="enable_actions"]');
    assert.deepEqual(posted, [
      { provider: 'google', operation: 'retry', account: 'owner@example.org' },
      { provider: 'notion', operation: 'disconnect' },
      { provider: 'microsoft', operation: 'enable_actions' },
    ]);
    await page.unroute(`${base}/api/accounts`);
  });

  await step('the health board shows every check and counts the problems', async () => {
    await page.goto(`${base}/?surface=setup`);
    await page.waitForSelector('.setup-health li.health-check');
    const board = await (await page.request.get(`${base}/api/setup/status`)).json();
    assert.equal(await page.locator('.setup-health li.health-check').count(), board.checks.length);
    assert.equal(board.problems, board.checks.filter((c) => c.ok === false).length);
    assert.match(await page.locator('.health-summary').textContent(), board.problems ? new RegExp(`^${board.problems} `) : /Every check passed/);
  });

  await step('the app-password button opens the page for the typed address once, in the owner\'s browser', async () => {
    await page.fill('input[name="app-password-address"]', 'Someone@GMail.com');
    await page.click('button[data-link="google_app_passwords"]');
    await page.waitForSelector('.app-password >> text=Opened in your browser.');
    const { links } = await (await page.request.get(`${base}/api/setup/links`)).json();
    await until('the page to be opened', () => existsSync(opened));
    assert.equal(readFileSync(opened, 'utf8'), `${links.google_app_passwords.url}\n`);
    await page.fill('input[name="app-password-address"]', 'me@example.org');
    assert.equal(await page.locator('.app-password button').count(), 0);
  });

  await step('settings saved from the Settings page are in config.yaml; the token goes to the secret store only', async () => {
    await page.goto(`${base}/?surface=settings`);
    const topic = page.locator('input[data-key="ntfy.topic"]');
    await topic.waitFor();
    await topic.fill('kavio-home-7');
    await topic.press('Tab');
    await page.locator('#quiet-notices .field:has(input[data-key="ntfy.topic"]) >> text=Saved.').waitFor();
    const from = page.locator('[data-setting="quiet_hours"] input').first();
    await from.fill('23:00');
    await from.press('Tab');
    await page.locator('[data-setting="quiet_hours"] >> text=Saved.').waitFor();
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    assert.match(file, /topic: ['"]?kavio-home-7/);
    assert.match(file, /quiet_hours:[\s\S]*['"]23:00['"]/);
    const settings = await (await page.request.get(`${base}/api/settings`)).json();
    assert.equal(settings.ntfy_topic, 'kavio-home-7');
    assert.deepEqual(settings.quiet_hours, ['23:00', '06:30']);

    const token = 'wai-token-' + 'z'.repeat(30);
    // The Workers AI fields show once that connection is chosen.
    await page.locator('#model-connection select[data-setting="model.provider"]').selectOption('workers_ai');
    const input = page.locator('input[data-key="workers_ai.token"]');
    assert.equal(await input.getAttribute('type'), 'password');
    await input.fill(token);
    await input.press('Tab');
    await page.locator('#model-connection .field:has(input[data-key="workers_ai.token"]) >> text=Saved.').waitFor();
    assert.equal(await input.inputValue(), '');
    assert.equal(await input.getAttribute('placeholder'), 'on file');
    const items = JSON.parse(readFileSync(path.join(path.dirname(env.QUENDO_DB), 'keychain.json'), 'utf8')).items;
    assert.deepEqual(items.filter((i) => i.service === 'quendo-llm').map((i) => i.secret), [token]);
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /zzzzzzzzzz/);
    assert.doesNotMatch(await page.content(), /zzzzzzzzzz/);
    await shot('settings-keys');
  });

  await step('Signal is linked on Set up by its code; the path and number go to the settings', async () => {
    await page.goto(`${base}/?surface=setup#signal`);
    const section = page.locator('section.setup-signal');
    await section.locator('.signal-link[data-state="off"]').waitFor();
    assert.equal(await section.locator('input.signal-cli-path').inputValue(), signalCli);
    assert.doesNotMatch(await section.textContent(), /config\.yaml|kavio-core /);
    await section.locator('input.signal-number').fill('+49 151 1234 5678');
    await section.locator('button[data-action="link"]').click();
    const qr = section.locator('img.signal-qr');
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^data:image\//);
    await shot('setup-signal-code');
    writeFileSync(signalAnswer, 'ok');
    await section.locator('.signal-link[data-state="linked"]').waitFor({ timeout: 20000 });
    assert.match(await section.locator('.signal-account').textContent(), /\+4915112345678/);
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    assert.match(file, /signal_cli_path: ['"]?[^\n]*kavio-signal-bin-[^\n]*\/signal-cli/);
    assert.match(file, /account: ['"]?\+4915112345678/);
    const rows = (await (await page.request.get(`${base}/api/accounts`)).json()).providers;
    const row = rows.find((r) => r.id === 'signal');
    assert.equal(row.state, 'on');
    assert.doesNotMatch(JSON.stringify(rows.map((r) => r.detail)), /config\.yaml|kavio-core /);
  });

  await step('no script error on the surface', async () => {
    assert.deepEqual(pageErrors, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`setup browser suite could not run: ${e && e.message ? e.message : e}\n${logs.err}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
  rmSync(signalBin, { recursive: true, force: true });
}
process.exit(exitCode);
