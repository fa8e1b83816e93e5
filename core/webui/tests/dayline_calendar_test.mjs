// The day line over a real CalDAV calendar: radicale holds four entries on
// today and tomorrow (in a zone where it is mid-afternoon), `sync calendar` and the worker's
// planning upkeep lay both days, and Today shows each entry as a fixed block
// with its own title at its time; both lists of the page agree, accepting
// tomorrow keeps the entries, and the owner's second CalDAV calendar, chosen in
// Settings as the plan calendar, receives the accepted plan once.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FIXTURE.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

import { FIXTURE, coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';

const OUT = outDir('kavio-dayline-calendar-test');
// A zone where it is now mid-afternoon, whenever the suite runs: the worker
// rests in quiet hours and a day near its midnight has no waking time left.
const ZONE = (() => {
  const hour = new Date().getUTCHours();
  for (let k = -12; k <= 14; k += 1) {
    const local = (hour + k + 24) % 24;
    if (local >= 15 && local < 17) return k === 0 ? 'Etc/UTC' : k > 0 ? `Etc/GMT-${k}` : `Etc/GMT+${-k}`;
  }
  throw new Error('no zone is mid-afternoon');
})();
const PASSWORD = 'fixture-dav-secret';
const { scratch, env } = scratchProfile('kavio-dayline-calendar-', { QUENDO_CALDAV_PW: PASSWORD });
const sql = sqlFor(env);
const core = coreFor(env);
const { results, step } = stepRecorder();

// The owner's civil date and the instant of a wall time on it, in ZONE.
const civil = (t) => new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit' }).format(t);
const offsetMin = (t) => {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: ZONE, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  }).formatToParts(t).map((p) => [p.type, p.value]));
  const wall = Date.UTC(+parts.year, +parts.month - 1, +parts.day, +parts.hour, +parts.minute);
  return Math.round((wall - Math.floor(t.getTime() / 60000) * 60000) / 60000);
};
const at = (date, hhmm) => {
  const guess = new Date(`${date}T${hhmm}:00Z`);
  return new Date(guess.getTime() - offsetMin(guess) * 60000);
};
const icsTime = (t) => t.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
const today = civil(new Date());
const tomorrow = civil(new Date(at(today, '12:00').getTime() + 86400000));
const ENTRIES = [
  { uid: 'drop-off', date: today, from: '08:00', to: '08:20', title: 'School drop-off' },
  { uid: 'meeting', date: today, from: '10:00', to: '11:00', title: 'Budget meeting' },
  { uid: 'dentist', date: tomorrow, from: '09:30', to: '10:15', title: 'Dentist' },
  { uid: 'one-to-one', date: tomorrow, from: '14:00', to: '14:45', title: 'One-to-one with Sam' },
];

// radicale on a free loopback port, its one calendar and four entries on disk.
const dav = path.join(scratch, 'dav');
const family = path.join(dav, 'collections', 'collection-root', 'fixture', 'family');
mkdirSync(family, { recursive: true, mode: 0o700 });
writeFileSync(path.join(family, '.Radicale.props'), JSON.stringify({ tag: 'VCALENDAR', 'D:displayname': 'Family' }));
// A second calendar of the owner's, which Kavio does not read: the plan's.
const planFolder = path.join(dav, 'collections', 'collection-root', 'fixture', 'plan');
mkdirSync(planFolder, { recursive: true, mode: 0o700 });
writeFileSync(path.join(planFolder, '.Radicale.props'), JSON.stringify({ tag: 'VCALENDAR', 'D:displayname': 'Kavio plan' }));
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

