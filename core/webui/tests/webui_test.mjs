// The window in a real browser: `kavio-core serve` on a scratch profile,
// Debian's Chromium driven headless through playwright-core.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  CHROMIUM,
  CORE,
  coreFor,
  fixtureFor,
  openBrowser,
  outDir,
  privacyScan,
  scratchProfile,
  sqlFor,
  startServer as serve,
  startSmtpSink,
  stepRecorder,
  until,
} from './browser_harness.mjs';
import { talkLoopSteps, talkSteps } from './talk_steps.mjs';
import { talkCardSteps } from './talk_cards_steps.mjs';
import { windowSurfaceSteps } from './window_surfaces_steps.mjs';

const OUT = outDir('kavio-webui-test');
const { scratch, profile, env } = scratchProfile('kavio-webui-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();
const core = coreFor(env);

function startServer() {
  return serve(env);
}

// ---- the scratch profile ----
core('goal', 'add', 'Walk every morning', '--domain', 'health');
core('goal', 'add', 'Learn Portuguese', '--domain', 'learning');
core('goal', 'add', 'Read 20 books', '--domain', 'learning');
core('goal', 'done', '3');
// A kept promise and a retired memory: the window shows them as the command line does.
core('promise', 'add', 'send the form', '--to', 'Dana', '--due', '2026-12-17');
core('promise', 'done', '1');
core('memory', 'remember', 'coffee', 'takes it black');
core('memory', 'retire', '1');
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

sql("INSERT INTO person_profile(key, value, confidence) VALUES ('home.city', ?1, 0.6)", 'Leeds');

// A contact with a same-person suggestion, and a tidy proposal between two
// equal people: the owner decides both on the mind page.
sql(
  "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, conversation_kind)" +
    " VALUES ('mail', 'webui-maria', 'webui-thread', 'maria@home.example', 'Maria', '2026-01-01T10:00:00Z', 'unknown')",
);
sql(
  "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)" +
    " VALUES ('contact', 'contact:webui:maria', 'a sender at home.example', ?1, 0.7, '[]', 0, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
  JSON.stringify({ source: 'mail', tier0: { sender_raw: 'maria@home.example' } }),
);
sql(
  "INSERT INTO identity_links(source_a, sender_raw_a, source_b, sender_raw_b, display_name_norm, confidence, evidence, reason_codes, created_at, updated_at)" +
    " VALUES ('mail', 'maria@home.example', 'whatsapp', '4915100001@s.whatsapp.net', 'maria', 0.5, '[]', '[\"shared_display_name\"]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
);
for (const [key, day] of [['person:webui:twin1', '01'], ['person:webui:twin2', '02']])
  sql(
    "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)" +
      ` VALUES ('person', ?1, 'Tidy Twin', '{}', 0.7, '[]', 0, 'active', '2026-01-${day}T00:00:00Z', '2026-01-${day}T00:00:00Z')`,
    key,
  );
sql(
  "INSERT INTO graph_tidy_proposals(created_at, kind, keep_id, drop_id, reason, confidence, status)" +
    " SELECT '2026-01-03T00:00:00Z', 'merge', a.id, b.id, 'same_name_person', 0.5, 'proposed' FROM graph_nodes a, graph_nodes b" +
    " WHERE a.node_key = 'person:webui:twin1' AND b.node_key = 'person:webui:twin2'",
);

// The in-tray: a question stored in alias form that gates an ask case, and
// a case that waits for evidence of what happened.
core('vault', 'add', 'Jo Marsh', '--kind', 'person', '--role', 'contact');
const joAlias = sql("SELECT alias FROM entities WHERE real_value = 'Jo Marsh'");
sql(
  "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, operation, state, result)" +
    " VALUES (1, '2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z', 901, '2026-01-01T09:00:00Z', 'owner_input', ?1, 'ask', 'waiting_owner', '{\"inbox_question_id\": 1}')",
  `Ask whether ${joAlias} comes`,
);
sql(
  "INSERT INTO inbox_questions (id, created_at, question, question_key, gate_kind, gate_id, choices, default_reading, stage)" +
    " VALUES (1, '2026-01-01T09:00:00Z', ?1, ?2, 'responsibility', 1, '[\"Yes\", \"No\"]', 'Plan without them', 'open')",
  `Is ${joAlias} coming on Friday?`,
  `is ${joAlias.toLowerCase()} coming on friday?`,
);
sql(
  "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, rationale, operation, state)" +
    " VALUES (2, '2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z', 902, '2026-01-01T09:00:00Z', 'owner_input', 'Did the plumber come?', 'The leak was due today', 'investigate', 'waiting_evidence')",
);

// A stand-in for the owner's ntfy server: records each publish.
const publishes = [];
const ntfy = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    publishes.push({ method: req.method, url: req.url, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"id": "m1"}');
  });
});
await new Promise((resolve) => ntfy.listen(0, '127.0.0.1', resolve));

// The day's plan: a zone where it is about midday now, so today has room
// after now whenever the suite runs, and two calendar entries of today
// already judged (no model is asked).
const MIDDAY_OFFSET = 12 - new Date().getUTCHours();   // -11 to 12 hours
const MIDDAY_ZONE = MIDDAY_OFFSET === 0 ? 'Etc/UTC' : `Etc/GMT${MIDDAY_OFFSET > 0 ? '-' : '+'}${Math.abs(MIDDAY_OFFSET)}`;
function todayAt(hour, minute = 0) {
  const local = new Date(Date.now() + MIDDAY_OFFSET * 3600e3);
  const wall = Date.UTC(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate(), hour, minute);
  return new Date(wall - MIDDAY_OFFSET * 3600e3).toISOString().replace(/\.\d{3}Z$/, 'Z');
}
for (const [id, start, end, summary, role, subject] of [
  [501, todayAt(14), todayAt(15), 'Dentist', 'attend', 'owner'],
  [502, todayAt(16), todayAt(17), 'Bins out', 'notice', 'household'],
]) {
  sql(
    "INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?1, ?2, ?3, 'calendar', 'appointment', json_object('source_record_id', ?4, 'summary', ?5, 'calendar', 'Home', 'all_day', json('false')))",
    id, start, end, `uid-${id}`, summary,
  );
  sql(
    "INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, brain) VALUES (?1, ?2, ?3, 'Judged before.', 0.9, ?4, 'local')",
    `event:${id}`, role, subject, todayAt(6),
  );
}

// The owner's mail server for sent replies: the sink over TLS, trusted
// through its own test CA.
const fixture = fixtureFor(env);
const sink = await startSmtpSink(path.join(scratch, 'smtp'));
env.KAVIO_TEST_WINDOW_SMTP_PW = 'sink-password';
const SMTP = {
  host: '127.0.0.1',
  port: sink.port,
  username: 'sink-user',
  password_env: 'KAVIO_TEST_WINDOW_SMTP_PW',
  from_addr: 'owner@example.org',
  ca_file: sink.ca,
};

writeFileSync(
  env.QUENDO_CONFIG,
  JSON.stringify({
    timezone: MIDDAY_ZONE,
    ntfy: { url: `http://127.0.0.1:${ntfy.address().port}`, topic: 'kavio-webui-test' },
    actions: { smtp: SMTP },
  }),
  { mode: 0o600 },
);

