// A newcomer's first hour in one run, in order, on one fresh profile: the
// sign-in link and the start page, Talk with no model set up, settings,
// names, goals, a spool file with two refused lines while model work rests,
// Set up's calendar field and Inside's links. The window's serve runs under
// strace the whole hour: nothing may connect beyond this machine. Each step
// leaves a numbered screenshot in KAVIO_WEBUI_TEST_OUT, which the build
// points at Testing/artefacts/newcomer-hour in the build folder.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  connectTrace,
  coreFor,
  outsideConnects,
  stopTraced,
  numberedShots,
  openBrowser,
  outDir,
  scratchProfile,
  sqlFor,
  startServer,
  stepRecorder,
  until,
} from './browser_harness.mjs';

const OUT = outDir('kavio-newcomer-hour');
const { scratch, profile, env } = scratchProfile('kavio-hour-', (dir) => ({
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(dir, 'keychain.json'),
}));
// A fresh profile: no model and no managed service address from outside.
delete env.KAVIO_CLOUD_BASE_URL;
const sql = sqlFor(env);
const core = coreFor(env);
const NO_MODEL = 'No model is set up yet, so Kavio cannot write a reply. Choose one in Settings \u2192 Model.';
// doctor's row, which Start and Settings repeat word for word.
const NO_MODEL_ROW = 'No model is set up yet \u2014 Settings \u2192 Model connection';

// Quiet hours from an hour ago to two hours ahead (UTC), so that model work
// rests for the whole run with one known end.
const hhmm = (minutes) => {
  const m = ((minutes % 1440) + 1440) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
};
const nowMinutes = new Date().getUTCHours() * 60 + new Date().getUTCMinutes();
const quiet = [hhmm(nowMinutes - 60), hhmm(nowMinutes + 120)];
const RESTING = `model work rests until ${quiet[1]} (quiet hours)`;
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC', quiet_hours: quiet }), { mode: 0o600 });
// `doctor` exits 1 while any check is at fault, as on a fresh profile.
const doctor = () => {
  try {
    return core('doctor');
  } catch (err) {
    if (err.status === 1 && err.stdout) return err.stdout;
    throw err;
  }
};
const { results, step } = stepRecorder();

// What the first read of the messages met: two names Kavio does not know.
core('goal', 'list');   // creates and migrates the database
sql(
  "INSERT INTO quarantine(surface_form, guessed_kind, context_snippet, seen_count, resolved) VALUES (?1, 'PERSON', ?2, 3, 0)",
  'Marisol Vance',
  'had lunch with Marisol Vance on Friday',
);
sql(
  "INSERT INTO quarantine(surface_form, guessed_kind, context_snippet, seen_count, resolved) VALUES (?1, 'LOCATION', ?2, 1, 0)",
  'Port Ellery',
  'the ferry to Port Ellery',
);