// The entries go in as a calendar program puts them: one PUT each.
const put = (name, body) => new Promise((resolve, reject) => {
  const req = https.request({
    host: '127.0.0.1', port, method: 'PUT', path: `/fixture/family/${name}`, ca: readFileSync(ca.ca),
    auth: `fixture:${PASSWORD}`, headers: { 'Content-Type': 'text/calendar; charset=utf-8', 'Content-Length': Buffer.byteLength(body) },
  }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
  req.on('error', reject);
  req.end(body);
});
for (const e of ENTRIES) {
  const body = [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kavio//fixture//EN', 'BEGIN:VEVENT', `UID:${e.uid}@fixture`,
    `DTSTAMP:${icsTime(new Date())}`, `DTSTART:${icsTime(at(e.date, e.from))}`, `DTEND:${icsTime(at(e.date, e.to))}`,
    `SUMMARY:${e.title}`, 'END:VEVENT', 'END:VCALENDAR', '',
  ].join('\r\n');
  assert.equal(await put(`${e.uid}.ics`, body), 201, `${e.title} stored`);
}

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({
  timezone: ZONE,
  calendars: {
    caldav_url: `https://127.0.0.1:${port}/`,
    username: 'fixture',
    app_password_env: 'QUENDO_CALDAV_PW',
    ca_file: ca.ca,
    include: ['Family'],
  },
}), { mode: 0o600 });
core('promise', 'list');   // creates and migrates the database
sql("INSERT INTO source_permissions VALUES ('calendar', 1, 1, 1) ON CONFLICT(source) DO NOTHING");   // the owner's yes in Set up
core('run', 'worker');   // the window is drafted before the calendar is read, as on a first day
const read = core('sync', 'calendar');
assert.equal(sql("SELECT COUNT(*) FROM events WHERE source = 'calendar'").trim(), '4', `the four entries were read: ${read}`);
core('run', 'worker');
core('sync', 'calendar');   // a second read of the same calendar changes no plan
core('run', 'worker');

