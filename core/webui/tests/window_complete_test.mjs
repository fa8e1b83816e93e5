// The whole window in a real browser, on one fresh profile:
//  - every entry of the core's static table answers 200 with its type, and
//    each file is what its type says (an ES module that parses, a font with
//    its signature, an SVG document, a stylesheet that is not empty), every
//    script and stylesheet is named by the page or another file of the
//    table, and no file of ours names one outside it;
//  - the first use: `/` shows the guide and its animation, the time zone is
//    confirmed, "Try the demo" shows a fictional week apart from the owner's
//    profile under a band that says so, and "Leave the demo" returns to the
//    owner's profile row for row as it was, with the demo's folder gone;
//  - settings saved through the page land in config.yaml and the secret
//    store, and a secret typed into the page leaves no trace in it;
//  - the accounts page pairs a fake phone from the QR code it shows;
//  - every surface of the navigation and the redirect table, and /canvas,
//    at 900×620 light and dark: no console error, no outside request, no
//    alias.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_NODE.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createDecipheriv, createCipheriv, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  openBrowser,
  outDir,
  privacyScan,
  scratchProfile,
  sqlFor,
  startServer,
  stepRecorder,
  stopServer,
  until,
} from './browser_harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const NODE = process.env.KAVIO_NODE || process.execPath;
const OUT = outDir('kavio-window-complete-test');
const { scratch, profile, env } = scratchProfile('kavio-window-complete-', (p) => ({
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(p, 'keychain.json'),
}));
const sql = sqlFor(env);
const { results, step } = stepRecorder();

// The phone helper only has to be present for the core to offer pairing.
const helper = path.join(scratch, 'companion-helper');
writeFileSync(helper, '#!/bin/sh\nexit 0\n', { mode: 0o700 });
writeFileSync(
  env.QUENDO_CONFIG,
  `companion:\n  container: iCloud.app.kavio.desktop\n  helper_path: ${helper}\n`,
  { mode: 0o600 },
);

// The preview program's own files, which it serves itself.
const PREVIEW_OWN = new Set(['/canvas/preview.js', '/canvas/preview.css']);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
};

// The static table as the core holds it: its fixed paths, `/` and
// `/canvas`, and the 72 welcome frames.
function staticTable() {
  const source = readFileSync(path.join(HERE, '..', '..', 'webserver', 'static_files.cpp'), 'utf8');
  const block = source.slice(source.indexOf('FILE_PATHS[]'), source.indexOf('};', source.indexOf('FILE_PATHS[]')));
  const paths = [...block.matchAll(/"(\/[^"]+)"/g)].map((m) => m[1]);
  for (let scene = 0; scene <= 2; scene += 1)
    for (let frame = 0; frame <= 23; frame += 1) paths.push(`/welcome/sharpie-${scene}-${String(frame).padStart(2, '0')}.svg`);
  return ['/', '/canvas', ...paths];
}

const extOf = (p) => (p === '/' || p === '/canvas' ? '.html' : path.extname(p));

function fontSigned(bytes, ext) {
  const head = bytes.subarray(0, 4);
  if (ext === '.woff2') return head.toString('latin1') === 'wOF2';
  return head.equals(Buffer.from([0, 1, 0, 0])) || ['OTTO', 'true'].includes(head.toString('latin1'));
}