const TRACE = path.join(scratch, 'serve-connect.trace');
const { child, ready, logs } = startServer(env, 'strace', connectTrace(TRACE));

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1000, height: 700 }));
  const problems = [];
  let watching = true;
  page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
  page.on('response', (r) => {
    if (watching && r.status() >= 400 && new URL(r.url()).pathname.startsWith('/api/')) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = numberedShots(page, OUT);

  await step('start: an old address explains the sign-in, the current link is in window-link and opens the start page', async () => {
    watching = false;
    const response = await page.goto(`${base}/`);
    watching = true;
    assert.equal(response.status(), 401);
    assert.match(await page.textContent('body'), /the current one is in the file window-link/);
    const link = path.join(profile, 'window-link');
    assert.equal(readFileSync(link, 'utf8').trim(), `${base}/auth?token=${token}`);
    assert.equal(statSync(link).mode & 0o777, 0o600);
    await shot('sign-in');
    await page.goto(`${base}/auth?token=${token}`);
    await page.waitForSelector('#status[data-ready="true"]');
    const report = await page.evaluate(async () => (await fetch('/api/capabilities')).json());
    assert.match(await page.textContent('#status'), new RegExp(`Health\\s*${report.attention_count} needs? attention`));
    // The strip's count links to the list it counts.
    assert.equal(await page.getAttribute('#status [data-field="health"] a', 'href'), '/?surface=inside#capabilities');
    // No model is set up on a fresh profile: Start names none and says where to set one, as doctor does.
    await page.locator('[data-field="brain"][data-answering]').waitFor();
    assert.equal(await page.textContent('[data-field="brain"]'), NO_MODEL_ROW);
    assert.ok(doctor().includes(`\u274c Cloud brain: ${NO_MODEL_ROW}\n`));
    await shot('start');
  });

  await step('the status strip says that model work rests, why and until when', async () => {
    const models = page.locator('#status [data-field="models"]');
    await until('the strip to name the rest', async () => (await models.textContent()) === RESTING);
    assert.equal((await page.evaluate(async () => (await fetch('/api/model-activity')).json())).resting, RESTING);
    await page.locator('#status').screenshot({ path: path.join(OUT, 'status-strip-resting.png') });
    await shot('status-resting', { fullPage: false });
  });

  await step('talk without a model: one fixed line names Settings \u2192 Model, and nothing is looked up or sent', async () => {
    const cliTrace = path.join(scratch, 'chat-connect.trace');
    const said = execFileSync('strace', [...connectTrace(cliTrace), 'chat', '--ask', 'hello'], { env, encoding: 'utf8' });
    assert.equal(said, `${NO_MODEL}\n`);
    assert.deepEqual(outsideConnects(cliTrace), []);
    await page.click('nav >> text=Talk');
    await page.fill('#chat-input', 'hello');
    await page.keyboard.press('Enter');
    await page.locator('.talk-turns > li.turn:last-child', { hasText: NO_MODEL }).waitFor();
    assert.deepEqual(outsideConnects(TRACE), []);
    assert.ok(existsSync(TRACE), 'serve runs under the tracer');
    assert.ok(doctor().includes(`\u274c Cloud brain: ${NO_MODEL_ROW}\n`));
    await shot('talk-no-model');
  });

  await step('settings: the lookback hours are saved to the configuration and the own-servers card says where servers are seen', async () => {
    await page.click('nav >> text=Settings');
    const hours = page.locator('#processing-window input[type="number"]');
    await hours.waitFor();
    await hours.fill('48');
    await hours.press('Tab');
    await page.waitForSelector('#processing-window >> text=last 48 hours');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /lookback_hours: 48/);
    assert.match(await page.locator('#connections .connection-where').textContent(), /kavio-core connections list/);
    // The model card names no model either, in doctor's words.
    await until('the model card to say no model is set up', async () =>
      (await page.locator('#model-connection [data-field="inference-facts"]').textContent()).startsWith(`${NO_MODEL_ROW}.`));
    await shot('settings');
  });

  await step('names: a name Kavio met is told apart, the other is let go', async () => {
    await page.goto(`${base}/?surface=mind#names`);
    const known = page.locator('li[data-name]', { hasText: 'Marisol Vance' });
    await known.locator('input').fill('my sister');
    await known.locator('button', { hasText: 'I know them' }).click();
    await page.waitForSelector('#names .flash >> text=Kavio keeps Marisol Vance private from now on.');
    await page.locator('li[data-name]', { hasText: 'Port Ellery' }).locator('button', { hasText: 'know them' }).last().click();
    await page.waitForSelector('#names >> text=No unknown names are waiting.');
    assert.equal(sql("SELECT role FROM entities WHERE real_value = 'Marisol Vance'"), 'my sister');
    assert.equal(sql('SELECT COUNT(*) FROM quarantine WHERE resolved = 0'), '0');
    await shot('names');
  });

  await step('goals: goals added from the command line read in the window as `goal list` shows them, confirmed and rejected', async () => {
    const none = page.locator('#surface p.state-empty', { hasText: 'Kavio holds no goals yet.' });
    assert.equal(await none.locator('code').textContent(), 'kavio-core goal add');
    core('goal', 'add', 'Walk every morning', '--domain', 'health');
    core('goal', 'add', 'Read 20 books', '--domain', 'learning');
    core('goal', 'done', '2');
    await page.reload();
    const walk = page.locator('li[data-goal="goal:1"]');
    const books = page.locator('li[data-goal="goal:2"]');
    await walk.locator('button', { hasText: 'Confirm' }).click();
    await walk.locator('.badge >> text=confirmed by you').waitFor();
    await books.locator('button', { hasText: 'Reject' }).click();
    await books.locator('.badge >> text=rejected by you').waitFor();
    assert.equal(await books.locator('button').filter({ hasText: /Confirm|Reject/ }).count(), 0);
    const listed = core('goal', 'list');
    assert.match(listed, /^#1 \[active\] Walk every morning /m);
    assert.match(listed, /^#2 \[done\] Read 20 books /m);
    assert.equal(await walk.getAttribute('data-status'), 'active');
    assert.equal(await books.getAttribute('data-status'), 'done');
    assert.match(await books.locator('.item-meta').textContent(), /^done · /);
    await shot('goals');
  });

  await step('a spool file with two refused lines: the good lines are stored, the refused ones kept and counted where the owner looks', async () => {
    const folder = path.join(profile, 'spool', 'whatsapp');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const line = (id, ts) =>
      JSON.stringify({ source: 'whatsapp', source_record_id: id, sender_raw: '+44 7700 900 123', sender_name: 'Dana', ts, body: `message ${id}` });
    writeFileSync(
      path.join(folder, 'first.ndjson'),
      [
        line('w1', '2026-12-15T20:00:00Z'),
        line('w2', '2026-12-15T20:00:00+01:00'),
        line('w3', '2026-12-15T20:05:00+00:00'),
        line('w4', '2026-12-15 20:00:00'),
      ].join('\n') + '\n',
      { mode: 0o600 },
    );
    // The owner's turn in Talk has let go of the model by now; the lane rests.
    sql("DELETE FROM sys_kv WHERE key IN ('foreground.until', 'foreground.holder')");
    const ran = core('run', 'messages');
    assert.ok(ran.includes(`messages: ${RESTING}\n`), ran);
    assert.equal(sql("SELECT group_concat(source_record_id, ',') FROM (SELECT source_record_id FROM messages ORDER BY source_record_id)"), 'w1,w3');
    const kept = path.join(folder, 'rejected', 'first.ndjson.lines');
    assert.equal(statSync(kept).mode & 0o777, 0o600);
    const refused = readFileSync(kept, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(refused.map((r) => r.number), [2, 4]);
    for (const r of refused) assert.match(r.reason, /^[a-z_]+$/);
    assert.ok(existsSync(path.join(folder, 'done', 'first.ndjson')));

    const report = doctor();
    assert.match(report, /2 refused line\(s\) in the last day, kept in .*whatsapp\/rejected/);
    assert.ok(report.includes(`Model work: ${RESTING}\n`), report);
    assert.match(report, new RegExp(`Window: open ${base.replace(/[.]/g, '\\.')}`));

    await page.goto(`${base}/?surface=inside`);
    const row = page.locator('.capabilities li[data-capability="whatsapp"]');
    await row.waitFor();
    const words = await row.textContent();
    assert.match(words, /2 refused line\(s\) in the last day, kept in whatsapp\/rejected\/ of the spool folder/);
    // The run stored two messages: it worked, and part of what it read was refused.
    assert.doesNotMatch(words, /attempt failed|never worked|gone quiet/);
    assert.match(words, /Messages are arriving from this WhatsApp account\./);
    assert.match(words, /last worked less than an hour ago, with part of it failing/);
    assert.equal(await row.getAttribute('data-state'), 'degraded');
    // Words of this platform only: no Mac, Keychain, FileVault or launchd here.
    assert.doesNotMatch(await page.innerText('#surface'), /\bMac\b|Keychain|FileVault|launchd|security add-generic-password/);
    await row.scrollIntoViewIfNeeded();
    await shot('spool-refused-lines');

    // Stored messages wait while model work rests: Review says so and why;
    // neither page claims that reading is missing from this build.
    await page.click('nav >> text=Review');
    await page.locator('#surface .state-empty', { hasText: `Nothing is waiting for your review. Model work rests until ${quiet[1]} (quiet hours).` }).waitFor();
    await shot('review-resting');
    await page.click('nav >> text=Mind');
    await page.waitForSelector('#graph-title');
    await page.waitForFunction(() => !document.querySelector('.state-loading'));
    assert.doesNotMatch(await page.innerText('#surface'), /not in this build/);
    await page.click('nav >> text=Settings');
    await page.locator('#mail-section [data-field="source-state"] p', { hasText: /^No mail account is set up yet\.$/ }).waitFor();
    await page
      .locator('#wa-section [data-field="source-state"] p', { hasText: /^WhatsApp reading is (on|off)\..* WhatsApp sending is off\.$/ })
      .waitFor();
    await page.locator('#wa-section').scrollIntoViewIfNeeded();
    await shot('settings-sources');
    assert.doesNotMatch(await page.innerText('#surface'), /not in this build/);
  });

  await step("Set up: each calendar name has its own address field, and a saved address goes to the secret store only", async () => {
    await page.click('nav >> text=Set up');
    await page.fill('form.calendars-form textarea', 'Home');
    // The custody field comes filled with the default name, which is not among his: refused, and said why.
    watching = false;
    await page.click('text=Save calendars');
    await page.waitForSelector('form.calendars-form >> text=custody must be one of names, or empty');
    watching = true;
    await page.fill('form.calendars-form input[name="custody"]', '');
    await page.click('text=Save calendars');
    await page.waitForSelector('form.calendars-form >> text=Saved.');
    // A first read before the address is there names what is missing, in this platform's words.
    await page.click('text=Read calendars now');
    const read = page.locator('form.calendar-read .form-status[data-state="error"]');
    await read.waitFor();
    assert.match(await read.textContent(), /calendar 'Home': no entry in the secret store/);
    assert.doesNotMatch(await page.textContent('#surface'), /Keychain|this Mac|security add-generic-password/);
    const home = page.locator('form.calendar-secret[data-name="Home"]');
    await home.waitFor();
    const secret = 'https://calendar.example/private-4f2a/home.ics';
    await home.locator('input').fill(secret);
    await home.locator('text=Save address').click();
    await home.locator('text=Saved in the secret store.').waitFor();
    const items = JSON.parse(readFileSync(env.KAVIO_KEYCHAIN_FILE, 'utf8')).items;
    assert.deepEqual(items.filter((i) => i.service === 'quendo-ics').map((i) => [i.account, i.secret]), [['Home', secret]]);
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /private-4f2a/);
    assert.doesNotMatch(await page.content(), /private-4f2a/);
    await shot('setup-calendar');
  });

  await step("Inside's links: every next-step link lands on its section, which says what this build has", async () => {
    await page.goto(`${base}/?surface=inside`);
    await page.waitForSelector('.capabilities li.capability');
    const links = await page.locator('.capability-next a').evaluateAll((as) =>
      [...new Map(as.map((a) => [a.getAttribute('href'), a.textContent.trim()])).entries()],
    );
    assert.ok(links.length >= 3, `Inside offers next steps: ${JSON.stringify(links)}`);
    for (const [href, label] of links) {
      await page.goto(`${base}/?surface=inside`);
      const link = page.locator(`.capability-next a[href="${href}"]`).first();
      await link.click();
      const hash = new URL(href, base).hash;
      if (!hash) {
        await page.waitForSelector('#surface h1');
        continue;
      }
      const section = page.locator(`section${hash}`);
      await section.waitFor();
      assert.notEqual((await section.textContent()).trim(), '', label);
      await until(`${label} scrolled into view`, () =>
        section.evaluate((n) => {
          const r = n.getBoundingClientRect();
          return r.top >= 0 && r.top < window.innerHeight;
        }),
      );
      await shot(`inside-link-${hash.slice(1)}`, { fullPage: false });
    }
  });

  await step('no page error or refused request on the way', async () => {
    assert.deepEqual(problems, [], `the server said:\n${logs.err}`);
  });

  await step('nothing in the whole hour connected beyond this machine', async () => {
    assert.deepEqual(outsideConnects(TRACE), []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`newcomer hour could not run: ${e && e.message ? e.message : e}\n${logs.err}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopTraced(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