const hhmm = (e) => `${e.from}–${e.to}`;
let context;
let exitCode = 1;
const { child, ready } = startServer(env);
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1100, height: 1200 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  const lane = (key) => page.locator(`.day-column[data-day="${key}"] .day-block`).evaluateAll((nodes) => nodes.map((n) => ({
    time: n.querySelector('.day-block-time').textContent,
    title: n.querySelector('.day-block-title').textContent,
    kind: n.dataset.kind,
    status: n.dataset.status,
  })));
  const overlapsEntry = (b, e) => {
    const [bs, be] = b.time.split('–');
    return bs < e.to && e.from < be;
  };

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');
  await page.click('nav >> text=Today');
  await page.waitForSelector('.day-column[data-day="tomorrow"] .day-block');

  await step('each entry stands on its day line with its title and time, and nothing unassigned overlaps it', async () => {
    for (const [key, date] of [['today', today], ['tomorrow', tomorrow]]) {
      const blocks = await lane(key);
      for (const e of ENTRIES.filter((x) => x.date === date)) {
        const own = blocks.filter((b) => b.title === e.title);
        assert.deepEqual(own.map((b) => [b.time, b.kind]), [[hhmm(e), 'anchor']], `${e.title} on ${key}`);
        const others = blocks.filter((b) => b.title !== e.title && overlapsEntry(b, e));
        assert.deepEqual(others, [], `nothing else at ${e.title}'s time on ${key}`);
      }
    }
    await shot('dayline-calendar');
  });

  await step("the plan list below agrees with today's lane", async () => {
    await page.waitForSelector('.agenda-blocks .agenda-block');
    const listed = await page.locator('.agenda-blocks .agenda-block:not(.is-retired)').evaluateAll((nodes) => nodes.map((n) => ({
      id: n.dataset.block, title: n.querySelector('.item-title').textContent,
    })));
    const shown = await page.locator('.day-column[data-day="today"] .day-block').evaluateAll((nodes) => nodes.map((n) => ({
      id: n.dataset.block, title: n.querySelector('.day-block-title').textContent,
    })));
    assert.deepEqual(listed, shown);
    const retired = await page.locator('.agenda-blocks .agenda-block.is-retired').count();
    assert.equal(retired, 0, 'no calendar entry was retired from the plan');
    const entries = await page.locator('.agenda-roles .agenda-role .item-title').allTextContents();
    assert.deepEqual(entries, ENTRIES.filter((e) => e.date === today).map((e) => e.title), "today's entries are listed");
  });

  await step('a day with a draft never says it has none', async () => {
    const state = await page.locator('.day-column[data-day="tomorrow"]').getAttribute('data-state');
    if (state === 'draft') {
      const text = await page.locator('.day-page').innerText();
      assert.ok(!text.includes('Tomorrow has no draft waiting yet.'), 'no "no draft" beside a draft');
    }
  });

  await step("accepting tomorrow keeps its entries as they stand", async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/day/accept'));
    await page.click('.day-column[data-day="tomorrow"] [data-action="day-accept"]');
    assert.equal((await answered).status(), 200);
    await page.waitForSelector('.day-column[data-day="tomorrow"][data-state="accepted"]');
    const rows = sql("SELECT b.title || ' ' || b.kind || ' ' || b.status FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
      + "WHERE a.local_date = ?1 AND a.status = 'accepted' AND b.kind = 'anchor' ORDER BY b.start_at", tomorrow);
    assert.deepEqual(rows.trim().split('\n'), ['Dentist anchor planned', 'One-to-one with Sam anchor planned']);
    const blocks = await lane('tomorrow');
    for (const e of ENTRIES.filter((x) => x.date === tomorrow))
      assert.deepEqual(blocks.filter((b) => b.title === e.title).map((b) => b.time), [hhmm(e)]);
    const unassigned = blocks.filter((b) => ENTRIES.some((e) => e.date === tomorrow && overlapsEntry(b, e) && b.title !== e.title));
    assert.deepEqual(unassigned, []);
    await shot('dayline-calendar-accepted');
  });

  await step('the CalDAV calendar chosen in Settings holds the accepted plan, written once', async () => {
    await page.goto(`${base}/?surface=settings`);
    const pick = page.locator('#plan-calendar select');
    await pick.waitFor();
    const offered = await pick.locator('option').evaluateAll((nodes) => nodes.map((n) => [n.textContent, n.disabled]));
    assert.ok(offered.some(([name, off]) => name === 'Kavio plan' && !off), `the plan calendar is offered: ${JSON.stringify(offered)}`);
    assert.ok(offered.some(([name, off]) => name.startsWith('Family') && off), 'the calendar Kavio reads is not');
    await pick.selectOption({ label: 'Kavio plan' });
    await until('the choice saved', () => /kavio_calendar["']?: *["']?Kavio plan/.test(readFileSync(env.QUENDO_CONFIG, 'utf8')));
    await page.waitForSelector('#plan-calendar .flash:not(:empty)');
    await shot('settings-caldav-plan-calendar');
    // The owner lets Kavio keep its own plan entries without asking each time.
    for (const scope of ['calendar.create', 'calendar.update', 'calendar.cancel'])
      sql("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?1, 'auto', '2026-01-01T00:00:00Z')", scope);
    // A pass writes at most its budget (40 by default); passes follow until one finds nothing to do.
    const writes = [];
    for (let pass = 0; pass < 6 && writes[writes.length - 1] !== 0; pass += 1) {
      const said = core('run', 'plan-calendar');
      const wrote = /plan-calendar: ok, 0 owner edit\(s\), (\d+) write\(s\)/.exec(said);
      assert.ok(wrote, `the pass ran: ${said}`);
      writes.push(Number(wrote[1]));
    }
    assert.equal(writes[writes.length - 1], 0, `the passes settle: ${writes.join(', ')}`);
    assert.ok(writes.every((n) => n <= 40), `no pass beyond its budget: ${writes.join(', ')}`);
    // radicale keeps one file per entry beside its own dot-files.
    const stored = () => readdirSync(planFolder, { withFileTypes: true }).filter((f) => f.isFile() && !f.name.startsWith('.'))
      .map((f) => readFileSync(path.join(planFolder, f.name), 'utf8'));
    const entries = stored();
    assert.ok(entries.length > 0, 'the accepted day reached the calendar');
    assert.equal(entries.length, writes.reduce((a, b) => a + b, 0), 'each entry written once');
    for (const e of entries) assert.match(e, /UID:kavio-plan-/);
    const titles = entries.map((e) => /SUMMARY:(.*)/.exec(e)[1].trim()).sort();
    const kept = sql("SELECT summary FROM plan_calendar_events WHERE status = 'live' AND origin = 'kavio' AND calendar_id = 'Kavio plan' ORDER BY summary");
    assert.deepEqual(titles, kept.trim().split('\n').map((t) => t.trim()).sort(), 'radicale holds what the mirror recorded');
    for (const e of ENTRIES) assert.ok(!titles.includes(e.title), `${e.title} stays the owner's own entry, not copied`);
    assert.match(core('run', 'plan-calendar'), /plan-calendar: ok, 0 owner edit\(s\), 0 write\(s\)/, 'another pass writes nothing');
    assert.equal(stored().length, entries.length);
  });

  await step('no page error or refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`day line calendar suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  radicale.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