const { child, ready, logs } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 620 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    // The refusals this suite provokes on purpose (an impossible quiet
    // hour) are answered 409 and 400.
    if (m.type() === 'error' && !/status of (409|400)\b/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  const frames = [];
  page.on('response', (r) => {
    if (/\/welcome\/sharpie-\d-\d\d\.svg$/.test(new URL(r.url()).pathname)) frames.push(r.status());
  });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('every static entry answers 200 with its type and is the file its type says', async () => {
    const table = staticTable();
    assert.equal(table.length, 184, 'the table has 184 entries');
    const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const files = new Map();
    const faults = [];
    const check = path.join(scratch, 'check');
    mkdirSync(check, { mode: 0o700 });
    for (const p of table) {
      const r = await fetch(`${base}${p}`, { headers: { Cookie: cookie } });
      const bytes = Buffer.from(await r.arrayBuffer());
      if (r.status !== 200) {
        faults.push(`${p}: ${r.status}`);
        continue;
      }
      const ext = extOf(p);
      if (r.headers.get('content-type') !== TYPES[ext]) faults.push(`${p}: ${r.headers.get('content-type')}`);
      files.set(p, bytes);
      if (ext === '.js') {
        const file = path.join(check, `${p.replace(/[^a-z0-9]+/gi, '_')}.mjs`);
        writeFileSync(file, bytes);
        try {
          execFileSync(NODE, ['--check', file], { stdio: 'pipe' });
        } catch (err) {
          faults.push(`${p}: not an ES module (${String(err.stderr).split('\n').slice(0, 5).join(' ')})`);
        }
      } else if (ext === '.woff2' || ext === '.ttf') {
        if (!fontSigned(bytes, ext)) faults.push(`${p}: no font signature`);
      } else if (ext === '.css' || ext === '.txt' || ext === '.html') {
        if (!bytes.toString('utf8').trim()) faults.push(`${p}: empty`);
      }
    }
    const svgs = [...files].filter(([p]) => p.endsWith('.svg')).map(([p, b]) => [p, b.toString('utf8')]);
    assert.equal(svgs.length, 72, 'the 72 welcome frames');
    const badSvg = await page.evaluate((list) => list.filter(([, text]) => {
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
      return doc.getElementsByTagName('parsererror').length || doc.documentElement.localName !== 'svg';
    }).map(([p]) => p), svgs);
    for (const p of badSvg) faults.push(`${p}: not an SVG document`);

    // Every script and stylesheet is named by the page or another file; our
    // own files name nothing outside the table.
    const served = new Set(table);
    const own = [...files].filter(([p]) => !p.startsWith('/vendor/') && /\.(html|js|css)$|^\/(canvas)?$/.test(p));
    const texts = own.map(([p, b]) => [p, b.toString('utf8')]);
    for (const p of files.keys()) {
      if (!/\.(js|css)$/.test(p) || PREVIEW_OWN.has(p)) continue;
      const named = texts.some(([q, text]) => q !== p && (text.includes(`'${p}'`) || text.includes(`"${p}"`)));
      if (!named) faults.push(`${p}: named by no page or file`);
    }
    for (const [p, text] of texts) {
      for (const m of text.matchAll(/['"(](\/[a-z0-9_./-]+\.(?:js|css|svg|woff2|ttf|txt|html))['")]/gi)) {
        if (!served.has(m[1])) faults.push(`${p} names ${m[1]}, which is not in the table`);
      }
    }
    assert.deepEqual(faults, []);
  });

  await step('on a fresh profile / shows the first-use guide and its animation', async () => {
    assert.equal((await (await page.request.get(`${base}/api/onboarding/status`)).json()).first_run, true);
    await page.goto(`${base}/`);
    await page.waitForSelector('.first-use-welcome .welcome-sharpie');
    await page.waitForSelector('.setup-guide-step[data-step="0"]');
    await until('a welcome frame answered', () => frames.includes(200));
    assert.ok(frames.every((s) => s === 200), `frames answered ${frames.join(', ')}`);
    // Each frame is a picture, the first one a page shows as much as the last:
    // ink on 3% of its sheet or more (one short stroke is a tenth of that).
    const inked = await page.evaluate(async () => {
      const share = async (src) => {
        const img = new Image(240, 160);
        img.src = src;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = 240;
        c.height = 160;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, 240, 160);
        const px = g.getImageData(0, 0, 240, 160).data;
        let ink = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ink += 1;
        return ink / (240 * 160);
      };
      return [await share('/welcome/sharpie-0-00.svg'), await share('/welcome/sharpie-1-00.svg'), await share('/welcome/sharpie-2-23.svg')];
    });
    for (const share of inked) assert.ok(share >= 0.03, `a welcome frame is nearly empty: ${inked.join(', ')}`);
    const zones = await (await page.request.get(`${base}/api/onboarding/timezone`)).json();
    const first = await page.locator('select[data-onboarding="timezone"] option').first().getAttribute('value');
    assert.equal(first, zones.system, 'the detected zone comes first');
    await shot('first-use-start');
  });

  await step('confirming Europe/Berlin writes the zone and the two onboarding markers', async () => {
    await page.selectOption('select[data-onboarding="timezone"]', 'Europe/Berlin');
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.waitForSelector('.setup-guide-step[data-step="1"]');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /^timezone: Europe\/Berlin$/m);
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'onboarding.tz_confirmed'"), '1');
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'onboarding.first_use_started'"), '1');
  });

  await step('"Try the demo" shows a fictional week apart; "Leave the demo" returns to the owner\'s profile as it was', async () => {
    const demoDir = path.join(profile, 'demo-profile');
    const demoSql = sqlFor({ ...env, QUENDO_DB: path.join(demoDir, 'quendo.db') });
    const OWNER_TABLES = ['messages', 'events', 'promises', 'chat_turns', 'entities', 'relationship_profiles', 'agendas',
      'agenda_blocks', 'owner_facts', 'person_profile'];
    const ownerRows = () => Object.fromEntries([
      ...OWNER_TABLES.map((t) => [t, sql(`SELECT * FROM ${t} ORDER BY rowid`)]),
      ['sys_kv', sql("SELECT key || '=' || value FROM sys_kv WHERE key LIKE 'onboarding.%' OR key LIKE 'demo.%' OR key LIKE 'assistant.%' ORDER BY key")],
    ]);
    const before = ownerRows();
    await page.getByRole('button', { name: 'Try the demo' }).click();
    await page.locator('.demo-band:not([hidden])').waitFor();
    assert.match(await page.locator('.demo-band').innerText(), /You are looking at the demo: a fictional week, kept apart from your own profile\./);
    assert.equal(sql('SELECT count(*) FROM messages'), '0', 'the owner\'s profile holds no demo message');
    assert.equal(demoSql('SELECT count(*) FROM messages'), '40');
    assert.equal(demoSql("SELECT count(*) FROM messages WHERE ts > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"), '0', 'no demo message is dated ahead');
    assert.equal(demoSql("SELECT count(*) FROM chat_turns WHERE created_at > strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"), '0', 'no demo Talk turn is dated ahead');
    await shot('demo-shown');
    // The demo's messages make a measured series: it is drawn as a chart.
    await page.goto(`${base}/?surface=state`);
    await page.locator('.demo-band:not([hidden])').waitFor();
    const { series } = await (await page.request.get(`${base}/api/states/series`)).json();
    const drawn = series.filter((x) => (x.points || []).length);
    assert.ok(drawn.length > 0, 'the demo gives at least one series with readings');
    await page.waitForSelector(`.state-series[data-key="${drawn[0].key}"] .series-chart canvas`);
    // The guide's words in the demo name no source, for none is connected.
    const scan = await (await page.request.get(`${base}/api/first-scan`)).json();
    assert.deepEqual(scan.sources, []);
    assert.doesNotMatch(scan.introduction, /your (calendar|mail|WhatsApp|Signal)/);
    await page.getByRole('button', { name: 'Leave the demo' }).click();
    await page.waitForSelector('.setup-guide-step[data-step="1"]');
    assert.equal(await page.locator('.demo-band:not([hidden])').count(), 0);
    assert.equal(existsSync(demoDir), false, 'the demo\'s folder is gone');
    assert.deepEqual(ownerRows(), before, 'the owner\'s profile row for row as before the demo');
    assert.equal(sql("SELECT count(*) FROM entities WHERE safe_facts LIKE 'fictional demo%'"), '0', 'no demo name in the vault');
    assert.equal((await (await page.request.get(`${base}/api/onboarding/status`)).json()).demo, false);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForSelector('.setup-guide-step[data-step="2"] .first-help');
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await page.waitForSelector('.first-use-welcome', { state: 'detached' });
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'onboarding.welcome_v2'"), '{"step":2,"hidden":true,"completed":true}');
    await page.reload();
    await page.waitForSelector('.welcome-title[data-source="core"]');
    assert.equal(await page.locator('.setup-guide').count(), 0, 'a finished guide stays away');
  });

  await step('settings saved through the window land in config.yaml and the secret store', async () => {
    await page.goto(`${base}/?surface=settings`);
    const quiet = page.locator('[data-setting="quiet_hours"] input');
    await quiet.first().waitFor();
    assert.equal(await quiet.count(), 2);
    await quiet.nth(0).fill('21:30');
    await quiet.nth(0).press('Tab');
    await until('the first quiet hour saved', () => /21:30/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));
    await quiet.nth(1).fill('07:15');
    await quiet.nth(1).press('Tab');
    await until('the second quiet hour saved', () => /07:15/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));
    const file = readFileSync(env.QUENDO_CONFIG, 'utf8');
    const block = file.match(/quiet_hours:(\s*\[[^\]]*\]|(\n\s*- .*)+)/);
    assert.ok(block, file);
    assert.deepEqual([...block[1].matchAll(/['"](\d\d:\d\d)['"]/g)].map((m) => m[1]), ['21:30', '07:15'], 'two quoted texts');
    assert.deepEqual((await (await page.request.get(`${base}/api/settings`)).json()).quiet_hours, ['21:30', '07:15']);

    const spontaneous = page.locator('input[data-setting="interventions.spontaneous"]');
    assert.equal(await spontaneous.isChecked(), false);
    await spontaneous.check();
    await until('the spontaneous switch saved', () =>
      /interventions:\n(\s+.*\n)*?\s+spontaneous: true/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));

    const secret = `wai-${randomBytes(12).toString('hex')}`;
    // The Workers AI fields show once that connection is chosen.
    await page.locator('#model-connection select[data-setting="model.provider"]').selectOption('workers_ai');
    const field = page.locator('input[data-setting="workers_ai.token"]');
    assert.equal(await field.getAttribute('type'), 'password');
    await field.fill(secret);
    await field.press('Tab');
    await until('the token in the secret store', () => {
      const items = JSON.parse(readFileSync(path.join(profile, 'keychain.json'), 'utf8')).items;
      return items.some((i) => i.service === 'quendo-llm' && i.secret === secret);
    });
    await page.locator('#model-connection .field:has(input[data-setting="workers_ai.token"]) >> text=Saved.').waitFor();
    assert.equal(await field.inputValue(), '');
    assert.equal(await field.getAttribute('placeholder'), 'on file');
    const trace = await page.evaluate(() => {
      const parts = [document.documentElement.outerHTML, document.body.innerText];
      for (const f of document.querySelectorAll('input, textarea, select')) parts.push(f.value);
      return parts.join('\n');
    });
    assert.equal(trace.includes(secret), false, 'the token shows nowhere in the page');
    assert.equal(readFileSync(env.QUENDO_CONFIG, 'utf8').includes(secret), false);
    await shot('settings-saved');
  });

  await step('a refused setting shows the core\'s words beside it and the value as the file holds it', async () => {
    const quiet = page.locator('[data-setting="quiet_hours"] input').first();
    await quiet.fill('25:99');
    await quiet.press('Tab');
    const row = page.locator('[data-setting="quiet_hours"]');
    await row.locator('.notice, [role="alert"]').first().waitFor();
    assert.equal(await quiet.inputValue(), '21:30');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /21:30/);
  });

  await step('every key of the settings view has exactly one control for the key it writes', async () => {
    // A calendar with defaults, so its controls are drawn too.
    const seeded = await page.request.post(`${base}/api/settings`, {
      data: { key: 'calendars.defaults.Family', value: { subject: 'owner' } },
    });
    assert.equal(seeded.status(), 200);
    await page.goto(`${base}/?surface=settings`);
    await page.waitForSelector('[data-setting="calendars.defaults.Family"]');
    await page.waitForFunction(() => !document.querySelector('#surface .state-loading'));
    const view = await (await page.request.get(`${base}/api/settings`)).json();
    const one = (...keys) => () => keys;
    const each = (list, key) => () => (list() || []).map(key);
    const calendarKeys = (name) => [`calendars.defaults.${name}`, `calendars.google.names.${name}`];
    // GET key -> the settings keys its controls write (one control each).
    const TABLE = {
      settings: () => Object.keys(view.settings),
      standing_duties: each(() => view.standing_duties, (d) => `standing_duties.${d.id}`),
      companion_app_url: one('companion.app_url'),
      companion_pair_page_url: one('companion.pair_page_url'),
      handled_mail: each(() => view.handled_mail, () => 'standing_duties.restore_message'),
      quiet_sources: each(() => view.quiet_sources, () => 'standing_duties.source'),
      duty_history: one('standing_duties.local_mail_triage'),
      // A typed connection's fields write on Save, not as settings keys;
      // the Workers AI fields show for that connection only.
      model_options: () => (view.model_setup.providers[view.model_provider] ? [] : ['model.name']),
      model_provider: one('model.provider'),
      model_providers: one('model.provider'),
      work_generation: one('work_generation.provider'),
      inference: one('inference.mode', 'inference.private_text_consent'),
      judgement: one('judgement.provider'),
      model_setup: () => [],
      workers_ai: () => (view.model_provider === 'workers_ai' ? ['workers_ai.account_id', 'workers_ai.token'] : []),
      kavio_calendar: one('calendars.kavio_calendar'),
      processing: one('processing.lookback_hours'),
      calendar_write: one('calendars.kavio_calendar'),
      quiet_hours: one('quiet_hours'),
      delivery_channel: one('ntfy.topic'),
      voice_enabled: one('voice.enabled'),
      ambient_listening: one('voice.ambient_listening'),
      ntfy_topic: one('ntfy.topic'),
      presence_enabled: one('presence.enabled'),
      spontaneous: one('interventions.spontaneous'),
      surface_questions: one('presence.surface_learning_questions'),
      calendar_without_asking: one('actions.calendar_without_asking'),
      sources_without_asking: one('actions.sources_without_asking'),
      source_scopes: () => Object.keys(view.source_scopes).map((scope) => `actions.source_scope.${scope}`),
      writing_policy: one('language_policy.custom_phrases'),
      calendars: () => view.calendars.flatMap(calendarKeys),
      calendar_defaults: () => Object.keys(view.calendar_defaults).flatMap(calendarKeys),
      calendar_google_names: () => Object.keys(view.calendar_google_names).flatMap(calendarKeys),
      browsers: one('browser.browsers'),
      device_collection: one('device.collect'),
    };
    assert.deepEqual(Object.keys(view), Object.keys(TABLE), 'the table names the view\'s 35 keys in order');
    assert.equal(Object.keys(view).length, 35);
    assert.deepEqual(Object.keys(view.settings), ['window.theme', 'window.auto_speak', 'window.tts_voice', 'model.name']);
    const counts = await page.evaluate(() => {
      const out = {};
      for (const c of document.querySelectorAll('#surface [data-setting]')) out[c.dataset.setting] = (out[c.dataset.setting] || 0) + 1;
      return out;
    });
    const faults = [];
    for (const [key, written] of Object.entries(TABLE)) {
      const wanted = written();
      const times = {};
      for (const w of wanted) times[w] = (times[w] || 0) + 1;
      // A list key (restorable mail, quiet sources) has one control per row.
      for (const [w, n] of Object.entries(times)) {
        const rows = ['handled_mail', 'quiet_sources'].includes(key) ? n : 1;
        if ((counts[w] || 0) !== rows) faults.push(`${key} -> ${w}: ${counts[w] || 0} controls`);
      }
    }
    assert.deepEqual(faults, []);
    assert.ok(counts['calendars.defaults.Family'] === 1 && counts['standing_duties.local_mail_triage'] === 1);

    // The calendar's two defaults are one setting: changing the claim keeps the subject.
    const family = page.locator('[data-setting="calendars.defaults.Family"]');
    assert.equal(await family.locator('select').first().inputValue(), 'owner');
    await family.locator('select').nth(1).selectOption('do');
    await family.locator('text=Saved.').waitFor();
    await until('the calendar defaults in config.yaml', () =>
      /Family:\n\s+subject: owner\n\s+claim: do/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));
    const google = page.locator('input[data-setting="calendars.google.names.Family"]');
    await google.fill('family@group.calendar.example');
    await google.press('Tab');
    await until('the Google calendar name in config.yaml', () =>
      /names:\n\s+Family: family@group\.calendar\.example/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));

    // The mail triage switch, one of the duty switches, saves on change.
    const triage = page.locator('input[data-setting="standing_duties.local_mail_triage"]');
    const was = await triage.isChecked();
    await triage.setChecked(!was);
    await page.locator('#standing-duties .flash').waitFor();
    const duties = (await (await page.request.get(`${base}/api/settings`)).json()).standing_duties;
    assert.equal(duties.find((d) => d.id === 'local_mail_triage').enabled, !was);
    await shot('settings-every-key');
  });

  await step('the accounts page pairs a fake phone from the QR code it shows', async () => {
    await page.goto(`${base}/?surface=accounts`);
    const rows = page.locator('section.account-row[data-provider]');
    await until('the eight account rows', async () => (await rows.count()) === 8);
    const apple = page.locator('section.account-provider[data-provider="apple"]');
    await apple.locator('button[data-operation="pair"]').click();
    const qr = apple.locator('img.account-qr');
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^data:image\/svg\+xml;base64,/, 'drawn from the route\'s data');
    assert.equal(await apple.locator('.account-state').textContent(), 'Waiting for you');
    const png = path.join(scratch, 'qr.png');
    await qr.screenshot({ path: png });
    const link = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim();
    assert.match(link, /^kavio:\/\/pair\?data=/);
    const offer = JSON.parse(Buffer.from(link.slice('kavio://pair?data='.length), 'base64url').toString('utf8'));
    assert.equal(offer.version, 1);

    // The phone's side: the pair message sealed with the offer's key.
    const key = Buffer.from(offer.key, 'base64');
    const envelope = { version: 1, pair_id: offer.pair_id, id: 'phone-1', revision: 1, direction: 'up' };
    const aad = Buffer.from(`kavio:1:${envelope.pair_id}:${envelope.id}:${envelope.revision}:${envelope.direction}`);
    const nonce = randomBytes(12);
    const cipher = createCipheriv(`aes-${key.length * 8}-gcm`, key, nonce);
    cipher.setAAD(aad);
    const plain = JSON.stringify({ kind: 'pair', token: offer.token, device_name: 'Test phone' });
    const sealed = Buffer.concat([cipher.update(plain, 'utf8'), cipher.final(), cipher.getAuthTag()]);
    envelope.ciphertext = Buffer.concat([nonce, sealed]).toString('base64');
    // A check of our own sealing: it opens again with the same key.
    const opener = createDecipheriv(`aes-${key.length * 8}-gcm`, key, nonce);
    opener.setAAD(aad);
    opener.setAuthTag(sealed.subarray(sealed.length - 16));
    assert.equal(Buffer.concat([opener.update(sealed.subarray(0, sealed.length - 16)), opener.final()]).toString('utf8'), plain);

    const answer = await page.evaluate(async (body) => {
      const r = await fetch('/api/companion/inbound', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return { status: r.status, body: await r.json() };
    }, JSON.stringify(envelope));
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    assert.equal(answer.body.paired, true);
    await apple.locator('.account-state[data-state="on"]').waitFor();
    assert.equal(await apple.locator('.account-state').textContent(), 'Connected');
    assert.equal(await apple.locator('.account-name').textContent(), 'Test phone');
    assert.equal(sql('SELECT state FROM companion_pairs WHERE id = ?1', offer.pair_id), 'paired');
    await shot('accounts-paired');
  });

  await step('sessions, interview and state are surfaces of this window', async () => {
    for (const name of ['sessions', 'interview', 'state']) {
      await page.goto(`${base}/?surface=${name}`);
      await page.waitForSelector('#surface h1');
      await page.waitForFunction(() => !document.querySelector('.state-loading'));
      const text = await page.locator('#surface').innerText();
      assert.doesNotMatch(text, /not part of this version of the window/i, name);
    }
    await page.waitForSelector('.state-series-groups, .state-series-box .state-empty');
    await page.waitForSelector('.corpus-control');
  });

  await step('/canvas opens the living canvas with its tools', async () => {
    await page.goto(`${base}/canvas`);
    await page.waitForSelector('.living-canvas .canvas-tools');
    await page.waitForSelector('.canvas-tool[data-tool="mind"] .tool-body[data-ready="true"]');
    for (const tool of ['state', 'sessions', 'interview', 'settings', 'setup', 'intray', 'review', 'inside']) {
      await page.click(`.canvas-library button[data-tool="${tool}"]`);
      await page.waitForSelector(`.canvas-tool[data-tool="${tool}"] .tool-body[data-ready="true"]`);
      assert.equal(await page.locator(`.canvas-library button[data-tool="${tool}"]`).getAttribute('aria-pressed'), 'true');
    }
    assert.match(page.url(), /#tool=inside$/);
  });

  await step('every surface and /canvas, light and dark: no console error, no outside request, no alias', async () => {
    const nav = await page.evaluate(() =>
      [...document.querySelectorAll('nav.surfaces a[data-surface]')].map((a) => a.getAttribute('href')));
    const redirects = ['/field', '/context', '/dayline', '/workspace', '/settings', '/inside', '/mind', '/sessions', '/interview', '/state', '/review', '/intray'];
    const surfaces = [...new Set([...nav, ...redirects, '/canvas', '/?surface=welcome', '/?surface=canvas'])].map((p) => ({
      name: `crawl-${p.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '') || 'start'}`,
      path: p,
    }));
    const found = await privacyScan(page, { base, surfaces, realValues: () => [], out: OUT });
    assert.deepEqual(found, []);
  });

  await step('no page error or console error on the way', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`window suite could not run: ${e && e.message ? e.message : e}\n${logs.err}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