const server = startServer();
let context;
let exitCode = 1;
try {
  const { base, token } = await server.ready;
  const cookie = `kavio_session=${token}`;

  let page;
  try {
    ({ context, page } = await openBrowser(scratch, { width: 900, height: 620 }));
  } catch (err) {
    console.error(`Chromium could not start (${CHROMIUM}); the browser suite cannot run.\n${err.message}`);
    throw err;
  }

  const requests = [];
  const consoleErrors = [];
  let watching = false;
  // Loads refused while not watching: the browser's own "Failed to load
  // resource" line for such a load can arrive after watching is back on (on
  // busy cores it did), and is not an error. A load refused while watching is
  // still caught by its response below.
  const refusedUnwatched = new Set();
  context.on('request', (r) => requests.push(r.url()));
  page.on('console', (m) => {
    if (!watching || m.type() !== 'error') return;
    if (m.text().startsWith('Failed to load resource') && refusedUnwatched.has(m.location().url)) return;
    consoleErrors.push(`${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() < 400) return;
    if (watching) consoleErrors.push(`${r.status()} for ${r.url()}`);
    else refusedUnwatched.add(r.url());
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await step('a page opened without the cookie explains the sign-in', async () => {
    const response = await page.goto(`${base}/`);
    assert.equal(response.status(), 401);
    assert.match(await page.textContent('body'), /Open the link kavio-core serve printed/);
    assert.match(await page.textContent('body'), /the current one is in the file window-link/);
    assert.match(response.headers()['content-security-policy'], /script-src 'self'/);
    // Its style block runs under the policy (the browser's own body margin is 8px).
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).marginTop), '0px');
    await shot('sign-in');
  });

  watching = true;
  await step('the sign-in link lands on the main page with the status strip filled', async () => {
    await page.goto(`${base}/auth?token=${token}`);
    await page.waitForSelector('#status[data-ready="true"]');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(new URL(page.url()).search, '', 'the token left the address bar');
    const product = await (await fetch(`${base}/api/product`)).json();
    const strip = await page.textContent('#status');
    assert.ok(strip.includes(product.core_version), `strip shows the version: ${strip}`);
    assert.match(strip, /API\s*\d+/);
    // The strip's health is the capability report's count, not the database's word.
    const report = await page.evaluate(async () => (await fetch('/api/capabilities')).json());
    const n = report.attention_count;
    assert.ok(n > 0, 'a scratch profile has capabilities at fault');
    assert.match(strip, new RegExp(`Health\\s*${n} needs? attention`));
    // The count links to the very list it counts.
    assert.equal(await page.getAttribute('#status [data-field="health"] a', 'href'), '/?surface=inside#capabilities');
    // A core that has just started says its model work rests, and until when.
    assert.match(strip, /no model call running|model work rests until \d\d:\d\d \((just started|quiet hours)\)/);
    await page.waitForSelector('[data-field="core-version"]');
    await page.waitForSelector('.welcome >> text=2 names wait for you to say who they are.');
    assert.equal(await page.isDisabled('#chat-input'), false, 'the start page holds Talk');
    await shot('start');
  });

  await step('the strip names the database only when it is at fault', async () => {
    assert.doesNotMatch(await page.textContent('#status'), /database/i);
    await page.route(`${base}/api/health`, (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, db: 'unavailable', voice: null }) }),
    );
    try {
      await page.reload();
      await page.waitForSelector('#status [data-field="health"] >> text=database unavailable');
    } finally {
      await page.unroute(`${base}/api/health`);
    }
    await page.reload();
    await page.waitForSelector('#status[data-ready="true"]');
    assert.doesNotMatch(await page.textContent('#status'), /database/i);
  });

  await step('controls are reachable by keyboard', async () => {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Kavio');
  });

  await step('the mind surface lists the goals and a rejection reaches the database', async () => {
    await page.click('nav >> text=Mind');
    await page.waitForSelector('li[data-goal] >> text=Walk every morning');
    assert.equal(new URL(page.url()).search, '?surface=mind');
    await page.waitForSelector('#graph-title');
    // A kept promise reads as `promise list` calls it; a retired memory has left the current
    // claims, since the projection before the window opened gave its node the row's status.
    assert.equal(await page.textContent('li[data-node]:has-text("send the form") .record-state'), ' · kept');
    assert.equal(await page.locator('li[data-node]:has-text("takes it black")').count(), 0);
    assert.equal(sql("SELECT status FROM graph_nodes WHERE node_key = 'claim:memory:1'").trim(), 'superseded');
    assert.equal(await page.locator('li[data-node]:has-text("owner") .record-state').count(), 0);
    await shot('mind');
  });

  await step('a relationship opens its trail, and the owner corrects it and edits its roles', async () => {
    const owner = Number(sql("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'"));
    assert.ok(owner > 0);
    const msg = Number(sql(
      "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, conversation_kind) " +
      "VALUES ('whatsapp', 'rel-1', 'r@s.whatsapp.net', 'r@s.whatsapp.net', 'Rosa', '2026-01-01T10:00:00Z', ?1, 'direct'); " +
      'SELECT last_insert_rowid();', 'See you at the market on Sunday'));
    const profileId = Number(sql(
      "INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, summary, confidence, evidence, " +
      "user_confirmed, conversation_scope, created_at, updated_at) VALUES ('whatsapp', 'r@s.whatsapp.net', 'friend', " +
      "'A friend from the market', 0.825, ?1, 0, 'direct', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z'); " +
      'SELECT last_insert_rowid();', JSON.stringify([`messages:${msg}`])));
    const rosa = Number(sql(
      "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, " +
      "updated_at) VALUES ('person', 'person:test:rosa', 'Rosa', '{}', 0.7, '[]', 0, 'active', '2026-01-02T00:00:00Z', " +
      "'2026-01-02T00:00:00Z'); SELECT last_insert_rowid();"));
    const edge = Number(sql(
      "INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, " +
      "updated_at) VALUES (?1, ?2, 'knows', '{\"relationship\":\"friend\"}', 0.825, ?3, 0, 'active', " +
      "'2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z'); SELECT last_insert_rowid();",
      owner, rosa, JSON.stringify([`relationship_profiles:${profileId}`])));
    await page.reload();
    const row = page.locator(`li[data-relationship="${edge}"]`);
    await row.waitFor();
    await row.locator('button[aria-label="Show the evidence for Rosa"]').click();
    await row.locator('.excerpts >> text=See you at the market on Sunday').waitFor();
    assert.match(await row.locator('.transformation').textContent(), /reviewed 1 message record\./);
    assert.match(await row.locator('.transformation').textContent(), /at 82% confidence\./);
    await shot('mind-relationship-trail');

    // Correct: the kind, an owner role and the edge change together.
    await row.locator('select[aria-label="Correct relationship kind"]').selectOption('service');
    await row.locator('button', { hasText: /^Correct$/ }).click();
    await row.locator('.roles li >> text=service contact').waitFor();
    assert.equal(sql('SELECT relationship_kind || user_confirmed FROM relationship_profiles WHERE id = ?1', profileId), 'service1');

    // Add a role with two purposes, then remove both roles: the edge is superseded.
    await row.locator('input[aria-label="Role label"]').fill('market neighbour');
    await row.locator('select[aria-label="Role"]').selectOption('neighbour');
    await row.locator('.role-purposes input[value="relationship_tending"]').check();
    await row.locator('button', { hasText: 'Add role' }).click();
    await row.locator('.roles li >> text=market neighbour').waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM relationship_roles WHERE profile_id = ?1 AND status = 'active'", profileId), '2');
    const active = () => Number(sql("SELECT COUNT(*) FROM relationship_roles WHERE profile_id = ?1 AND status = 'active'", profileId));
    for (let left = 2; left > 0; left -= 1) {
      // The list is drawn again after each change: wait for it to show what is held.
      await until(`${left} roles shown`, async () => (await row.locator('.roles li').count()) === left);
      await row.locator('.roles button', { hasText: 'Remove role' }).first().click();
      await until('a role is removed', () => active() === left - 1);
    }
    await row.locator('text=No role is held for this person.').waitFor();
    await until('the edge is superseded', () => sql('SELECT status FROM graph_edges WHERE id = ?1', edge) === 'superseded');
    await shot('mind-relationship-roles-removed');
  });

  await step('each goal reads as `goal list` shows it, a rejected one included, with no verdict left that does nothing', async () => {
    // "#<id> [<status>] <title> (<domain>) — ..."
    const listed = () =>
      core('goal', 'list').trim().split('\n').map((line) => {
        const m = line.match(/^#(\d+) \[([^\]]+)\] (.*) \(/);
        assert.ok(m, line);
        return { id: m[1], status: m[2], title: m[3] };
      });
    const agree = async () => {
      for (const g of listed()) {
        const row = page.locator(`li[data-goal="goal:${g.id}"]`);
        assert.equal(await row.getAttribute('data-status'), g.status, g.title);
        assert.match(await row.locator('.item-meta').textContent(), new RegExp(`^${g.status} · `), g.title);
      }
    };
    await agree();
    const books = page.locator('li[data-goal="goal:3"]');
    assert.match(await books.textContent(), /Read 20 books/);
    await page.click('button[aria-label="Reject the goal Read 20 books"]');
    await books.locator('.badge >> text=rejected by you').waitFor();
    const nodeId = Number(sql("SELECT id FROM graph_nodes WHERE type = 'goal' AND node_key = 'goal:3'"));
    assert.equal(sql('SELECT status FROM graph_nodes WHERE id = ?1', nodeId), 'rejected');
    // Still listed, as the command line lists it, and nothing left to reject or confirm.
    assert.ok(listed().some((g) => g.id === '3' && g.status === 'done'));
    await agree();
    assert.equal(await books.locator('button', { hasText: 'Reject' }).count(), 0);
    assert.equal(await books.locator('button', { hasText: 'Confirm' }).count(), 0);
    await page.reload();
    await books.locator('.badge >> text=rejected by you').waitFor();
    await shot('mind-goal-rejected');
  });

  await step('the mind surface lists the recent graph reads, the goal list\'s among them', async () => {
    core('goal', 'list');
    const receipt = JSON.parse(sql("SELECT json_object('id', id, 'count', result_count) FROM graph_lookups WHERE query_id = 'knowledge.goals' ORDER BY id DESC LIMIT 1"));
    await page.reload();
    const row = page.locator(`li[data-lookup="${receipt.id}"]`);
    await row.waitFor();
    // The read and its reader by their labels, the code kept for machines only.
    assert.equal(await row.locator('.lookup-query').textContent(), 'Your goals');
    assert.equal(await row.locator('.lookup-query').getAttribute('data-query'), 'knowledge.goals');
    assert.equal(await row.locator('.lookup-consumer').textContent(), ' · for your knowledge pages');
    assert.match(await row.locator('.lookup-at').textContent(), /^[A-Z][a-z]{2} \d{1,2} [A-Z][a-z]{2}, \d{2}:\d{2}$/);
    const count = receipt.count;
    assert.ok(count >= 1);
    assert.equal(await row.locator('.lookup-count').textContent(), count === 1 ? ' · 1 fact' : ` · ${count} facts`);
    // Anchors read by their labels, as text.
    assert.match(await row.locator('.lookup-anchors').textContent(), /^ · from .*Walk every morning/);
    assert.equal(await row.locator('.lookup-anchors b, .lookup-anchors script').count(), 0);
    await shot('mind-graph-reads');
  });

  await step('a goal corrected in the window keeps the new words', async () => {
    const row = page.locator('li[data-goal]', { hasText: 'Walk every morning' });
    await row.locator('button', { hasText: 'Correct' }).click();
    const field = page.locator('form.correction input');
    await field.fill('Walk every morning before work');
    await field.press('Enter');
    await page.waitForSelector('li[data-goal] >> text=Walk every morning before work');
    assert.equal(sql("SELECT title FROM goals WHERE id = 1"), 'Walk every morning before work');
  });

  await step('a goal confirmed in the window reads as confirmed and offers no second Confirm', async () => {
    const row = page.locator('li[data-goal="goal:2"]');
    assert.match(await row.textContent(), /Learn Portuguese/);
    assert.doesNotMatch(await row.textContent(), /confirmed by you/);
    await row.locator('button', { hasText: 'Confirm' }).click();
    await row.locator('.badge >> text=confirmed by you').waitFor();
    assert.equal(await row.locator('button', { hasText: 'Confirm' }).count(), 0);
    assert.equal(sql("SELECT user_confirmed FROM graph_nodes WHERE type = 'goal' AND node_key = 'goal:2'"), '1');
    await page.reload();
    await row.locator('.badge >> text=confirmed by you').waitFor();
  });

  await step('a belief confirmed in the window is confirmed in the database', async () => {
    const row = page.locator('li[data-belief="home.city"]');
    await row.waitFor();
    assert.match(await row.textContent(), /home · city/);
    assert.match(await row.textContent(), /Leeds/);
    await row.locator('button', { hasText: 'Confirm' }).click();
    await page.waitForSelector('li[data-belief="home.city"] >> text=confirmed by you');
    await until('the keyboard to stay in the section', () =>
      page.evaluate(() => document.activeElement && document.activeElement.id === 'beliefs-title'),
    );
    assert.equal(sql("SELECT user_confirmed FROM person_profile WHERE key = 'home.city'"), '1');
  });

  await step('the explorer finds, inspects and corrects a node, and the map lists what the graph holds', async () => {
    await page.fill('#graph-search', 'PORTUGUESE');
    await page.click('#explore form[role=search] button[type=submit]');
    const hit = page.locator('#explore li[data-brief]', { hasText: 'Learn Portuguese' });
    await hit.waitFor();
    await hit.locator('button', { hasText: 'Inspect' }).click();
    const view = page.locator('#explore .node-view');
    await view.locator('h3 >> text=Learn Portuguese').waitFor();
    assert.equal(await view.getAttribute('data-status'), 'active');
    await view.locator('.node-correction input').fill('Learn Portuguese this year');
    await view.locator('.node-correction button[type=submit]').click();
    await page.locator('#explore .node-view h3 >> text=Learn Portuguese this year').waitFor();
    assert.equal(sql('SELECT title FROM goals WHERE id = 2'), 'Learn Portuguese this year');
    // The goals above follow the correction.
    await page.locator('li[data-goal="goal:2"] >> text=Learn Portuguese this year').waitFor();
    // A blank search asks for words instead of listing everything.
    await page.fill('#graph-search', '   ');
    await page.click('#explore form[role=search] button[type=submit]');
    await page.locator('#explore >> text=Type a name or a few words.').waitFor();
    // The map: kinds with their counts, one kind's nodes, the layers from the owner.
    const goals = page.locator('#graph-map li[data-map-type="goal"] button');
    await goals.waitFor();
    const count = Number(sql("SELECT COUNT(*) FROM graph_nodes WHERE type = 'goal' AND status = 'active'"));
    assert.equal(await goals.textContent(), `goal (${count})`);
    await goals.click();
    await page.locator('#graph-map li[data-brief]', { hasText: 'Walk every morning' }).waitFor();
    await page.locator('#graph-map button', { hasText: 'Depth from you' }).click();
    await page.locator('#graph-map li[data-layer="0"]').waitFor();
    await shot('mind-explorer');
  });

  await step('a same-person suggestion on a contact is rejected for good, and a tidy suggestion is accepted', async () => {
    await page.locator('#graph-map button', { hasText: 'All kinds' }).click();
    await page.locator('#graph-map li[data-map-type="contact"] button').click();
    const contactId = sql("SELECT id FROM graph_nodes WHERE node_key = 'contact:webui:maria'");
    await page.locator(`#graph-map li[data-brief="${contactId}"] button`, { hasText: 'Inspect' }).click();
    const suggestion = page.locator('#explore .node-view li[data-identity]');
    await suggestion.waitFor();
    assert.match(await suggestion.textContent(), /4915100001@s\.whatsapp\.net on whatsapp/);
    assert.equal(await suggestion.locator('button', { hasText: 'Same person' }).count(), 2);
    await suggestion.locator('button', { hasText: 'Not the same person' }).click();
    await until('the suggestion to leave the node view', async () =>
      (await page.locator('#explore .node-view li[data-identity]').count()) === 0,
    );
    assert.equal(sql("SELECT user_confirmed FROM identity_links WHERE sender_raw_a = 'maria@home.example'"), '-1');

    const tidy = page.locator('#tidy li[data-tidy]');
    await tidy.waitFor();
    assert.match(await tidy.textContent(), /Tidy Twin/);
    await tidy.locator('button', { hasText: 'Accept' }).click();
    await page.locator('#tidy >> text=No tidy suggestions are waiting.').waitFor();
    assert.equal(sql('SELECT status FROM graph_tidy_proposals'), 'accepted');
    await shot('mind-tidy');
  });

  await step('a note written in the window opens read-only, and nothing outside the folders opens', async () => {
    await page.fill('#intake-note', 'Boiler service is due in March');
    await page.click('#file-intake .note-form button[type=submit]');
    await page.locator('#file-intake button', { hasText: 'Open the note' }).click();
    const text = page.locator('#file-intake pre.corpus-text');
    await text.waitFor();
    assert.equal(await text.textContent(), 'Boiler service is due in March\n');
    assert.equal(await text.evaluate((e) => e.isContentEditable), false);
    const notes = path.join(profile, 'intake-notes');
    assert.equal(statSync(notes).mode & 0o777, 0o700);
    const saved = readdirSync(notes).filter((n) => /^note-[0-9a-f-]{36}\.md$/.test(n));
    assert.equal(saved.length, 1);
    assert.equal(statSync(path.join(notes, saved[0])).mode & 0o777, 0o600);
    const outside = path.join(scratch, 'outside.md');
    writeFileSync(outside, 'not for the window');
    await page.fill('#corpus-path', outside);
    watching = false;   // the refusal is the point here
    await page.click('#file-intake form:has(#corpus-path) button[type=submit]');
    await page.locator('#file-intake .notice >> text=That saved text source is unavailable.').waitFor();
    watching = true;
    assert.equal(await page.locator('#file-intake pre.corpus-text').count(), 0);
    await shot('mind-file-intake');
  });

  await step('quarantined names are resolved through the window', async () => {
    const marisol = Number(sql("SELECT id FROM quarantine WHERE surface_form = 'Marisol Vance'"));
    const port = Number(sql("SELECT id FROM quarantine WHERE surface_form = 'Port Ellery'"));
    const known = page.locator(`li[data-name="${marisol}"]`);
    await known.waitFor();
    // A role that carries the name would travel inside the alias: refused, the name keeps waiting.
    watching = false;
    await known.locator('input').fill('my sister Marisol');
    await known.locator('button', { hasText: 'I know them' }).click();
    await known.locator('.row-status >> text=Use a word for who this is to you, not a name.').waitFor();
    watching = true;
    assert.equal(sql('SELECT resolved FROM quarantine WHERE id = ?1', marisol), '0');
    assert.equal(sql("SELECT COUNT(*) FROM entities WHERE real_value = 'Marisol Vance'"), '0');
    await known.locator('input').fill('my sister');
    await known.locator('button', { hasText: 'I know them' }).click();
    await known.waitFor({ state: 'detached' });
    await page.waitForSelector('#names .flash >> text=Kavio keeps Marisol Vance private from now on.');
    assert.equal(sql('SELECT resolved FROM quarantine WHERE id = ?1', marisol), '1');
    assert.equal(sql("SELECT role FROM entities WHERE real_value = 'Marisol Vance'"), 'my sister');

    const unknown = page.locator(`li[data-name="${port}"]`);
    await unknown.locator('button', { hasText: 'know them' }).last().click();
    await unknown.waitFor({ state: 'detached' });
    assert.equal(sql('SELECT resolved FROM quarantine WHERE id = ?1', port), '1');
    assert.equal(sql("SELECT COUNT(*) FROM entities WHERE real_value = 'Port Ellery'"), '0');
    await page.waitForSelector('#names >> text=No unknown names are waiting.');
  });

  await step('the in-tray answers a question once and takes the owner\'s word on a case', async () => {
    await page.click('nav >> text=In-tray');
    assert.equal(new URL(page.url()).search, '?surface=intray');
    const q = page.locator('li[data-question="1"]');
    await q.waitFor();
    assert.match(await q.textContent(), /Is Jo Marsh coming on Friday\?/);
    assert.match(await q.textContent(), /Until you answer: Plan without them/);
    await page.waitForSelector('li[data-case="2"] >> text=Did the plumber come?');
    assert.doesNotMatch(await page.textContent('#surface'), /\[\[/, 'no alias reaches the owner');
    await shot('intray');
    await page.click('button[aria-label="Answer \\"Is Jo Marsh coming on Friday?\\" with Yes"]');
    await page.waitForSelector('#questions .flash >> text=Answered: Yes.');
    await page.waitForSelector('#questions >> text=No question is waiting for you.');
    assert.equal(sql('SELECT stage || \' \' || answer FROM inbox_questions WHERE id = 1'), 'answered Yes');
    assert.equal(sql('SELECT state FROM responsibilities WHERE id = 1'), 'pending');
    assert.equal(sql("SELECT json_extract(result, '$.evidence_ref') FROM responsibilities WHERE id = 1"), 'owner:inbox:1');
    const c = page.locator('li[data-case="2"]');
    await c.locator('button', { hasText: 'It happened' }).click();
    await c.waitFor({ state: 'detached' });
    await page.waitForSelector('#waiting >> text=Nothing is waiting for your word.');
    assert.equal(sql('SELECT state FROM responsibilities WHERE id = 2'), 'done');
  });

  await step('an open ask about a message shows in the questions with that message, and "Got it" settles it', async () => {
    const at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    sql(
      "INSERT INTO messages (id, source, source_record_id, sender_raw, sender_name, ts, body, subject, processed)" +
        " VALUES (8201, 'mail', 'ask-1', 'sam@example.org', 'Sam Reed', ?1, 'Sure, I will send you the signed lease renewal by Monday.', 'Lease', 1)",
      at,
    );
    sql(
      "INSERT INTO intake_decisions (id, created_at, source_ref, source, decision, action_type, summary)" +
        " VALUES (50, ?1, 'message:8201', 'mail', 'ask', 'confirm_promise', 'Did you promise the signed lease renewal?')",
      at,
    );
    await page.goto(`${base}/?surface=intray`);
    const q = page.locator('#questions li[data-intake-question="50"]');
    await q.waitFor();
    assert.equal(await q.locator('.item-title').textContent(), 'Did you promise the signed lease renewal?');
    const asked = q.locator('.asked-message');
    assert.equal(await asked.locator('.item-meta').textContent(), 'From Sam Reed · Lease');
    assert.equal(await asked.locator('.reply-text').textContent(), 'Sure, I will send you the signed lease renewal by Monday.');
    await shot('intray-message-question');
    await q.locator('button', { hasText: 'Got it' }).click();
    await q.waitFor({ state: 'detached' });
    await page.waitForSelector('#questions >> text=No question is waiting for you.');
    assert.equal(sql('SELECT resolved FROM intake_decisions WHERE id = 50'), '1');
  });

  await step("the in-tray's Today's work shows the day's cases in the core's words", async () => {
    const work = page.locator('#today-work');
    const summary = work.locator('[data-work-summary]');
    await until('the digest to follow the answers', async () => /1 in hand/.test(await summary.textContent()));
    assert.match(await summary.textContent(), /done this week/);
    const inHand = work.locator('ul[data-work-group="handling"] li[data-work-case="1"]');
    assert.match(await inHand.textContent(), /Ask whether Jo Marsh comes/);
    assert.match(await inHand.textContent(), /in hand, not started/);
    const done = work.locator('ul[data-work-group="finished"] li[data-work-case="2"]');
    assert.match(await done.textContent(), /Did the plumber come\?/);
    assert.match(await done.textContent(), /Confirmed done/);
    assert.doesNotMatch(await work.textContent(), /\[\[/, 'no alias reaches the owner');
    await shot('intray-today-work');
  });

  await step('busy and refused reads show owner-worded notices, with a retry where one helps', async () => {
    // Refused loads are logged by the browser; this step makes them on purpose.
    watching = false;
    const busy = 'Kavio is busy saving local work. Please try again.';
    let answers = [
      { status: 503, body: { error: busy, code: 'local_storage_busy', retryable: true } },
      { status: 500, body: { error: 'internal error' } },
    ];
    await page.route(`${base}/api/mind`, (route) => {
      const next = answers.shift();
      if (!next) return route.continue();
      return route.fulfill({ status: next.status, contentType: 'application/json', body: JSON.stringify(next.body) });
    });
    await page.goto(`${base}/?surface=mind`);
    await page.waitForSelector(`.notice >> text=${busy}`);
    await page.click('.notice button:has-text("Try again")');
    await page.waitForSelector('.notice >> text=Something went wrong inside Kavio');
    await page.click('.notice button:has-text("Try again")');
    await page.waitForSelector('li[data-goal]');
    assert.equal(answers.length, 0);

    await page.route(`${base}/api/mind/names`, (route) =>
      route.fulfill({
        status: 429,
        contentType: 'application/json',
        body: JSON.stringify({ error: 'Today\u2019s model allowance is used up.', code: 'model_daily_allowance' }),
      }),
    );
    await page.goto(`${base}/?surface=mind`);
    const notice = page.locator('#names .notice');
    await notice.waitFor();
    assert.match(await notice.textContent(), /allowance is used up/);
    assert.equal(await notice.locator('button').count(), 0, 'no retry for a daily allowance');

    // A core restarted with a new key: the window explains the sign-in.
    await page.route(`${base}/api/mind`, (route) =>
      route.fulfill({ status: 401, contentType: 'application/json', body: '{"error": "authentication required"}' }),
    );
    await page.goto(`${base}/?surface=mind`);
    await page.waitForSelector('.sign-in');
    assert.match(await page.textContent('.sign-in'), /Open the link kavio-core serve printed/);
    assert.equal(await page.textContent('.sign-in code'), 'kavio-core serve');
    assert.match(await page.textContent('#status'), /Not signed in/);
  });
  await page.unrouteAll();
  await page.goto(`${base}/`);
  watching = true;

  await step('the inside and settings surfaces show what the core reports', async () => {
    await page.click('nav >> text=Inside');
    await page.waitForSelector('.inside-domains li');
    assert.match(await page.textContent('#surface'), /no model call running/);
    assert.match(await page.textContent('#surface'), /Goals and direction/);
    await shot('inside');
    await page.click('nav >> text=Settings');
    // Other cards hold fact lists too: wait for this Kavio's own.
    await page.waitForSelector('#surface section[aria-labelledby="about-title"] dl.facts');
    assert.match(await page.textContent('#surface'), /Database schema/);
    await shot('settings');
  });

  await step('the start page says which brain answers, as the core reports it', async () => {
    await page.goto(`${base}/`);
    const brain = page.locator('[data-field="brain"][data-answering]');
    await brain.waitFor();
    const brains = await (await fetch(`${base}/api/brains`, { headers: { Cookie: cookie } })).json();
    assert.ok(['cloud', 'local', 'none'].includes(brains.answering), brains.answering);
    assert.equal(await brain.getAttribute('data-answering'), brains.answering);
    // No model call has been made on this profile: nothing is said to answer;
    // without a model set up Start says so in doctor's words.
    assert.notEqual(brains.cloud.state, 'ok');
    if (brains.cloud.set_up === false) {
      assert.equal(await brain.textContent(), 'No model is set up yet \u2014 Settings \u2192 Model connection');
    } else {
      assert.match(await brain.textContent(), /^(no model (has answered yet|right now)|.+, not used yet$)/);
    }
    assert.ok(brains.usage && brains.egress, 'the reply carries the usage and egress summaries');
    assert.equal((await fetch(`${base}/api/brains?x=1`, { headers: { Cookie: cookie } })).status, 404);
  });

  await step('the start surface greets as GET /api/window does, and Inside maps Kavio in its ten sections', async () => {
    const asJson = async (p) => (await fetch(`${base}${p}`, { headers: { Cookie: cookie } })).json();
    await page.goto(`${base}/`);
    const heading = page.locator('.welcome-title[data-source="core"]');
    await heading.waitFor();
    const view = await asJson('/api/window');
    assert.equal(await heading.textContent(), view.greeting);
    assert.match(view.greeting, /^(Morning|Afternoon|Evening)\b.* It's a (clear|light|full) [A-Z][a-z]+day/);
    assert.equal(await page.locator('.field-days > li').count(), view.days.length);
    assert.equal(await page.getAttribute('.field-days > li.is-today', 'data-date'), view.today.date);
    assert.equal((await fetch(`${base}/api/window?refresh=1`, { headers: { Cookie: cookie } })).status, 404);
    await shot('start-forward-view');

    await page.goto(`${base}/?surface=inside`);
    await page.waitForSelector('.system-map .map-section');
    const map = await asJson('/api/system-map');
    assert.equal(map.name, 'Inside Kavio');
    assert.equal(await page.textContent('#surface h1'), 'Inside Kavio');
    const labels = await page.locator('.system-map .map-section > h3').allTextContents();
    assert.equal(labels.length, 10);
    assert.deepEqual(labels, map.sections.map((s) => s.label));
    // Editable items lead to their settings; protected ones are not links.
    assert.equal(await page.getAttribute('[data-item="timezone"] a.map-value', 'href'), '/?surface=settings');
    assert.equal(await page.locator('[data-item="vault"] a').count(), 0);
    await shot('inside-system-map');
  });

  await step('the day page shows the stage, and a stream opens its recent items', async () => {
    const stage = await (await fetch(`${base}/api/stage`, { headers: { Cookie: cookie } })).json();
    await page.goto(`${base}/?surface=calendar`);
    const incoming = page.locator('.stage-card[data-card="incoming"] li');
    await incoming.first().waitFor();
    assert.equal(await incoming.count(), 6);
    assert.equal(await page.textContent('.stage-card[data-card="kept"] .stage-number'), String(stage.kept));
    await page.click('.stage-card [data-source="email"] button');
    const popup = page.locator('dialog.stage-stream[data-stream="email"]');
    await popup.waitFor();
    await page.waitForFunction(() => !document.querySelector('dialog.stage-stream .state-loading'));
    assert.match(await popup.textContent(), /Email/);
    await shot('day-stage-stream');
    await popup.locator('button', { hasText: 'Close' }).click();
    await until('the popup to close', async () => (await page.locator('dialog.stage-stream').count()) === 0);
  });

  await step('the inside surface shows the capability report as the core stored it', async () => {
    await page.goto(`${base}/?surface=inside`);
    await page.waitForSelector('.capabilities li[data-capability="calendar"]');
    const stored = JSON.parse(sql("SELECT value FROM sys_kv WHERE key = 'capabilities.snapshot'"));
    assert.equal(stored.capabilities.length, 24);
    assert.equal(await page.locator('.capability-group').count(), stored.groups.length);
    assert.equal(await page.locator('li.capability').count(), 24);
    for (const row of stored.capabilities) {
      assert.equal(await page.getAttribute(`li[data-capability="${row.key}"]`, 'data-state'), row.state, row.key);
    }
    assert.match(await page.textContent('li[data-capability="calendar"]'), /Not set up/);
    assert.match(await page.textContent('li[data-capability="calendar"]'), /Next: Connect a calendar/);
    // A row this machine cannot run names what it lacks here and the install
    // that brings it, under its "Not on this machine" badge. The page collects
    // the report afresh on each load (and stores it over any stored one), so
    // the lacking row is staged in the reply, not in the stored snapshot.
    const lacking = {
      ...stored.capabilities.find((r) => r.key === 'voice_out'),
      state: 'unavailable',
      state_label: 'Not on this machine',
      missing_here: ['libespeak-ng1', 'espeak-ng-data'],
      brings_it: 'Installing libespeak-ng1 and espeak-ng-data on this machine brings it (apt-get install libespeak-ng1 espeak-ng-data), then run the checks again.',
    };
    const edited = { ...stored, capabilities: stored.capabilities.map((r) => (r.key === 'voice_out' ? lacking : r)) };
    const report = (url) => url.pathname === '/api/capabilities';
    await page.route(report, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(edited) }));
    try {
      await page.reload();
      await page.waitForSelector('li[data-capability="voice_out"][data-state="unavailable"]');
      const said = await page.textContent('li[data-capability="voice_out"]');
      assert.match(said, /Not on this machine/);
      assert.match(said, /Missing on this machine: libespeak-ng1, espeak-ng-data\. Installing libespeak-ng1 and espeak-ng-data on this machine brings it \(apt-get install libespeak-ng1 espeak-ng-data\)/);
      for (const row of stored.capabilities.filter((r) => r.key !== 'voice_out' && r.missing_here)) {
        for (const name of row.missing_here) assert.ok((await page.textContent(`li[data-capability="${row.key}"]`)).includes(name), row.key);
      }
    } finally {
      await page.unroute(report);
    }
    const asked = () => requests.filter((u) => new URL(u).pathname === '/api/capabilities').length;
    const before = asked();
    await page.click('.capabilities button:has-text("Run the checks again")');
    await until('a fresh self-check', () => asked() > before);
    await page.waitForSelector('.capabilities li[data-capability="calendar"]');
    assert.equal((await fetch(`${base}/api/capabilities?x=1`, { headers: { Cookie: cookie } })).status, 404);
    await shot('inside-capabilities');
  });

  await step("the strip's Health link lands on the list it counts", async () => {
    await page.goto(`${base}/`);
    await page.waitForSelector('#status[data-ready="true"]');
    await page.click('#status [data-field="health"] a');
    await page.waitForSelector('.capabilities li.capability');
    const top = () => page.evaluate(() => document.getElementById('capabilities').getBoundingClientRect().top);
    await until('the list at the top of the view', async () => {
      const y = await top();
      return y >= -1 && y < 40;
    });
    await shot('inside-capabilities-landed');
  });

  await step("Inside's next-step links land on their sections, which say what this build has", async () => {
    const links = [
      ['Connect a calendar', 'calendars-section', /Set up/],
      ['Set up email', 'mail-section', /Open Set up → Mail/],
      ['Connect WhatsApp', 'wa-section', /Open Set up → WhatsApp/],
      ['Review your sources', 'senses-section', /Work areas/],
      ['Connect your phone', 'phone-section', /Pair a phone/],
    ];
    for (const [label, id, says] of links) {
      await page.goto(`${base}/?surface=inside`);
      const link = page.locator('.capability-next a', { hasText: label }).first();
      await link.waitFor();
      await link.click();
      const section = page.locator(`section#${id}`);
      await section.waitFor();
      assert.equal(new URL(page.url()).hash, `#${id}`, label);
      assert.match(await section.textContent(), says, label);
      await until(`${label} scrolled into view`, () => section.evaluate((n) => {
        const r = n.getBoundingClientRect();
        // A section scrolled to its anchor can sit a fraction of a pixel above the top.
        return r.top > -1 && r.top < window.innerHeight;
      }));
    }
    await page.click('#calendars-section a');
    await page.waitForSelector('section#calendars.setup-calendars');
    assert.equal(new URL(page.url()).search, '?surface=setup');
    await shot('inside-link-calendars');
  });

  await step("a source's row says how many lines were refused and where they are kept", async () => {
    // The WhatsApp spool refused a line today: the intake's note on its
    // heartbeat, and the line kept under rejected/. (Set here: before it,
    // WhatsApp reads as not connected, which the links step relies on.)
    mkdirSync(path.join(profile, 'spool', 'whatsapp', 'rejected'), { recursive: true, mode: 0o700 });
    writeFileSync(
      path.join(profile, 'spool', 'whatsapp', 'rejected', 'message-1.ndjson.lines'),
      '{"number":2,"reason":"ts_not_utc","line":"{}"}\n',
      { mode: 0o600 },
    );
    sql(
      "INSERT INTO heartbeats(connector, last_ok, last_error) VALUES ('whatsapp', ?1, '1 refused line(s) in the last day')",
      new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    );
    await page.goto(`${base}/?surface=inside`);
    const row = page.locator('.capabilities li[data-capability="whatsapp"]');
    await row.waitFor();
    assert.match(await row.textContent(), /1 refused line\(s\) in the last day, kept in whatsapp\/rejected\/ of the spool folder/);
    await row.scrollIntoViewIfNeeded();
    await shot('inside-refused-lines');
  });

  await step('work areas are listed, made, renamed, switched and show what they reach', async () => {
    await page.goto(`${base}/settings#module-work`);
    await page.waitForSelector('#module-work');
    assert.equal(new URL(page.url()).search, '?surface=settings');
    assert.equal(new URL(page.url()).hash, '#module-work', 'the work area in the address survives the redirect');
    assert.equal(await page.locator('li[data-module]').count(), 8);
    assert.equal(await page.textContent('#module-recovery .badge'), 'off');

    const create = page.locator('form.module-form.create');
    await create.getByLabel('Name').fill('Garden');
    await create.getByLabel('What belongs here').fill('Beds and lawn');
    await create.getByLabel('Colour').fill('#aabbcc');
    await create.locator('button[type="submit"]').click();
    const garden = page.locator('li[data-module^="custom_"]', { hasText: 'Garden' });
    await garden.waitFor();
    const id = await garden.getAttribute('data-module');
    assert.match(id, /^custom_[0-9a-f]{12}$/);
    assert.equal(sql('SELECT label || \' \' || color FROM advocate_modules WHERE id = ?1', id), 'Garden #aabbcc');

    // A refused write is logged by the browser; these are made on purpose.
    watching = false;
    await create.getByLabel('Name').fill('garden');
    await create.getByLabel('What belongs here').fill('Again');
    await create.locator('button[type="submit"]').click();
    await page.waitForSelector('form.module-form.create .notice >> text=A module with that name already exists');
    assert.equal(sql('SELECT COUNT(*) FROM advocate_modules WHERE custom = 1'), '1');
    watching = true;

    await page.click('button[aria-label="Rename Garden"]');
    const rename = page.locator(`#module-${id} form.rename`);
    await rename.getByLabel('Name').fill('Vegetable garden');
    await rename.locator('button[type="submit"]').click();
    await page.waitForSelector(`#module-${id} .item-title >> text=Vegetable garden`);
    assert.equal(sql('SELECT label || \' / \' || description FROM advocate_modules WHERE id = ?1', id), 'Vegetable garden / Beds and lawn');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.module), id);

    const mail = page.locator('#module-work li[data-source="mail"] input[type="checkbox"]');
    assert.ok(await mail.isChecked(), 'a source without a switch row is on');
    await mail.uncheck();
    await until('the switch to reach the database', () =>
      sql("SELECT enabled FROM module_sources WHERE module = 'work' AND source = 'mail'") === '0',
    );
    await page.waitForSelector('#module-work li[data-source="mail"] input[type="checkbox"]:not(:checked):not(:disabled)');

    await page.click('button[aria-label="What Work reaches"]');
    await page.waitForSelector('#module-work [data-wings="work"] .wings-off li[data-source="mail"] >> text=Email');
    assert.match(await page.textContent('#module-work [data-wings="work"]'), /No connected source reaches this work area yet/);
    await page.click('button:has-text("What all work areas reach")');
    const all = page.locator('[data-wings="all"]');
    await all.waitFor();
    assert.equal(await all.locator('.wings-off').count(), 0, 'the shared view switches nothing off');
    await shot('settings-work-areas');
  });

  await step('the lookback hours are shown, refused in the core\'s words and stored', async () => {
    await page.goto(`${base}/?surface=settings`);
    const hours = page.locator('#processing-window input[type="number"]');
    await hours.waitFor();
    assert.equal(await hours.inputValue(), '72');
    watching = false;
    for (const bad of ['0', '8761', '1.5']) {
      await hours.fill(bad);
      await hours.press('Tab');
      await page.waitForSelector('#processing-window .notice >> text=Choose a whole number of hours between 1 and 8760.');
      await page.waitForSelector('#processing-window input[type="number"]:not(:disabled)');
      assert.equal(await hours.inputValue(), '72', 'the refused number gives way to the one on file');
    }
    watching = true;
    await hours.fill('48');
    await hours.press('Tab');
    await page.waitForSelector('#processing-window >> text=last 48 hours');
    assert.equal(await page.locator('#processing-window .notice').count(), 0, 'the refusal left with the save');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /lookback_hours: 48/);
    await page.reload();
    await page.waitForSelector('#processing-window input[type="number"]');
    assert.equal(await page.locator('#processing-window input[type="number"]').inputValue(), '48');
  });

  await step('the plan calendar takes an id, refuses a tab and says where the plan goes', async () => {
    await page.goto(`${base}/?surface=settings`);
    const id = page.locator('#plan-calendar input[type="text"]');
    await id.waitFor();
    await page.waitForSelector('#plan-calendar .help >> text=Set up your CalDAV calendar under Sources to choose from its calendars');
    watching = false;
    await id.fill('bad\tid');
    await id.dispatchEvent('change');
    await page.waitForSelector('#plan-calendar .notice >> text=expected a calendar id, or blank for not yet');
    await page.waitForSelector('#plan-calendar input[type="text"]:not(:disabled)');
    assert.equal(await id.inputValue(), '', 'the refused id gives way to the one on file');
    watching = true;
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /bad/);
    await id.fill('plan@group.calendar.google.com');
    await id.press('Tab');
    await page.waitForSelector('#plan-calendar .flash >> text=Saved, but Kavio cannot write there yet: No CalDAV calendar server is set up.');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /kavio_calendar: plan@group\.calendar\.google\.com/);
    const again = page.locator('#plan-calendar input[type="text"]');
    await until('the card drawn again with the saved id', async () => (await again.inputValue()) === 'plan@group.calendar.google.com');
    await again.fill('');
    await again.press('Tab');
    await page.waitForSelector('#plan-calendar .flash >> text=Saved. The plan stays in the app.');
    await shot('settings-plan-calendar');
  });

  await step('the writer of prepared work is chosen and stored', async () => {
    await page.goto(`${base}/?surface=settings`);
    const writer = page.locator('#work-writer select');
    await writer.waitFor();
    assert.equal(await writer.inputValue(), 'local');
    await writer.selectOption('anthropic');
    await page.waitForSelector('#work-writer >> text=Saved: Opus 5.5 · Anthropic API writes reply options.');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /provider: anthropic/);
    await page.reload();
    await page.locator('#work-writer select').waitFor();
    assert.equal(await page.locator('#work-writer select').inputValue(), 'anthropic');
  });

  await step('standing duties: a duty switch, handled mail restored and a quiet source reopened', async () => {
    // A handled mail receipt whose marker matches the stored row, and a source the owner put in the background.
    sql(
      "INSERT INTO messages (id, source, source_record_id, sender_raw, ts, body, subject, is_bulk, processed)" +
        " VALUES (7001, 'mail', 'duty-1', 'news@shop.example', '2026-01-02T08:00:00Z', 'Your statement is ready', 'Monthly statement', 1, 1)",
    );
    const cols = ['source', 'source_record_id', 'source_revision', 'subject', 'body', 'is_from_me', 'ts', 'conversation_kind', 'is_bulk', 'bulk_reason', 'sender_alias', 'sender_name'];
    const row = JSON.parse(sql(`SELECT json_array(${cols.join(', ')}) FROM messages WHERE id = 7001`));
    const marker = createHash('sha256').update(`[${row.map((v) => JSON.stringify(v)).join(', ')}]`, 'utf8').digest('hex');
    const receipt = {
      at: '2026-01-02T08:01:00Z', benefit: '', benefit_kind: 'none', classification: 'routine_notice', confidence: 0.99,
      decision: '', disposition: 'background', effect: 'local_suppression', evidence_refs: ['message:7001'], handled: true,
      marker, missing_fact: '', outcome_improvable: false, owner_input_needed: false, source_revision: 1,
      standing_duty: 'local_mail_triage', watch_for: '', worth_cost: false,
    };
    // JSON as an SQL literal: the shell's parameter quoting does not carry double quotes.
    const literal = (value) => `'${JSON.stringify(value).replace(/'/g, "''")}'`;
    sql(`INSERT INTO sys_kv (key, value) VALUES ('engagement.message:7001', ${literal(receipt)})`);
    sql(
      "INSERT INTO graph_nodes (id, type, node_key, label, created_at, updated_at)" +
        " VALUES (7101, 'claim', 'claim:newsletter-digest', 'Newsletter digest', '2026-01-02T08:00:00Z', '2026-01-02T08:00:00Z')",
    );
    sql("INSERT INTO graph_changes (node_id, at, reason) VALUES (7101, '2026-01-02T08:00:00Z', 'node_new')");
    const revision = Number(sql('SELECT revision FROM graph_changes WHERE node_id = 7101'));
    const correction = { at: '2026-01-02T08:02:00Z', disposition: 'background', owner_corrected: true, revision, source_markers: {}, standing_duty: '' };
    sql(`INSERT INTO sys_kv (key, value) VALUES ('engagement.correction.node:7101', ${literal(correction)})`);

    // Two reviews of the mail-triage duty on one day: one handled, one kept.
    sql(
      "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, rationale, operation, state, work_key)" +
        " VALUES (7201, '2026-01-02T08:00:00Z', '2026-01-02T08:05:00Z', 0, '2026-01-02T08:00:00Z', 'standing_duty', 'Local mail triage', 'Retain sources; avoid unnecessary work', 'investigate', 'done', 'standing-duty:local-mail-triage')",
    );
    sql(
      "INSERT INTO agent_steps (responsibility_id, seq, created_at, tool, arguments, result) VALUES" +
        " (7201, 1, '2026-01-02T08:00:00Z', 'standing_duty_receipt', '{}', '{\"status\": \"reviewed\", \"source_ref\": \"message:7001\", \"effect\": \"local_suppression\"}')," +
        " (7201, 2, '2026-01-02T08:05:00Z', 'standing_duty_receipt', '{}', '{\"status\": \"reviewed\", \"source_ref\": \"message:7002\", \"effect\": \"retained\"}')",
    );

    // A fresh load: the page may already show settings, drawn before the rows above.
    await page.goto(`${base}/?surface=settings#standing-duties`);
    await page.reload();
    const card = page.locator('#standing-duties');
    await card.locator('li[data-duty="local_mail_triage"]').waitFor();
    const day = card.locator('table[aria-label="Mail triage history"] tr[data-day="2026-01-02"]');
    await day.waitFor();
    assert.deepEqual(await day.locator('td').allTextContents(), ['2026-01-02', '2', '2', '0', '0', '1']);
    assert.deepEqual(await card.locator('li[data-duty]').evaluateAll((els) => els.map((e) => e.dataset.duty)), ['local_mail_triage', 'routine_notices']);
    await card.locator('li[data-message="7001"] >> text=Monthly statement').waitFor();
    await card.locator('li[data-source="7101"] >> text=Newsletter digest').waitFor();
    await shot('settings-standing-duties');

    // The duty off: its mail is no longer kept quiet; on again, it is.
    await card.locator('li[data-duty="local_mail_triage"] input[type="checkbox"]').click();
    await page.waitForSelector('#standing-duties >> text=No mail is being kept quiet.');
    assert.equal(sql("SELECT value FROM sys_kv WHERE key = 'engagement.duty.local_mail_triage'"), 'false');
    await card.locator('li[data-duty="local_mail_triage"] input[type="checkbox"]').click();
    await card.locator('li[data-message="7001"]').waitFor();

    await card.locator('li[data-message="7001"] button:has-text("Restore")').click();
    await page.waitForSelector('#standing-duties >> text=No mail is being kept quiet.');
    assert.equal(sql("SELECT COUNT(*) FROM sys_kv WHERE key = 'engagement.keep.message:7001'"), '1');

    await card.locator('li[data-source="7101"] button:has-text("Reopen")').click();
    await page.waitForSelector('#standing-duties >> text=No source is being left in the background.');
    assert.equal(sql('SELECT reason FROM graph_changes WHERE node_id = 7101'), 'owner_reopened_thread');
  });

  await step('an own server added in settings is registered disabled, a refused one in the core\'s words', async () => {
    await page.goto(`${base}/?surface=settings`);
    const card = page.locator('#connections');
    await card.waitFor();
    watching = false;
    await card.locator('input[type="text"]').fill('demo');
    await card.locator('textarea').fill('{"transport": "stdio", "location": "local", "command": "npx"}');
    await card.locator('button:has-text("Add")').click();
    await page.waitForSelector('#connections .notice >> text=Use an installed absolute executable path; no automatic package downloads');
    await page.waitForSelector('#connections button:has-text("Add"):not(:disabled)');
    watching = true;
    assert.equal(sql('SELECT COUNT(*) FROM mcp_connections;').trim(), '0');
    await card.locator('textarea').fill('{"transport": "stdio", "location": "local", "command": "/usr/bin/true"}');
    await card.locator('button:has-text("Add")').click();
    await page.waitForSelector('#connections li[data-connection="demo"] >> text=demo: disabled');
    assert.equal(sql("SELECT enabled || ',' || state FROM mcp_connections WHERE id = 'demo';").trim(), '0,disabled');
    // The card shows which fields a description takes, and where the kept servers are seen.
    assert.match(await card.locator('.connection-hint').textContent(), /"transport": "stdio", "location": "local", "command"/);
    assert.match(await card.locator('.connection-where').textContent(), /kavio-core connections list/);
    // A one-line field is one line tall, not a box.
    const box = await card.locator('input[type="text"]').boundingBox();
    assert.ok(box.height < 60, `the name field is ${box.height}px tall`);
  });

  await step('the shared view of the work areas lists a connection whose feed imports', async () => {
    const manifest = { transport: 'stdio', location: 'local', command: '/usr/bin/true', poll: { tool: 'search', adapter: 'notes_v1' } };
    sql("UPDATE mcp_connections SET enabled = 1, state = 'connected', manifest = ?1 WHERE id = 'demo'", JSON.stringify(manifest));
    await page.goto(`${base}/?surface=settings`);
    await page.click('button:has-text("What all work areas reach")');
    await page.waitForSelector('[data-wings="all"] .wings-sources li >> text=Demo · working');
    sql("UPDATE mcp_connections SET enabled = 0, state = 'disabled' WHERE id = 'demo'");
  });

  await step('the connections list registers, discovers and approves a read, each refusal beside its control', async () => {
    const FAILED = 'Connection request failed; check manifest, discovery and permissions';
    await page.goto(`${base}/?surface=settings#connection-list`);
    const list = page.locator('#connection-list');
    await list.locator('li[data-connection="demo"]').waitFor();
    const register = list.locator('.connection-register');
    const registerAs = async (id, command) => {
      await register.locator('input[type="text"]').fill(id);
      await register.locator('textarea').fill(JSON.stringify({ transport: 'stdio', location: 'local', command, args: ['mcp-serve'] }));
      await register.locator('button:has-text("Register")').click();
    };
    const row = (id) => list.locator(`li[data-connection="${id}"]`);

    watching = false;   // the refusals are the point here
    await registerAs('relative', 'kavio-core');
    await register.locator(`[data-control="register"] .notice >> text=${FAILED}`).waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM mcp_connections WHERE id = 'relative'"), '0');
    // A command holding a shell line is one program name: discovery finds no
    // such program, says so beside its button, and nothing runs.
    const marker = path.join(scratch, 'shell-line-ran');
    await registerAs('shell-line', `/bin/true; touch ${marker}`);
    await row('shell-line').waitFor();
    await row('shell-line').locator('[data-control="discover"] button').click();
    await row('shell-line').locator(`[data-control="discover"] .notice >> text=${FAILED}`).waitFor();
    assert.equal(existsSync(marker), false);
    assert.equal(sql("SELECT coalesce(inventory, '') FROM mcp_connections WHERE id = 'shell-line'").includes('tools'), false);
    watching = true;

    await registerAs('own-core', CORE);
    await register.locator('[data-control="register"] >> text=Registered, switched off.').waitFor();
    await row('own-core').locator('text=Tools not discovered yet.').waitFor();
    assert.equal(await row('own-core').locator('[data-field="state"]').textContent(), 'off');
    await row('own-core').locator('[data-control="discover"] button').click();
    await row('own-core').locator('[data-control="discover"] >> text=Nothing is approved until you approve it.').waitFor();
    const boxes = row('own-core').locator('.connection-tools input[type="checkbox"]');
    assert.ok((await boxes.count()) > 0, 'the discovered tools are listed');
    assert.deepEqual([...new Set(await boxes.evaluateAll((els) => els.map((e) => e.checked)))], [false], 'discovery approves nothing');
    assert.equal(sql("SELECT enabled FROM mcp_connections WHERE id = 'own-core'"), '0');

    const tool = await boxes.first().getAttribute('data-tool');
    await boxes.first().check();
    await row('own-core').locator('[data-control="approve_reads"] button').click();
    await row('own-core').locator('[data-control="approve_reads"] >> text=Saved.').waitFor();
    assert.equal(sql("SELECT enabled FROM mcp_connections WHERE id = 'own-core'"), '1');
    assert.deepEqual(
      Object.keys(JSON.parse(sql("SELECT manifest FROM mcp_connections WHERE id = 'own-core'")).read_tools),
      [tool],
    );
    await row('own-core').locator(`li[data-tool="${tool}"] >> text=approved`).waitFor();
    await shot('settings-connections');

    // Off again, so that later steps see no approved outside tool.
    await row('own-core').locator('[data-control="disable"] button').click();
    await row('own-core').locator('[data-field="state"] >> text=off').waitFor();
    assert.equal(sql("SELECT enabled FROM mcp_connections WHERE id = 'own-core'"), '0');
  });

  await step('a test notification from settings reaches the ntfy server once', async () => {
    await page.goto(`${base}/?surface=settings`);
    await page.click('#notifications button:has-text("Send a test notification")');
    await page.waitForSelector('[data-field="test-notification"] >> text=Sent through ntfy. Check your phone.');
    assert.equal(publishes.length, 1);
    const sent = JSON.parse(publishes[0].body);
    assert.equal(sent.topic, 'kavio-webui-test');
    assert.equal(sent.title, 'Kavio');   // no full text for a server that is not ours
    await shot('settings-notifications');
  });

  await step('the phone section shows a pairing code, the waiting phone and revokes it', async () => {
    await page.goto(`${base}/?surface=settings#phone-section`);
    const section = page.locator('section#phone-section');
    await section.waitFor();
    // The helper bundle is built beside this core: the section warns only when it cannot reach the phone.
    await section.locator('[data-field="phone-pairs"] >> text=No phone is paired.').waitFor();
    const helper = await (await page.request.get(`${base}/api/companion/status`)).json();
    assert.equal(helper.helper_available, true);
    if (helper.helper_ready) assert.equal(await section.locator('[data-field="phone-helper"]').count(), 0);
    else await section.locator('[data-field="phone-helper"] >> text=The phone connection helper is not signed').waitFor();
    await section.locator('button:has-text("Pair a phone")').click();
    const image = section.locator('[data-field="phone-code"] img');
    await image.waitFor();
    assert.ok((await image.getAttribute('src')).startsWith('data:image/svg+xml;base64,'));
    await until('the drawn code', () => image.evaluate((n) => n.complete && n.naturalWidth > 100));
    const pending = section.locator('[data-state="pending"]');
    await pending.waitFor();
    assert.match(await pending.textContent(), /Waiting for the phone to scan the code/);
    const id = await pending.getAttribute('data-pair');
    assert.equal(sql('SELECT state FROM companion_pairs WHERE id = ?1', id), 'pending');
    assert.equal(sql('SELECT length(token_hash) FROM companion_pairs WHERE id = ?1', id), '64');
    await shot('settings-phone');
    await pending.locator('button:has-text("Revoke")').click();
    await section.locator('[data-field="phone-result"] >> text=The phone was revoked.').waitFor();
    await until('the revoked pair to leave the list', async () => (await section.locator('[data-state="pending"]').count()) === 0);
    assert.equal(sql('SELECT state FROM companion_pairs WHERE id = ?1', id), 'revoked');
  });

  await step('the private AI card shows the core\'s setup state and asks for a retry after a failure', async () => {
    await page.goto(`${base}/?surface=settings`);
    const answer = await (await page.request.get(`${base}/api/setup/private-ai`)).json();
    assert.equal(answer.managed, false, 'no packaged engine beside this build');
    assert.ok(Array.isArray(answer.choices) && answer.choices.length > 0);
    const detail = page.locator('#private-ai [data-field="private-ai-detail"]');
    await detail.waitFor();
    assert.equal(await detail.textContent(), answer.detail);
    assert.equal(await page.locator('#private-ai button:has-text("Retry")').count(), 0);

    // A failed setup, as the guardian leaves it on disk (the route is held to it,
    // since this build manages no model), offers the retry, which leaves the marker.
    const damaged = 'A downloaded file was damaged. Press Retry to download it again.';
    const dir = path.join(profile, 'private-ai');
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const failed = {
      managed: true, state: 'error', detail: damaged, model: 'qwen3.5:2b-q4_K_M',
      download_bytes: 1900000000, completed_bytes: 0, architecture: 'x86_64', memory_bytes: 17179869184,
    };
    writeFileSync(path.join(dir, 'status.json'), JSON.stringify(failed), { mode: 0o600 });
    await page.route(`${base}/api/setup/private-ai`, (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(failed) }));
    try {
      await page.reload();
      await page.waitForSelector(`#private-ai [data-field="private-ai-detail"]:has-text("${damaged}")`);
      assert.ok(!existsSync(path.join(dir, 'retry')));
      await page.click('#private-ai button:has-text("Retry")');
      await page.waitForSelector('[data-field="private-ai-retry"]:has-text("Starting again…")');
      assert.ok(existsSync(path.join(dir, 'retry')), 'the retry marker is there');
      await shot('settings-private-ai');
    } finally {
      await page.unroute(`${base}/api/setup/private-ai`);
      rmSync(dir, { recursive: true, force: true });
    }
  });

  await step('a running model call shows in the strip and inside, and leaves again', async () => {
    let running = true;
    await page.route(`${base}/api/model-activity`, (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          available: true,
          models: [
            {
              model: 'local-small',
              provider: 'ollama',
              roles: ['Local interpretation'],
              enabled: true,
              requests: running ? [{ model: 'local-small', activity: 'Reading a message', elapsed_seconds: 12 }] : [],
              state: running ? 'running' : 'idle',
            },
          ],
        }),
      }),
    );
    await page.goto(`${base}/?surface=inside`);
    await page.waitForSelector('#status >> text=Reading a message (local-small) · 12 s');
    await page.waitForSelector('.inside-calls >> text=Reading a message');
    await shot('inside-running');
    running = false;
    await page.waitForSelector('#status >> text=no model call running');
    await page.waitForSelector('#surface >> text=no model call running');
    await page.unroute(`${base}/api/model-activity`);
  });

  await step("today's plan is composed from the calendar: anchors for what takes his time, open time around them", async () => {
    await page.click('nav >> text=Today');
    await page.waitForSelector('text=Today has no plan yet.');
    assert.equal(new URL(page.url()).search, '?surface=calendar');
    await page.click('button[data-action="create"]');
    const day = page.locator('section.agenda-day[data-status="draft"]');
    await day.waitFor();
    const blocks = await day.locator('li.agenda-block').evaluateAll((els) =>
      els.map((e) => [e.dataset.kind, e.querySelector('.agenda-time').textContent, e.querySelector('.item-title').textContent]),
    );
    assert.deepEqual(blocks, [
      ['free', '08:00–14:00', 'Unassigned'],
      ['anchor', '14:00–15:00', 'Dentist'],
      ['free', '15:00–22:00', 'Unassigned'],
    ]);
    assert.match(await day.locator('li[data-kind="anchor"] .agenda-reason').textContent(), /^Fixed calendar anchor\.$/);
    const roles = await page.locator('li.agenda-role').evaluateAll((els) => els.map((e) => [e.dataset.event, e.dataset.role]));
    assert.deepEqual(roles, [['event:501', 'attend'], ['event:502', 'notice']]);
    // The planning basis in one line, as the route accounts for it.
    const planning = (await (await page.request.get(`${base}/api/agenda`)).json()).planning;
    const line = day.locator('p.agenda-planning');
    assert.equal(await line.getAttribute('data-candidates'), String(planning.candidate_count));
    assert.match(await line.textContent(),
      /^Planning basis: (your goals are confirmed|no confirmed goals) · capacity (evidence is current|evidence is stale|unknown) · (no options|1 option|\d+ options)$/);
    assert.equal(await line.getAttribute('data-intent'), planning.intent_status);
    await shot('today-draft');
  });

  await step('an entry he says takes his time becomes an anchor of the redrafted day, its subject kept', async () => {
    await page.selectOption('li.agenda-role[data-event="event:502"] select', 'attend');
    await page.waitForSelector('li.agenda-role[data-event="event:502"][data-role="attend"] >> text=Your word');
    await page.waitForSelector('li.agenda-block[data-kind="anchor"] >> text=Bins out');
    assert.equal(await page.locator('li.agenda-block[data-kind="anchor"]').count(), 2);
    assert.equal(
      sql("SELECT role || ' ' || subject || ' ' || user_confirmed FROM agenda_event_roles WHERE event_ref = 'event:502'"),
      'attend household 1',
    );
    assert.equal(sql("SELECT COUNT(*) FROM agendas WHERE status = 'draft'"), '1');
  });

  await step('an intention of his own starts now, refused first in the core\'s words when too short', async () => {
    const form = page.locator('form.agenda-add');
    await form.locator('input[name="title"]').fill('Call the bank');
    await form.locator('input[name="duration_minutes"]').fill('4');
    watching = false;   // the refusal below is a 400 on purpose
    await form.locator('button[type="submit"]').click();
    await page.waitForSelector('.agenda-problem .notice >> text=title and a 5-480 minute duration are required');
    watching = true;
    assert.equal(sql("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'intention'"), '0');
    await page.locator('form.agenda-add input[name="duration_minutes"]').fill('30');
    await page.locator('form.agenda-add select[name="priority"]').selectOption('80');
    await page.locator('form.agenda-add button[type="submit"]').click();
    await page.waitForSelector('li.agenda-block[data-kind="intention"] >> text=Call the bank');
    assert.equal(await page.locator('.agenda-problem .notice').count(), 0);
    const minutes = sql(
      "SELECT CAST(ROUND((julianday(end_at) - julianday(start_at)) * 1440) AS INTEGER) || ' ' || priority FROM agenda_blocks WHERE kind = 'intention'",
    );
    assert.equal(minutes, '30 80');
    const started = Date.parse(sql("SELECT start_at FROM agenda_blocks WHERE kind = 'intention'"));
    assert.ok(Math.abs(started - Date.now()) < 5 * 60e3, 'the intention starts now');
  });

  await step('a suggested item is taken out with its token, and a note on it is kept and withdrawn', async () => {
    const agendaId = sql("SELECT id FROM agendas WHERE status = 'draft'");
    sql(
      "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, source_ref) VALUES (?1, ?2, ?3, 'Tidy the shed', 'suggestion', 'flexible', 40, 'It keeps coming up.', 'plan:shed')",
      Number(agendaId), todayAt(19), todayAt(20),
    );
    await page.reload();
    const item = page.locator('li.agenda-block[data-kind="suggestion"]');
    await item.locator('button[data-action="remove"]').click();
    await page.waitForSelector('.flash >> text=Taken out. You can say why below.');
    await page.waitForSelector('li.agenda-block[data-kind="suggestion"][data-status="skipped"]');
    assert.equal(await page.locator('li.agenda-block[data-kind="suggestion"] button[data-action="remove"]').count(), 0);
    assert.equal(sql("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner_remove_suggestion'"), '1');
    const removal = page.locator('li.removal >> nth=0');
    assert.equal(await removal.locator('.item-title').textContent(), 'Tidy the shed');
    await removal.locator('textarea').fill('Too cold for that in the evening.');
    await removal.locator('select').selectOption('preference');
    await removal.locator('button[type="submit"]').click();
    await page.waitForSelector('li.removal-note[data-kind="preference"] >> text=Too cold for that in the evening.');
    assert.equal(sql("SELECT kind || ' ' || text FROM plan_removal_notes"), 'preference Too cold for that in the evening.');
    await page.click('li.removal-note button[data-action="withdraw"]');
    await page.waitForSelector('li.removal-note.is-withdrawn');
    assert.equal(sql('SELECT COUNT(*) FROM plan_removal_notes WHERE withdrawn_at IS NOT NULL'), '1');
    await shot('today-removed');
  });

  await step('the draft is accepted once, and the day then offers no second acceptance', async () => {
    await page.click('button[data-action="accept"]');
    await page.waitForSelector('section.agenda-day[data-status="accepted"]');
    await page.waitForSelector('.flash >> text=Accepted: this is today\'s plan.');
    assert.equal(await page.locator('button[data-action="accept"]').count(), 0);
    assert.equal(sql("SELECT status FROM agendas ORDER BY id DESC LIMIT 1"), 'accepted');
    assert.equal(sql("SELECT COUNT(*) FROM agenda_followups WHERE status = 'scheduled'"), '1');
    await shot('today-accepted');
  });

  await step('prepared drafts: one used with changes shows its new version, one not useful with a reason settles', async () => {
    // A busy first read offers a retry; the empty list then says so.
    watching = false;
    let busyOnce = true;
    await page.route(`${base}/api/drafts`, (route) => {
      if (!busyOnce) return route.continue();
      busyOnce = false;
      return route.fulfill({ status: 503, contentType: 'application/json', body: '{"error": "Another read of the drafts is running."}' });
    });
    await page.goto(`${base}/?surface=workspace`);
    await page.click('.notice:has-text("Another read of the drafts is running.") button:has-text("Try again")');
    await page.waitForSelector('#surface >> text=No prepared draft yet.');
    await page.unroute(`${base}/api/drafts`);
    watching = true;
    for (const [caseId, draftId, what, body] of [
      [3, 1, 'Packing list for the trip', `Passport|Tickets for ${joAlias}`],
      [4, 2, 'Notes on the boiler quotes', 'Quote A is cheaper.'],
      [5, 3, 'Gift ideas', 'A book'],
    ]) {
      sql(
        "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, operation, state, result)" +
          " VALUES (?1, '2026-01-02T09:00:00Z', '2026-01-02T09:00:00Z', ?2, '2026-01-02T09:00:00Z', 'owner_input', ?3, 'prepare', 'waiting_owner', json_object('draft_id', ?4, 'receipt', 'artifact_saved'))",
        caseId, 900 + caseId, what, draftId,
      );
      sql(
        "INSERT INTO prepared_drafts (id, responsibility_id, version, created_at, title, kind, body, rationale, source_refs, source_node_id, source_changed_at, next_step)" +
          " VALUES (?1, ?2, 1, '2026-01-02T09:05:00Z', ?3, 'checklist', replace(?4, '|', char(10)), 'You asked for it', '[\"message:1\"]', ?5, '2026-01-02T09:00:00Z', '')",
        draftId, caseId, what, body, 900 + caseId,
      );
    }
    await page.reload();
    const first = page.locator('li[data-draft="1"]');
    await first.waitFor();
    assert.equal(await first.locator('.draft-body').textContent(), 'Passport\nTickets for Jo Marsh');
    // Neither source is a live graph node any more: both read as written from older information.
    assert.equal(await page.locator('li[data-disposition="draft"] [data-stale]').count(), 3);
    assert.doesNotMatch(await page.textContent('#surface'), /\[\[/, 'no alias reaches the owner');
    assert.equal(await page.locator('button[data-decision="approve"]').count(), 0, 'a stale draft cannot be approved');
    await shot('workspace');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('workspace-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // Decided elsewhere after the list was shown: the core's refusal is shown and the draft as it stands.
    watching = false;
    sql("UPDATE prepared_drafts SET disposition = 'not_now' WHERE id = 3");
    await page.locator('li[data-draft="3"] button[data-decision="use"]').click();
    await page.waitForSelector('.notice >> text=draft is no longer awaiting a decision');
    await page.waitForSelector('li[data-draft="3"][data-disposition="not_now"] >> text=Put aside for now.');
    watching = true;

    await first.locator('button[data-decision="use_with_changes"]').click();
    const editor = first.locator('textarea');
    assert.equal(await editor.inputValue(), 'Passport\nTickets for Jo Marsh');
    await editor.fill('Passport\nTickets for Jo Marsh\nSun cream');
    await first.locator('button', { hasText: 'Use my version' }).click();
    const fresh = page.locator('li[data-draft="4"][data-disposition="used"]');
    await fresh.waitFor();
    assert.equal(await fresh.locator('.draft-body').textContent(), 'Passport\nTickets for Jo Marsh\nSun cream');
    assert.match(await fresh.locator('.item-meta').first().textContent(), /version 2/);
    await page.waitForSelector('li[data-draft="1"][data-disposition="superseded"]');
    assert.equal(sql("SELECT disposition FROM prepared_drafts WHERE id = 1"), 'superseded');
    assert.equal(sql("SELECT version || ' ' || disposition FROM prepared_drafts WHERE id = 4"), '2 used');
    assert.doesNotMatch(sql('SELECT body FROM prepared_drafts WHERE id = 4'), /Jo Marsh/, 'the edit is stored in alias form');

    const decides = [];
    const onRequest = (r) => {
      if (r.url().endsWith('/api/drafts/decide')) decides.push(r.postData());
    };
    page.on('request', onRequest);
    const second = page.locator('li[data-draft="2"]');
    // Escape puts the editor away unsent, back on the button that opened it.
    await second.locator('button[data-decision="use_with_changes"]').click();
    await second.locator('textarea').press('Escape');
    assert.equal(await second.locator('textarea').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.decision), 'use_with_changes');
    await second.locator('button[data-decision="not_useful"]').click();
    await second.locator('label', { hasText: 'I do this myself' }).click();
    await second.locator('button[type="submit"]', { hasText: 'Not useful' }).dblclick();
    await page.waitForSelector('li[data-draft="2"][data-disposition="not_useful"] >> text=Reason: I do this myself.');
    page.off('request', onRequest);
    assert.equal(decides.length, 1, 'a double tap sends one decision');
    assert.deepEqual(JSON.parse(decides[0]), { id: 2, decision: 'not_useful', reason: 'mine' });
    assert.equal(sql("SELECT disposition || ' ' || decision_reason FROM prepared_drafts WHERE id = 2"), 'not_useful mine');
    assert.equal(await page.locator('li[data-disposition="draft"]').count(), 0);
    assert.equal(new URL(page.url()).search, '?surface=workspace', 'nothing of a draft goes into the address');
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
    await shot('workspace-decided');
  });

  await step('waiting actions: a draft left as "mine", a permission granted, the pile\'s "Got it"', async () => {
    const at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    sql(
      "INSERT INTO action_outbox (id, created_at, updated_at, action_type, params, status, disposition, reason_codes, proposed_by)" +
        " VALUES (1, ?1, ?1, 'email.send', json_object('to', ?2, 'subject', ?3, 'body', ?4), 'proposed', 'notify_confirm', '[\"manual_email_draft\"]', 'user')",
      at, 'bob@example.org', 'Friday <b>plans</b>', 'See you at five',
    );
    sql(
      "INSERT INTO messages (id, source, source_record_id, sender_raw, ts, body, subject, is_bulk, processed)" +
        " VALUES (8101, 'mail', 'stage-1', 'bob@example.org', ?1, 'Are we still on for Friday?', 'Friday', 0, 1)",
      at,
    );
    sql("UPDATE action_outbox SET source_refs = '[\"messages:8101\"]' WHERE id = 1");
    sql(
      "INSERT INTO action_outbox (id, created_at, updated_at, action_type, params, status, disposition, reason_codes, source_refs, tainted)" +
        " VALUES (2, ?1, ?1, 'memory.note', json_object('body', ?2), 'proposed', 'notify_confirm', '[\"taint_requires_confirmation\"]', '[\"message:3\"]', 1)",
      at, 'Pat likes tea',
    );
    sql("INSERT INTO recommendations (id, ts, reason_codes, goal_refs, delivered) VALUES (900, ?1, '[\"coalesced_member\"]', '[]', 0)", at);
    sql(
      "INSERT INTO intake_decisions (id, created_at, source_ref, source, decision, action_type, summary, recommendation_id)" +
        " VALUES (1, ?1, 'messages:8001', 'whatsapp', 'notice', 'remember_date', 'A birthday on Sunday', 900)",
      at,
    );
    await page.goto(`${base}/`);
    await page.click('nav >> text=Actions');
    assert.equal(new URL(page.url()).search, '?surface=actions');
    const draft = page.locator('#stage-waiting li[data-action="1"]');
    await draft.waitFor();
    assert.match(await draft.textContent(), /Email to bob@example\.org/);
    assert.match(await draft.textContent(), /You haven't said Kavio can always do this, so it asks first\./);
    // Route texts go in as text: the subject's markup is shown, not parsed.
    assert.equal(await draft.locator('.stage-subject').textContent(), 'Friday <b>plans</b>');
    assert.equal(await draft.locator('b').count(), 0);
    assert.doesNotMatch(await draft.textContent(), /\[object /);
    assert.equal(await draft.locator('dl.facts dd', { hasText: 'bob@example.org' }).count(), 1);
    await draft.locator('button[data-role="do-it"]', { hasText: 'Send' }).waitFor();
    await draft.locator('.stage-evidence summary').click();
    assert.match(await draft.locator('.stage-sources').textContent(), /Are we still on for Friday\?/);
    await page.waitForSelector('#stage-pile li[data-decision="1"] >> text=A birthday on Sunday');
    await page.waitForSelector('#stage-policies li[data-type="email.send"] >> text=Sending emails');
    await page.waitForSelector('#stage-recent >> text=Nothing was done or left in the last two weeks.');
    await shot('actions');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('actions-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await draft.locator('button[data-role="leave-it"]').click();
    const reasons = draft.locator('input[type="radio"]');
    assert.equal(await reasons.count(), 4);
    assert.equal(await draft.locator('input:checked').count(), 0, 'the reason is optional');
    await draft.locator('label', { hasText: 'I will do it myself' }).click();
    const before = requests.filter((u) => u.endsWith('/api/agency/decide')).length;
    await draft.locator('button[data-role="confirm-leave"]', { hasText: 'Leave it' }).dblclick();
    await page.waitForSelector('#stage-recent li[data-action="1"] >> text=You said leave it.');
    await draft.waitFor({ state: 'detached' });
    assert.equal(requests.filter((u) => u.endsWith('/api/agency/decide')).length - before, 1, 'a double tap sends one request');
    assert.equal(sql('SELECT status FROM action_outbox WHERE id = 1'), 'rejected');
    assert.equal(sql("SELECT COUNT(*) FROM feedback WHERE signal = 'reject' AND reason = 'action:1:mine'"), '1');

    const note = page.locator('#stage-waiting li[data-action="2"]');
    const grant = note.locator('button[data-role="grant"]');
    await grant.waitFor();
    assert.match(await note.locator('.stage-grant').textContent(), /Saving memory notes from connected sources/);
    // The row changed since the offer was shown: the core's words, and the offer afresh.
    sql("UPDATE action_outbox SET updated_at = '2026-01-01T00:00:00Z' WHERE id = 2");
    watching = false;   // the refusal is a 409 on purpose
    await grant.click();
    await page.waitForSelector('#stage-waiting .flash >> text=That permission offer has changed');
    watching = true;
    assert.doesNotMatch(readFileSync(env.QUENDO_CONFIG, 'utf8'), /memory\.note/);
    await grant.click();
    await page.waitForSelector('#stage-waiting .flash >> text=Allowed from now on: Saving memory notes from connected sources.');
    await note.waitFor();
    assert.equal(await note.locator('button[data-role="grant"]').count(), 0);
    assert.equal(sql('SELECT status FROM action_outbox WHERE id = 2'), 'proposed');
    assert.match(readFileSync(env.QUENDO_CONFIG, 'utf8'), /memory\.note/);

    await page.locator('#stage-pile li[data-decision="1"] button[data-role="got-it"]').click();
    await page.waitForSelector('#stage-pile >> text=Nothing noticed is waiting for you.');
    assert.equal(sql('SELECT resolved FROM intake_decisions WHERE id = 1'), '1');
    assert.equal(sql('SELECT COUNT(*) FROM feedback WHERE rec_id = 900'), '1');
    assert.doesNotMatch(await page.textContent('#surface'), /\[\[/, 'no alias reaches the owner');
    await shot('actions-settled');

    // A calendar write a crash left without its outcome: the owner checks
    // and settles it, and the history says what he said.
    sql(
      "INSERT INTO action_outbox (id, created_at, updated_at, action_type, params, status, disposition, reason_codes, source_refs, tainted)" +
        " VALUES (903, ?1, ?1, 'calendar.create', json_object('title', 'Dentist'), 'executing', 'notify_confirm', '[]', '[]', 0)",
      at,
    );
    await page.reload();
    const left = page.locator('#stage-recent li[data-action="903"][data-code="interrupted_uncertain"]');
    await left.waitFor();
    assert.match(await left.textContent(), /stopped before it could tell whether it happened/);
    await left.locator('button[data-role="not-happened"]', { hasText: 'It did not happen' }).waitFor();
    const settles = requests.filter((u) => u.endsWith('/api/agency/decide')).length;
    await left.locator('button[data-role="happened"]', { hasText: 'It happened' }).dblclick();
    await page.waitForSelector('#stage-recent .flash >> text=Noted: it happened.');
    await page.waitForSelector('#stage-recent li[data-action="903"] >> text=You checked and said it happened.');
    assert.equal(await page.locator('#stage-recent li[data-action="903"] button[data-role="happened"]').count(), 0);
    assert.equal(requests.filter((u) => u.endsWith('/api/agency/decide')).length - settles, 1, 'a double tap settles once');
    assert.equal(sql('SELECT status || \' \' || result FROM action_outbox WHERE id = 903'), 'executed owner_settled_happened');
    await shot('actions-interrupted-settled');
  });

  await step('waiting actions: the pile\'s "Ignore it", then a refused decision and a busy read in the core\'s words', async () => {
    const at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    sql(
      "INSERT INTO action_outbox (id, created_at, updated_at, action_type, params, status, disposition, reason_codes, proposed_by)" +
        " VALUES (3, ?1, ?1, 'email.send', json_object('to', ?2, 'subject', ?3, 'body', ?4), 'proposed', 'notify_confirm', '[\"manual_email_draft\"]', 'user')",
      at, 'cy@example.org', 'Later', 'Soon',
    );
    sql("INSERT INTO recommendations (id, ts, reason_codes, goal_refs, delivered) VALUES (901, ?1, '[\"coalesced_member\"]', '[]', 0)", at);
    sql(
      "INSERT INTO intake_decisions (id, created_at, source_ref, source, decision, action_type, summary, recommendation_id)" +
        " VALUES (2, ?1, 'messages:8002', 'mail', 'notice', 'remember_date', 'A dentist visit', 901)",
      at,
    );
    await page.goto(`${base}/?surface=actions`);
    await page.locator('#stage-pile li[data-decision="2"] button[data-role="ignore-it"]', { hasText: 'Ignore it' }).click();
    await page.waitForSelector('#stage-pile >> text=Nothing noticed is waiting for you.');
    assert.equal(sql('SELECT resolved FROM intake_decisions WHERE id = 2'), '1');
    assert.equal(sql("SELECT COUNT(*) FROM feedback WHERE rec_id = 901 AND signal = 'dismiss'"), '1');
    const item = page.locator('#stage-waiting li[data-action="3"]');
    await item.waitFor();
    // Settled elsewhere while the window still shows it: the route says so.
    sql("UPDATE action_outbox SET status = 'rejected' WHERE id = 3");
    watching = false;   // the refusal below is a 404 on purpose
    await item.locator('button[data-role="leave-it"]').click();
    await item.locator('button[data-role="confirm-leave"]').click();
    await item.locator('[role="alert"] >> text=nothing is waiting under that number').waitFor();
    assert.equal(await item.locator('button[data-role="confirm-leave"]').isDisabled(), false);

    // A busy read says so in the core's words and offers a retry.
    const busy = 'Kavio is busy saving local work. Please try again.';
    let answers = 1;
    await page.route(`${base}/api/agency`, (route) => {
      if (!answers) return route.continue();
      answers -= 1;
      return route.fulfill({
        status: 503,
        contentType: 'application/json',
        body: JSON.stringify({ error: busy, code: 'local_storage_busy', retryable: true }),
      });
    });
    await page.goto(`${base}/?surface=actions`);
    await page.waitForSelector(`#stage-waiting .notice >> text=${busy}`);
    await page.click('#stage-waiting .notice button:has-text("Try again")');
    await page.waitForSelector('#stage-waiting li[data-action="2"]');
    await page.unrouteAll();
    watching = true;
  });

  await step('a prepared code change shows its files, tests and exact diff before "Merge"', async () => {
    const diff = 'diff --git a/greeting.txt b/greeting.txt\n--- a/greeting.txt\n+++ b/greeting.txt\n@@ -1 +1,2 @@\n Hi\n+Hello <b>there</b>\n';
    sql(
      "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes)" +
        " VALUES ('2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z', 'code.merge', json_object('change_action_id', 7," +
        " 'branch', 'kavio/selfmod-7-x', 'base', 'a', 'commit', 'b', 'files', json_array('greeting.txt'), 'changed_lines', 1," +
        " 'test_summary', '3 tests passed', 'diff', ?1, 'title', 'Friendlier greeting'), 'proposed', 'conversation_confirm'," +
        " '[\"code_change_prepared\", \"code_merge_requires_tap\"]')",
      diff,
    );
    const id = sql("SELECT MAX(id) FROM action_outbox WHERE action_type = 'code.merge'");
    await page.goto(`${base}/?surface=actions`);
    const item = page.locator(`#stage-waiting li[data-action="${id}"]`);
    await item.waitFor();
    assert.match(await item.textContent(), /Merge a tested change to Kavio's own code: Friendlier greeting/);
    assert.equal(await item.locator('pre.stage-diff').textContent(), diff);
    assert.equal(await item.locator('pre.stage-diff b').count(), 0, 'the diff goes in as text');
    const box = await item.locator('pre.stage-diff').evaluate((e) => {
      const st = getComputedStyle(e);
      return [st.overflowY, st.fontFamily.includes('monospace')];
    });
    assert.deepEqual(box, ['auto', true]);
    assert.equal(await item.locator('dl.facts dd', { hasText: 'greeting.txt' }).count(), 1);
    assert.equal(await item.locator('dl.facts dd', { hasText: '3 tests passed' }).count(), 1);
    await item.locator('button[data-role="do-it"]', { hasText: 'Merge' }).waitFor();
    await item.locator('button[data-role="leave-it"]', { hasText: 'Leave it' }).waitFor();
    await shot('actions-code-merge');
    // Settled by hand so the later steps see the outbox as before.
    sql(`UPDATE action_outbox SET status = 'rejected', updated_at = '2026-01-05T09:00:00Z' WHERE id = ${Number(id)}`);
  });

  await step('an action a crash left executing is shown in the recent outcomes in the core\'s words', async () => {
    sql(
      "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes, proposed_by)" +
        " VALUES ('2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z', 'email.send', json_object('to', 'dee@example.org', 'subject', 'Left', 'body', 'x')," +
        " 'executing', 'notify_confirm', '[\"manual_email_draft\"]', 'user')",
    );
    const id = sql("SELECT MAX(id) FROM action_outbox WHERE status = 'executing'");
    await page.goto(`${base}/?surface=actions`);
    const item = page.locator(`#stage-recent li[data-action="${id}"]`);
    await item.waitFor();
    assert.equal(await item.getAttribute('data-code'), 'interrupted_uncertain');
    assert.equal(
      await item.locator('[role="status"]').textContent(),
      'Kavio started this and was stopped before it could tell whether it happened. Check before doing it again.',
    );
    assert.match(await item.textContent(), /Email to dee@example\.org/);
    assert.equal(await page.locator('#stage-recent li[data-code]').count(), 1);
    await shot('actions-interrupted');
    // Settled by hand so the later steps see the outbox as before.
    sql(`UPDATE action_outbox SET status = 'failed', failure = 'action_failed_or_uncertain' WHERE id = ${Number(id)}`);
  });

  // ---- reply options, the drafts' approval and "Not now" ----

  const outboxRowsFor = (caseId) =>
    sql(
      "SELECT COUNT(*) FROM action_outbox, json_each(action_outbox.source_refs) WHERE json_each.value = ?1",
      `responsibility:${caseId}`,
    );

  await step('a reply case is sent with one tap: one outbox row, one mail, and no second tap', async () => {
    const { case_id: caseId } = fixture(
      'reply-case', '--db', env.QUENDO_DB, '--from', 'Sam Reed <sam@example.org>', '--subject', 'Friday', '--body', 'Are you free on Friday?',
    );
    await page.goto(`${base}/?surface=intray`);
    const item = page.locator(`#waiting li[data-case="${caseId}"]`);
    await item.locator('.reply-option').nth(1).waitFor();
    assert.match(await item.textContent(), /Reply options/);
    assert.match(await item.textContent(), /Waiting for fresh evidence about what happened/);
    assert.equal(await item.locator('.reply-conversation .reply-text').textContent(), 'Are you free on Friday?');
    assert.match(await item.locator('.reply-conversation').textContent(), /Sam Reed/);
    assert.equal(await item.locator('[data-recipient]').textContent(), 'To sam@example.org');
    assert.deepEqual(await item.locator('.reply-option .item-title').allTextContents(), ['Confirm Friday', 'Ask for a time']);
    assert.deepEqual(await item.locator('.reply-option .reply-text').allTextContents(), [
      'Friday works for me.',
      'Happy to, what time suits you?',
    ]);
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('intray-reply-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await shot('intray-reply');

    const sends = [];
    const onRequest = (r) => {
      if (new URL(r.url()).pathname === '/api/responsibilities/reply') sends.push(r.postData());
    };
    page.on('request', onRequest);
    await item.locator('.reply-option[data-option="direct"] button[data-role="send"]').dblclick();
    // The sent case is done and leaves the list; its receipt stays above it.
    const receipt = page.locator('#waiting > .flash', { hasText: 'Sent: ' });
    await receipt.waitFor();
    await page.locator(`#waiting li[data-case="${caseId}"]`).waitFor({ state: 'detached' });
    page.off('request', onRequest);
    // The sink's own answer to the message's end, its first mail.
    assert.equal(await receipt.textContent(), 'Sent: "Confirm Friday". The mail server answered "250 2.0.0 OK queued as 1".');
    assert.equal(sends.length, 1, 'a double tap sends one request');
    assert.equal(JSON.parse(sends[0]).option_id, 'direct');
    // The sent case keeps no control that could send it again.
    const after = page.locator(`#waiting li[data-case="${caseId}"]`);
    assert.equal(await after.locator('button[data-role="send"]').count(), 0);
    assert.equal(outboxRowsFor(caseId), '1');
    assert.equal(
      sql("SELECT o.status FROM action_outbox o, json_each(o.source_refs) j WHERE j.value = ?1", `responsibility:${caseId}`),
      'executed',
    );
    const mails = await until('the reply in the mail sink', () => sink.messages().length && sink.messages());
    assert.equal(mails.length, 1);
    assert.deepEqual(mails[0].rcpt_to, ['sam@example.org']);
    assert.match(mails[0].eml, /Subject: Re: Friday/);
    assert.match(mails[0].eml, /Friday works for me\./);
    assert.equal(sql('SELECT state FROM responsibilities WHERE id = ?1', caseId), 'done', 'a sent reply settles its case');
    assert.equal(new URL(page.url()).search, '?surface=intray', 'nothing of a reply goes into the address');
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
    await shot('intray-reply-sent');
  });

  await step('a reply to a vaulted name at an address the vault does not know waits for the owner to confirm that address', async () => {
    core('vault', 'add', 'Rhea Lind', '--kind', 'person', '--role', 'contact', '--variant', 'rhea@example.org');
    const { case_id: caseId } = fixture(
      'reply-case', '--db', env.QUENDO_DB, '--from', 'Rhea Lind <rhea@evil.test>', '--subject', 'Friday', '--body', 'Are you free on Friday?',
    );
    const mailsBefore = sink.messages().length;
    await page.goto(`${base}/?surface=intray`);
    const item = page.locator(`#waiting li[data-case="${caseId}"]`);
    await item.locator('.reply-option').nth(1).waitFor();
    assert.equal(await item.locator('[data-recipient]').textContent(), 'To rhea@evil.test');
    const warning = item.locator('[data-recipient-warning="recipient_not_in_vault_for_name"]');
    assert.match(await warning.textContent(), /someone you know, but not at rhea@evil\.test/);
    assert.equal(await warning.locator('[data-known-recipients]').textContent(), 'You know them at rhea@example.org.');
    const sendButton = item.locator('.reply-option[data-option="direct"] button[data-role="send"]');
    assert.equal(await sendButton.isDisabled(), true, 'no send before the address is confirmed');
    // A tap that skips the confirm step is refused by the core, and nothing is written.
    watching = false;
    const bare = await page.evaluate(async (id) => {
      const listed = await (await fetch('/api/responsibilities')).json();
      const c = listed.pending.find((p) => p.id === id);
      const r = await fetch('/api/responsibilities/reply', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, option_id: 'direct', revision: c.reply.revision }),
      });
      return { status: r.status, body: await r.json(), known: c.reply.known_recipients };
    }, caseId);
    assert.equal(bare.status, 409);
    assert.equal(bare.body.error, 'confirm the address this reply goes to');
    assert.deepEqual(bare.known, ['rhea@example.org']);
    assert.equal(outboxRowsFor(caseId), '0');
    await shot('intray-reply-confirm');
    watching = true;   // the refusal above was a 409 on purpose
    await item.locator('[data-role="confirm-recipient"]').check();
    assert.equal(await sendButton.isDisabled(), false);
    const sends = [];
    const onRequest = (r) => {
      if (new URL(r.url()).pathname === '/api/responsibilities/reply') sends.push(r.postData());
    };
    page.on('request', onRequest);
    await sendButton.click();
    const receipt = page.locator('#waiting > .flash', { hasText: 'Sent: ' });
    await receipt.waitFor();
    page.off('request', onRequest);
    assert.equal(
      await receipt.textContent(),
      `Sent: "Confirm Friday". The mail server answered "250 2.0.0 OK queued as ${mailsBefore + 1}".`,
    );
    assert.equal(sends.length, 1);
    assert.equal(JSON.parse(sends[0]).confirm_recipient, 'rhea@evil.test');
    const mails = await until('the confirmed reply in the mail sink', () => sink.messages().length > mailsBefore && sink.messages());
    assert.equal(mails.length, mailsBefore + 1);
    assert.deepEqual(mails[mails.length - 1].rcpt_to, ['rhea@evil.test']);
    assert.equal(outboxRowsFor(caseId), '1');
  });

  await step('reply options changed behind the window: the core\'s 409 on the case as it stands, then an edit and a dismissal', async () => {
    const { case_id: caseId } = fixture(
      'reply-case', '--db', env.QUENDO_DB, '--from', 'Lee Park <lee@example.org>', '--subject', 'Lunch', '--body', 'Lunch on Friday?',
    );
    const mailsBefore = sink.messages().length;
    await page.goto(`${base}/?surface=intray`);
    const item = page.locator(`#waiting li[data-case="${caseId}"]`);
    await item.locator('.reply-option[data-option="direct"] button[data-role="send"]').waitFor();
    // Another window edits a reply: the one shown here is no longer the current one.
    const edited = await page.evaluate(async (id) => {
      const listed = await (await fetch('/api/responsibilities')).json();
      const c = listed.pending.find((p) => p.id === id);
      const r = await fetch('/api/responsibilities/reply/decide', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, decision: 'edit', revision: c.reply.revision, option_id: 'direct', body: 'Friday lunch works.' }),
      });
      return r.status;
    }, caseId);
    assert.equal(edited, 200);
    watching = false;   // the refusal is a 409 on purpose
    await item.locator('.reply-option[data-option="direct"] button[data-role="send"]').click();
    await page.waitForSelector(`#waiting li[data-case="${caseId}"] .notice >> text=the displayed replies have changed; reload them`);
    watching = true;
    assert.equal(await item.locator('.reply-option[data-option="direct"] .reply-text').textContent(), 'Friday lunch works.');
    assert.equal(outboxRowsFor(caseId), '0');
    assert.equal(sink.messages().length, mailsBefore);
    await shot('intray-reply-refused');

    // His own version of the warmer reply, through the window.
    await item.locator('.reply-option[data-option="warmer"] button[data-role="edit"]').click();
    const editor = item.locator('.reply-option[data-option="warmer"] textarea');
    assert.equal(await editor.inputValue(), 'Happy to, what time suits you?');
    await editor.press('Escape');
    assert.equal(await item.locator('textarea').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.role), 'edit');
    await item.locator('.reply-option[data-option="warmer"] button[data-role="edit"]').click();
    await editor.fill('Happy to! One o\'clock at the usual place?');
    await item.locator('button[type="submit"]', { hasText: 'Save my version' }).click();
    await page.waitForSelector('#waiting .flash >> text=It is sent only when you tap Send.');
    assert.equal(
      await item.locator('.reply-option[data-option="warmer"] .reply-text').textContent(),
      'Happy to! One o\'clock at the usual place?',
    );
    assert.equal(outboxRowsFor(caseId), '0');

    await item.locator('button[data-role="dismiss"]').click();
    await page.waitForSelector('#waiting .flash >> text=The replies were put away; nothing was sent.');
    assert.equal(sql('SELECT state FROM responsibilities WHERE id = ?1', caseId), 'cancelled');
    assert.equal(await page.locator(`#waiting li[data-case="${caseId}"]`).count(), 0);
    assert.equal(sink.messages().length, mailsBefore);
  });

  await step('prepared drafts: a draft on current information is approved, another put aside with "Not now"', async () => {
    const approve = fixture(
      'current-draft', '--db', env.QUENDO_DB, '--title', 'Thank-you note for the neighbours', '--body', '- Thank them for the parcel\n- Sign it from us both',
      '--next-step', 'Post the note through their door',
    );
    const later = fixture(
      'current-draft', '--db', env.QUENDO_DB, '--title', 'Shopping list for Sunday', '--body', 'Eggs\nFlour', '--next-step', 'Order it',
    );
    await page.goto(`${base}/?surface=workspace`);
    const first = page.locator(`li[data-draft="${approve.draft_id}"]`);
    await first.waitFor();
    assert.equal(await first.locator('[data-stale]').count(), 0, 'written from current information');
    assert.match(await first.textContent(), /Next step: Post the note through their door/);
    await shot('workspace-current');
    await first.locator('button[data-decision="approve"]', { hasText: 'Go ahead with the next step' }).click();
    await page.waitForSelector(`li[data-draft="${approve.draft_id}"][data-disposition="approved"] >> text=Approved: Kavio goes ahead with the next step.`);
    assert.equal(sql('SELECT disposition FROM prepared_drafts WHERE id = ?1', approve.draft_id), 'approved');
    assert.equal(
      sql("SELECT json_extract(operation_payload, '$.approved_draft_id') FROM responsibilities WHERE id = ?1", approve.case_id),
      String(approve.draft_id),
    );

    const second = page.locator(`li[data-draft="${later.draft_id}"]`);
    await second.locator('button[data-decision="not_now"]').click();
    await page.waitForSelector(`li[data-draft="${later.draft_id}"][data-disposition="not_now"] >> text=Put aside for now.`);
    assert.equal(sql('SELECT disposition FROM prepared_drafts WHERE id = ?1', later.draft_id), 'not_now');
    assert.equal(sql('SELECT state FROM responsibilities WHERE id = ?1', later.case_id), 'waiting_owner');
    await shot('workspace-approved');
  });

  await step('threads: an instruction in the owner\'s words is queued once, a blank one refused in the core\'s words', async () => {
    await page.goto(`${base}/`);
    await page.click('nav >> text=Threads');
    assert.equal(new URL(page.url()).search, '?surface=threads');
    const form = page.locator('form.instruct-form');
    await form.locator('#instruct-module option[value="finance"]').waitFor({ state: 'attached' });
    watching = false;   // the blank instruction is a 400 on purpose
    await form.locator('button[type="submit"]').click();
    await page.waitForSelector('.instruct-problem [role="alert"] >> text=Write an instruction of up to 4000 characters');
    watching = true;
    const before = requests.filter((u) => u.endsWith('/api/threads/instruct')).length;
    await form.locator('#instruct-text').fill('Ask Jo Marsh whether the deposit came back');
    await form.locator('#instruct-module').selectOption('finance');
    await form.locator('button[type="submit"]').dblclick();
    await page.waitForSelector('.instruct .flash >> text=Queued for consideration');
    assert.equal(requests.filter((u) => u.endsWith('/api/threads/instruct')).length - before, 1, 'a double press sends one request');
    assert.equal(await form.locator('#instruct-text').inputValue(), '');
    assert.equal(await page.locator('.instruct-problem [role="alert"]').count(), 0);
    assert.equal(sql('SELECT COUNT(*) FROM thread_instructions'), '1');
    const body = sql('SELECT body FROM thread_instructions');
    assert.doesNotMatch(body, /Jo Marsh/, 'the stored instruction holds aliases');
    assert.match(body, /^Ask \[\[/);
    const node = Number(sql('SELECT source_node_id FROM thread_instructions'));
    assert.equal(sql('SELECT type FROM graph_nodes WHERE id = ?1', node), 'task');
    assert.equal(sql("SELECT reason FROM graph_changes WHERE node_id = ?1", node), 'owner_instruction');
    assert.equal(sql('SELECT modules FROM thread_preferences WHERE source_node_id = ?1', node), '["finance"]');
    await shot('threads');
  });

  await step('threads: the open threads under their groups; opening one and pressing Close ends it', async () => {
    const at = new Date(Date.now() - 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
    sql(
      "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, updated_at)" +
        " VALUES (9500, 'obligation', 'obligation:9500', 'Return the ladder to Dana', ?1, '[]', 'active', 1, ?2, ?2)",
      JSON.stringify({ state: 'promised', debtor: 'owner', creditor: 'Dana', what: 'the ladder' }),
      at,
    );
    sql(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, operation, state, evidence)" +
        " VALUES (?1, ?1, 9500, ?1, 'r', 'Keep it moving', 'ask', 'pending', '[]')",
      at,
    );
    await page.goto(`${base}/?surface=threads`);
    await page.waitForSelector('.thread-group li.thread-row[data-thread="9500"]');
    const group = await page.locator('li.thread-row[data-thread="9500"]').getAttribute('data-group');
    assert.equal(await page.locator(`.thread-group[data-group="${group}"] li.thread-row[data-thread="9500"]`).count(), 1);
    await page.click('li.thread-row[data-thread="9500"] .thread-open');
    await page.waitForSelector('.thread-page[data-thread="9500"] .thread-title');
    await shot('thread-page');
    await page.click('.thread-page button[data-op="close"]');
    await page.waitForSelector('.thread-page[data-thread="9500"][data-state="closed"] button[data-op="reopen"]');
    assert.notEqual(sql('SELECT closed_at FROM thread_preferences WHERE source_node_id = 9500'), '');
    await page.click('.thread-back');
    await page.waitForSelector('.threads-body .thread-total, .threads-body .state-empty');
    assert.equal(await page.locator('li.thread-row[data-thread="9500"]').count(), 0, 'a closed thread leaves the open list');
    await page.click('.thread-tab[data-state="closed"]');
    await page.waitForSelector('li.thread-row[data-thread="9500"]');
    await shot('threads-closed');
  });

  await step('threads: Move withdraws the owner-approved action and shows it proposed again, still approved', async () => {
    const at = new Date(Date.now() - 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
    sql(
      "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)" +
        " VALUES (9600, 'task', 'task:9600', 'Email the builder about Friday', '{}', '[]', 'active', ?1, ?1)",
      at,
    );
    sql(
      "INSERT INTO action_outbox(id, created_at, updated_at, action_type, target, params, status, disposition, reason_codes," +
        " features_used, goal_refs, source_refs, tainted, requires_confirmation, proposed_by, approved_by, approved_at)" +
        " VALUES (9601, ?1, ?1, 'email.send', 'bob@example.org', ?2, 'approved', 'notify_confirm', '[\"prepared_reply\"]'," +
        " '[]', '[]', '[]', 0, 1, 'kavio', 'owner', ?1)",
      at,
      JSON.stringify({ to: 'bob@example.org', subject: 'Friday', body: 'See you at five' }),
    );
    sql(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment, operation, state, evidence, action_id)" +
        " VALUES (?1, ?1, 9600, ?1, 'r', 'Tell the builder', 'propose_action', 'waiting_action', '[]', 9601)",
      at,
    );
    await page.goto(`${base}/?surface=threads`);
    await page.waitForSelector('li.thread-row[data-thread="9600"]');
    await page.click('li.thread-row[data-thread="9600"] .thread-open');
    await page.waitForSelector('.thread-page[data-thread="9600"] select.thread-move');
    await page.selectOption('.thread-page select.thread-move', 'home');
    await page.click('.thread-page button[data-op="move"]');
    await page.waitForSelector('.thread-page[data-thread="9600"] .thread-moved .thread-proposed');
    const fresh = sql("SELECT id FROM action_outbox WHERE id != 9601 AND action_type = 'email.send' ORDER BY id DESC LIMIT 1");
    assert.equal(await page.locator('.thread-moved .thread-withdrawn').textContent(), 'Withdrawn: action 9601');
    assert.equal(await page.locator('.thread-moved .thread-proposed').textContent(), `Proposed again: action ${fresh}`);
    assert.equal(sql('SELECT status FROM action_outbox WHERE id = 9601'), 'rejected');
    assert.equal(sql(`SELECT status FROM action_outbox WHERE id = ${fresh}`), 'approved');
    assert.match(sql(`SELECT reason_codes FROM action_outbox WHERE id = ${fresh}`), /owner_approval_kept/);
    assert.equal(sql('SELECT action_id FROM responsibilities WHERE source_node_id = 9600'), String(fresh));
    assert.equal(sql("SELECT origin FROM thread_homes WHERE node_id = 9600"), 'move');
    await shot('thread-moved');
  });

  await step('old page addresses and unbuilt surfaces answer inside the window', async () => {
    await page.goto(`${base}/mind`);
    assert.equal(new URL(page.url()).search, '?surface=mind');
    await page.waitForSelector('li[data-goal]');
    await page.goto(`${base}/?surface=elsewhere`);
    await page.waitForSelector('text=This page is not part of this version of the window yet.');
    await shot('later-surface');
  });

  await step('dark and light follow the system setting', async () => {
    await page.goto(`${base}/`);
    await page.waitForSelector('#status[data-ready="true"]');
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(light, dark);
    await shot('start-dark');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await step('the text fits the smallest window and shows no raw values', async () => {
    const fits = ['', 'mind', 'intray', 'inside', 'settings', 'calendar', 'workspace', 'actions', 'threads'];
    // A code is a word joined by `_` or `.`: a key, a table or a dotted name. Mail
    // addresses, host names, file names and "e.g." are the owner's own words.
    // Model names and tags ("qwen3.5", "q4_K_M") are the owner's own, and a setting
    // the owner is told to write into config.yaml is named as written.
    const allowed = /^(e\.g|i\.e|\w*\d\.\d\w*|q\d_K_[SML]|calendars\.google\.client_id|messages\.signal|upstream_hosts|[\w.+-]+@[\w.-]+|[\w-]+(\.[\w-]+)*\.(org|com|net|test|local|lan|example|md|txt|ics|pdf|json|yaml|yml|eml|png|jpg|html|js|css|db|py|sh))$/i;
    const joined = /(?<![\w.@])[A-Za-z][\w]*(?:[._][\w]+)+/g;
    const codes = new Set();
    for (const surface of [...fits, 'state', 'insights', 'accounts', 'review', 'duties', 'sessions', 'interview', 'setup', 'calendars', 'talk']) {
      await page.goto(`${base}/${surface ? `?surface=${surface}` : ''}`);
      await page.waitForSelector('#status[data-ready="true"]');
      await page.waitForFunction(() => !document.querySelector('.state-loading'));
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (fits.includes(surface)) assert.ok(overflow <= 0, `surface '${surface}' is ${overflow}px wider than the window`);
      const text = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(text, /\b(null|undefined|NaN|\[object Object\])\b/, `surface '${surface}' shows a raw value`);
      // No connector code, alias brackets, Mac word, unrounded number or ISO stamp reaches the owner.
      for (const raw of [/\bmcp:/, /\[\[/, /\bthis Mac\b|\bMac activity\b/, /\d\.\d{3,}/, /\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/]) {
        const seen = text.match(raw);
        if (seen) codes.add(`${surface || 'start'}: ${JSON.stringify(text.slice(Math.max(0, seen.index - 40), seen.index + 40))}`);
      }
      for (const m of text.matchAll(joined)) {
        const word = m[0].replace(/\.+$/, '');
        if (/[._]/.test(word) && !allowed.test(word)) {
          codes.add(`${surface || 'start'}: ${word} in ${JSON.stringify(text.slice(Math.max(0, m.index - 30), m.index + word.length + 30))}`);
        }
      }
    }
    assert.deepEqual([...codes], [], 'raw codes, stamps or words shown to the owner');
  });

  await step('pages and files answer with the table types', async () => {
    const get = (p) => fetch(`${base}${p}`, { headers: { Cookie: cookie } });
    for (const p of ['/', '/canvas']) {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.match(r.headers.get('content-security-policy'), /connect-src 'self'/);
    }
    const types = {
      '/styles.css': 'text/css; charset=utf-8',
      '/surfaces/start.css': 'text/css; charset=utf-8',
      '/surfaces/inside.css': 'text/css; charset=utf-8',
      '/window.js': 'text/javascript; charset=utf-8',
      '/kit/api.js': 'text/javascript; charset=utf-8',
      '/surfaces/start.js': 'text/javascript; charset=utf-8',
      '/surfaces/talk.js': 'text/javascript; charset=utf-8',
      '/surfaces/settings.js': 'text/javascript; charset=utf-8',
      '/surfaces/mind.js': 'text/javascript; charset=utf-8',
      '/surfaces/intray.js': 'text/javascript; charset=utf-8',
      '/surfaces/inside.js': 'text/javascript; charset=utf-8',
      '/surfaces/calendar.js': 'text/javascript; charset=utf-8',
      '/surfaces/plan-removals.js': 'text/javascript; charset=utf-8',
      '/surfaces/accounts.js': 'text/javascript; charset=utf-8',
      '/surfaces/workspace.js': 'text/javascript; charset=utf-8',
      '/surfaces/actions.js': 'text/javascript; charset=utf-8',
      '/surfaces/tray.js': 'text/javascript; charset=utf-8',
      '/surfaces/threads.js': 'text/javascript; charset=utf-8',
      '/kit/pile.css': 'text/css; charset=utf-8',
      '/vendor/fonts/newsreader-var.woff2': 'font/woff2',
      '/vendor/fonts/newsreader-italic-var.woff2': 'font/woff2',
      '/vendor/fonts/dm-mono-400.woff2': 'font/woff2',
      '/vendor/fonts/dm-mono-500.woff2': 'font/woff2',
      '/vendor/qrcode.js': 'text/javascript; charset=utf-8',
      '/canvas/preview.js': 'text/javascript; charset=utf-8',
    };
    for (const [p, type] of Object.entries(types)) {
      const r = await get(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), type, p);
    }
    for (const p of ['/welcome/sharpie-0-00.svg']) {
      assert.equal((await get(p)).headers.get('content-type'), 'image/svg+xml', p);
    }
  });

  // Every surface of the window, for the privacy scan.
  const SCAN_SURFACES = [
    { name: 'scan-start', path: '/' },
    { name: 'scan-today', path: '/?surface=calendar' },
    { name: 'scan-mind', path: '/?surface=mind', ready: 'li[data-goal]' },
    { name: 'scan-intray', path: '/?surface=intray' },
    { name: 'scan-talk', path: '/?surface=talk' },
    { name: 'scan-inside', path: '/?surface=inside' },
    { name: 'scan-review', path: '/?surface=review' },
    { name: 'scan-drafts', path: '/?surface=workspace', ready: 'li[data-draft]' },
    { name: 'scan-actions', path: '/?surface=actions' },
    { name: 'scan-threads', path: '/?surface=threads' },
    { name: 'scan-settings', path: '/?surface=settings' },
    { name: 'scan-setup', path: '/?surface=setup' },
    { name: 'scan-accounts', path: '/?surface=accounts' },
  ];

  await step('privacy scan: no alias, no unexplained vault value, no outside request, no console error on any surface', async () => {
    const problems = await privacyScan(page, {
      base,
      surfaces: SCAN_SURFACES,
      realValues: () => sql('SELECT real_value FROM entities').split('\n').filter(Boolean),
      out: OUT,
    });
    assert.deepEqual(problems, []);
    assert.ok(existsSync(path.join(OUT, 'scan-intray-dark.png')));
  });

  await step('every request of the page goes to the core itself', async () => {
    const origin = new URL(base).origin;
    const foreign = requests.filter((u) => new URL(u).origin !== origin);
    assert.deepEqual(foreign, []);
    assert.ok(requests.length > 10);
  });

  await step('no console error on any surface', async () => {
    assert.deepEqual(consoleErrors, []);
  });

  await talkSteps(step, OUT);
  await talkCardSteps(step, OUT);
  await talkLoopSteps(step, OUT);
  await windowSurfaceSteps(step, OUT);

  // Last: the pass records its connection and heartbeat, which the work-area
  // steps above count on being absent.
  await step('"Read now" reads the saved note and shows what the pass did', async () => {
    await page.goto(`${base}/?surface=mind`);
    await page.click('#file-intake .scan-form button[type=submit]');
    const report = page.locator('#file-intake .scan-report p[data-visited]');
    await report.waitFor();
    assert.equal(await report.getAttribute('data-visited'), '1');
    assert.match(await report.textContent(), /^Read [01] of 1 file\(s\) looked at: /);
    await shot('mind-file-intake-read-now');
  });

  const failed = results.filter(([, err]) => err);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (err) {
  console.error(`browser suite could not run: ${err && err.message ? err.message : err}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  server.child.kill('SIGTERM');
  await until('kavio-core serve to stop', () => server.child.exitCode !== null || server.child.signalCode !== null).catch(
    () => server.child.kill('SIGKILL'),
  );
  ntfy.close();
  sink.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
