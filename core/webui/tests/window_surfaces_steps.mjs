// The window's day and knowledge surfaces in the browser: the day line, the
// calendar, threads, Mind with its Map and Inside, on a profile of their own
// filled by `kavio-core demo seed` (the calendar granted, one suggestion
// added), with their own `kavio-core serve` and Chromium profile at the
// smallest window size, 900×620.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, privacyScan, scratchProfile, sqlFor, startServer, stopServer, until } from './browser_harness.mjs';

// A zone where it is about midday now, so the suggestion later today has
// not ended whenever the suite runs.
const MIDDAY_OFFSET = 12 - new Date().getUTCHours();
const MIDDAY_ZONE = MIDDAY_OFFSET === 0 ? 'Etc/UTC' : `Etc/GMT${MIDDAY_OFFSET > 0 ? '-' : '+'}${Math.abs(MIDDAY_OFFSET)}`;
function todayAt(hour, minute = 0) {
  const local = new Date(Date.now() + MIDDAY_OFFSET * 3600e3);
  const wall = Date.UTC(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate(), hour, minute);
  return new Date(wall - MIDDAY_OFFSET * 3600e3).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export const SURFACES = [
  { name: 'surface-dayline', path: '/dayline', ready: '.day-column[data-day="today"] .day-block[data-block-id]' },
  { name: 'surface-calendar', path: '/?surface=calendars', ready: '.calendar-entry' },
  { name: 'surface-threads', path: '/?surface=threads', ready: '.threads-body .thread-total, .threads-body .state-empty' },
  { name: 'surface-mind', path: '/mind', ready: '#preferences' },
  { name: 'surface-mind-map', path: '/?surface=mind&view=map', ready: '#graph-explorer [data-node-id]' },
  { name: 'surface-inside', path: '/inside' },
];

export async function windowSurfaceSteps(step, OUT) {
  const { scratch, env } = scratchProfile('kavio-webui-surfaces-');
  const sql = sqlFor(env);
  const core = coreFor(env);
  let server;
  let context;
  let page;
  let base;
  const shots = path.join(OUT, 'surfaces');
  try {
    await step('surfaces: the demo profile is seeded and served', async () => {
      writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: MIDDAY_ZONE }), { mode: 0o600 });
      assert.match(core('demo', 'seed'), /^Seeded a fictional demo profile/);
      // The owner lets Kavio read the calendar, so its entries show by name.
      sql("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 0)");
      const agenda = Number(sql("SELECT id FROM agendas WHERE status = 'accepted' ORDER BY id DESC LIMIT 1"));
      for (const [from, to, title] of [[19, 20, 'Tidy the shed'], [20, 21, 'Sort the photos']])
        sql(
          "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, source_ref)" +
            " VALUES (?1, ?2, ?3, ?4, 'suggestion', 'flexible', 40, 'It keeps coming up.', '')",
          agenda, todayAt(from), todayAt(to), title,
        );
      server = startServer(env);
      const { base: b, token } = await server.ready;
      base = b;
      ({ context, page } = await openBrowser(scratch, { width: 900, height: 620 }));
      await page.goto(`${base}/auth?token=${token}`);
      await page.waitForSelector('#status[data-ready="true"]');
      mkdirSync(shots, { recursive: true });
    });
    if (!page) return;

    await step('surfaces: the day line draws both days on their minutes, its blocks focusable and zoomable by key', async () => {
      await page.goto(`${base}/dayline`);
      assert.equal(new URL(page.url()).search, '?surface=calendar');
      const today = page.locator('.day-column[data-day="today"]');
      await today.locator('.day-block[data-block-id] >> text=Team planning meeting').waitFor();
      const blocks = await today.locator('.day-block[data-block-id]').evaluateAll((els) =>
        els.map((e) => ({ id: e.dataset.blockId, title: e.querySelector('.day-block-title').textContent, tab: e.tabIndex, label: e.getAttribute('aria-label') })));
      const day = await (await page.request.get(`${base}/api/day`)).json();
      for (const title of ['Draft the Q3 deck', 'Team planning meeting']) {
        const shown = blocks.find((b) => b.title === title);
        assert.ok(shown, `${title} is drawn`);
        const block = day.today.blocks.find((b) => b.title === title);
        assert.equal(shown.id, String(block.id));
        assert.equal(shown.tab, 0);
        assert.ok(shown.label.startsWith(`${block.start}–${block.end}, ${title}, `), shown.label);
        // Placed on the route's minutes, as a share of the whole day.
        const top = await today.locator(`.day-block[data-block-id="${block.id}"]`).evaluate((e) => parseFloat(e.style.top));
        assert.ok(Math.abs(top - (block.start_min / 1440) * 100) < 0.01, `${title} sits at its start minute`);
      }
      assert.equal(await today.locator('.dl-now').count(), 1);
      assert.equal(await page.locator('.day-column[data-day="tomorrow"] .dl-viewport').count(), 1);
      const lane = today.locator('.dl-viewport');
      const span = () => lane.getAttribute('data-span');
      const before = Number(await span());
      await lane.focus();
      await page.keyboard.press('+');
      await until('the day line to zoom in', async () => Number(await span()) === Math.max(15, before / 2));
      await page.keyboard.press('0');
      await until('the day line to show the whole day', async () => (await span()) === '1440');
      // A pinch arrives as a wheel with Ctrl held.
      await lane.hover();
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -100);
      await page.keyboard.up('Control');
      await until('the pinch to zoom in', async () => Number(await span()) < 1440);
      await page.click('button[data-zoom="day"]');
      await until('the whole day again', async () => (await span()) === '1440');
      await lane.focus();
      for (let i = 0; i < 12; i += 1) await page.keyboard.press('+');
      await until('the day line to stop at a quarter hour', async () => (await span()) === '15');
      // Tab leaves the lane for its blocks and on: no trap.
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.matches('.day-block, .day-block button')));
      await page.locator('#day-work .dl-work-summary').waitFor();
      await page.screenshot({ path: path.join(shots, 'dayline-zoomed.png') });
    });

    await step('surfaces: a suggestion removed on the day line is skipped once, with its receipt and note field', async () => {
      await page.goto(`${base}/?surface=calendar`);
      const id = sql("SELECT id FROM agenda_blocks WHERE title = 'Tidy the shed'");
      const block = page.locator(`.day-column[data-day="today"] .day-block[data-block-id="${id}"]`);
      const posts = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/agenda/remove') posts.push(r);
      });
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/agenda/remove');
      await block.locator('button[data-action="lane-remove"]').click();
      const reply = await answered;
      assert.equal(reply.status(), 200);
      const receipt = await reply.json();
      assert.equal(receipt.block_id, Number(id));
      assert.equal(receipt.title, 'Tidy the shed');
      await page.waitForSelector(`.day-block[data-block-id="${id}"][data-status="skipped"]`);
      await page.waitForSelector(`.dl-receipt[data-removal-id="${receipt.removal_id}"] textarea[name="explanation"]`);
      assert.equal(await page.locator(`.day-block[data-block-id="${id}"] button[data-action="lane-remove"]`).count(), 0);
      assert.equal(posts.length, 1);
      assert.equal(sql('SELECT status FROM agenda_blocks WHERE id = ?1', Number(id)), 'skipped');
      assert.equal(sql('SELECT COUNT(*) FROM plan_removals'), '1');
      assert.equal(sql('SELECT block_id FROM plan_removals'), id);
      await page.screenshot({ path: path.join(shots, 'dayline-removed.png') });
    });

    await step("surfaces: a stale removal is refused in the core's words and the day reloads", async () => {
      const id = sql("SELECT id FROM agenda_blocks WHERE title = 'Sort the photos'");
      await page.locator(`.day-block[data-block-id="${id}"] button[data-action="lane-remove"]`).waitFor();
      // Changed behind the page: the token the page holds no longer fits.
      sql("UPDATE agenda_blocks SET title = 'Sort the old photos' WHERE id = ?1", Number(id));
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/agenda/remove');
      await page.click(`.day-block[data-block-id="${id}"] button[data-action="lane-remove"]`);
      assert.equal((await answered).status(), 409);
      await page.waitForSelector('.agenda-problem .notice >> text=That item has changed or is not a removable Kavio suggestion. Refresh the day.');
      await page.waitForSelector(`.day-block[data-block-id="${id}"] .day-block-title >> text=Sort the old photos`);
      assert.equal(sql('SELECT status FROM agenda_blocks WHERE id = ?1', Number(id)), 'planned');
    });

    await step('surfaces: a day reply of the wrong shape shows the error state, a busy one the route\'s words with a retry', async () => {
      await page.route(`${base}/api/day`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
      await page.goto(`${base}/?surface=calendar`);
      await page.waitForSelector('.day-page .notice >> text=Part of this window did not load.');
      await page.unroute(`${base}/api/day`);
      await page.route(`${base}/api/day`, (r) =>
        r.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'This read is still in progress; retry shortly.' }) }));
      await page.goto(`${base}/?surface=calendar`);
      await page.waitForSelector('.day-page .notice >> text=This read is still in progress; retry shortly.');
      await page.unroute(`${base}/api/day`);
      await page.click('.day-page .notice button');
      await page.waitForSelector('.day-column[data-day="today"] .day-block[data-block-id]');
    });

    await step("surfaces: the calendar's week shows the meeting and its next week loads through the week route", async () => {
      await page.goto(`${base}/?surface=calendars`);
      const meeting = page.locator('.calendar-view-week .calendar-entry', { hasText: 'Team planning meeting' });
      await meeting.waitFor();
      assert.equal(await page.locator('.calendar-view-week .calendar-entry.is-timed').count() > 0, true);
      const period = await page.textContent('.calendar-period');
      const week = await (await page.request.get(`${base}/api/calendar/week`)).json();
      const next = page.waitForResponse((r) => {
        const u = new URL(r.url());
        return u.pathname === '/api/calendar/week' && u.searchParams.get('date') === week.next;
      });
      await page.click('button[data-go="next"]');
      assert.equal((await next).status(), 200);
      await until('the next week to show', async () => (await page.locator('.calendar-day').first().getAttribute('data-date')) !== week.days[0].date);
      assert.equal(await page.locator('.calendar-day').count(), 7);
      assert.ok(period);
      // An entry opens its edit form from the keyboard.
      await page.click('button[data-go="previous"]');
      await meeting.waitFor();
      await meeting.focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('form.calendar-edit');
    });

    await step('surfaces: a node clicked on the map is read by id and opens with correct, confirm and reject', async () => {
      await page.goto(`${base}/mind`);
      assert.equal(new URL(page.url()).search, '?surface=mind');
      const answered = page.waitForResponse((r) => r.url() === `${base}/api/graph/map?scope=all`);
      await page.click('button.mind-view[data-view="map"]');
      const map = await (await answered).json();
      await page.waitForSelector('#graph-explorer [data-node-id]');
      const drawn = await page.locator('#graph-explorer [data-node-id]').evaluateAll((els) => els.map((e) => [e.dataset.nodeId, e.getAttribute('aria-label')]));
      assert.deepEqual(drawn, map.nodes.map((n) => [String(n.id), n.label]));
      const node = map.nodes.find((n) => !n.confirmed);
      assert.ok(node, 'the demo holds an unconfirmed node');
      const read = page.waitForResponse((r) => r.url() === `${base}/api/graph/node?id=${node.id}`);
      await page.click(`#graph-explorer [data-node-id="${node.id}"]`);
      const inspected = await (await read).json();
      const view = page.locator(`#graph-explorer .node-view[data-node-view="${node.id}"]`);
      await view.waitFor();
      assert.equal(await view.locator('h3').textContent(), inspected.label);
      const controls = await view.evaluate((v) => [...v.querySelectorAll(':scope > form button, :scope > .actions button')].map((b) => b.textContent));
      for (const name of ['Correct', 'Confirm', 'Reject']) assert.ok(controls.includes(name), `${name} in ${controls}`);
      // Keyboard: Enter on a focused node opens it too.
      const other = map.nodes.find((n) => n.id !== node.id);
      await page.focus(`#graph-explorer [data-node-id="${other.id}"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`#graph-explorer .node-view[data-node-view="${other.id}"]`);
      // The map zooms by key while it has focus, and Tab moves on from it.
      await page.focus('#graph-explorer svg.ge-map');
      const scale = () => page.locator('#graph-explorer .ge-layer').getAttribute('transform');
      const before = await scale();
      await page.keyboard.press('+');
      await until('the map to zoom by key', async () => (await scale()) !== before);
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.matches('#graph-explorer [data-node-id]')));
      await page.screenshot({ path: path.join(shots, 'map-node.png') });
    });

    await step('surfaces: a taught preference shows what the core holds about it and opens its fact in the graph', async () => {
      await page.goto(`${base}/mind`);
      await page.waitForSelector('#preferences form');
      const taught = page.waitForResponse((r) => r.url() === `${base}/api/preferences` && r.request().method() === 'POST');
      await page.fill('#preference-new', 'Keep Friday evenings free');
      await page.click('#preferences form button[type="submit"]');
      const answer = await (await taught).json();
      const held = answer.preferences.find((p) => p.value === 'Keep Friday evenings free');
      assert.ok(held, 'the route answers the new preference');
      const row = page.locator(`#preferences li[data-preference="${held.id}"]`);
      await row.waitFor();
      assert.equal(await row.locator('[data-field="confirmed"] dd').textContent(), 'by you');
      // The core's instant in the owner's zone, as every date and time reads.
      const zone = (await page.evaluate(async () => (await fetch('/api/onboarding/timezone')).json())).current;
      const want = new Intl.DateTimeFormat('en-GB', {
        weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone: zone,
      }).format(new Date(held.updated_at));
      await page.waitForFunction(([id, text]) =>
        document.querySelector(`#preferences li[data-preference="${id}"] [data-field="updated"] dd`)?.textContent === text, [held.id, want]);
      assert.equal(typeof held.node_id, 'number', 'a taught preference is a fact in the graph');
      const read = page.waitForResponse((r) => r.url() === `${base}/api/graph/node?id=${held.node_id}`);
      await row.locator(`[data-field="node"] button[data-node="${held.node_id}"]`).click();
      const node = await (await read).json();
      const view = page.locator(`#explore .node-view[data-node-view="${held.node_id}"]`);
      await view.waitFor();
      assert.equal(await view.locator('h3').textContent(), node.label);
      await page.screenshot({ path: path.join(shots, 'mind-preference.png') });
    });

    await step('surfaces: the map marks and centres search hits, and draws its other views', async () => {
      await page.goto(`${base}/?surface=mind&view=map`);
      await page.waitForSelector('#graph-explorer [data-node-id]');
      await page.fill('#map-search', 'Priya');
      await page.click('#graph-explorer .ge-search button[type="submit"]');
      await page.waitForSelector('#graph-explorer .ge-node.is-hit');
      const found = await (await page.request.get(`${base}/api/graph/search?q=Priya`)).json();
      const marked = await page.locator('#graph-explorer .ge-node.is-hit').evaluateAll((els) => els.map((e) => Number(e.dataset.nodeId)).sort());
      assert.deepEqual(marked, found.nodes.map((n) => n.id).sort());
      await page.click('#graph-explorer .ge-modes [data-mode="counts"]');
      await page.waitForSelector('#graph-explorer .ge-canvas [data-map-type="person"]');
      await page.click('#graph-explorer .ge-canvas [data-map-type="person"]');
      await page.waitForSelector('#graph-explorer .ge-note >> text=/^person: \\d+\\.$/');
      await page.click('#graph-explorer .ge-modes [data-mode="depth"]');
      await page.waitForSelector('#graph-explorer .ge-note >> text=Layers of true distance; at most 6, 12, 18 nodes a layer.');
    });

    await step('surfaces: a map bigger than its cap draws the cap and says so', async () => {
      const nodes = Array.from({ length: 620 }, (_, i) => ({ id: i + 1, type: 'claim', label: `Fact ${i + 1}`, confidence: 0.7, confirmed: false }));
      const edges = nodes.slice(1).map((n, i) => ({ id: i + 1, src: n.id, dst: (i % 40) + 1, type: 'about', confidence: 0.7, confirmed: false }));
      await page.route(`${base}/api/graph/map?scope=all`, (r) => r.fulfill({
        status: 200, contentType: 'application/json',
        body: JSON.stringify({ scope: 'all', status: 'active', nodes, edges, focus: null, total_nodes: 620, total_edges: edges.length }),
      }));
      await page.goto(`${base}/?surface=mind&view=map`);
      await page.waitForSelector('#graph-explorer .ge-note >> text=Drawing the first 500 of 620 nodes; search or open one to see the rest around it.');
      assert.equal(await page.locator('#graph-explorer [data-node-id]').count(), 500);
      await page.unroute(`${base}/api/graph/map?scope=all`);
    });

    await step('surfaces: a thread opens as a timeline, its folded steps open, and a missing file says so', async () => {
      const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
      await page.route(`${base}/api/threads?*`, (r) => r.fulfill(json({
        items: [{ node_id: 70, group: 'ready', display_title: 'The school trip form', lead: 'Signed by Friday', status: 'Ready for you', changed: true }],
        total: 1,
      })));
      await page.route(`${base}/api/threads/detail?node_id=70`, (r) => r.fulfill(json({
        node_id: 70, title: 'The school trip form', state: 'open', current_state: 'Waiting for your signature', revision: 3,
        resolution: { text: 'Signed and sent back', state: 'done' },
        timeline: [
          { id: 'beginning', kind: 'beginning', at: '2026-01-02T08:00:00Z', text: 'The school asked for the form', excerpt: 'Please sign the trip form.' },
          { id: 'p1', kind: 'process', minor: true, at: '2026-01-02T09:00:00Z', text: 'Read the source again', count: 3, texts: ['Read the mail', 'Read the form', 'Read the reply'] },
          { id: 'resolution', kind: 'resolution', at: '2026-01-03T08:00:00Z', text: 'Signed and sent back', state: 'done' },
        ],
        records: [{ id: 5, title: 'Sign the form', questions: [{ question: 'Does Mila go on the trip?', answer: 'Yes' }] }],
        inputs: { items: [{ id: 77, kind: 'file', title: 'trip-form.pdf' }] },
        threadspace: { label: 'What you added' },
      })));
      await page.route(`${base}/api/threads/files/77`, (r) => r.fulfill(json({ error: 'File not found' }, 404)));
      await page.goto(`${base}/?surface=threads`);
      await page.click('li.thread-row[data-thread="70"] .thread-open');
      const article = page.locator('.thread-page[data-thread="70"]');
      await article.waitFor();
      const kinds = await article.locator('.thread-timeline > li').evaluateAll((els) => els.map((e) => e.dataset.kind));
      assert.deepEqual(kinds, ['beginning', 'process', 'resolution']);
      await article.locator('.thread-fold summary').click();
      await article.locator('.thread-fold li >> text=Read the reply').waitFor();
      assert.equal(await article.locator('.thread-answer').textContent(), 'Your answer: Yes');
      assert.equal(await article.locator('.thread-resolution-line').textContent(), 'Signed and sent back');
      await article.locator('a.thread-file[data-file="77"]').click();
      await article.locator('.thread-problem .notice >> text=File not found').waitFor();
      await page.screenshot({ path: path.join(shots, 'thread-timeline.png') });
      await page.unrouteAll();
    });

    await step('surfaces: the retired page addresses land on their surfaces', async () => {
      for (const [from, surface] of [['/dayline', 'calendar'], ['/mind', 'mind'], ['/inside', 'inside'], ['/workspace', 'workspace'], ['/review', 'review'], ['/intray', 'intray']]) {
        await page.goto(`${base}${from}`);
        assert.equal(new URL(page.url()).search, `?surface=${surface}`, from);
        await page.waitForSelector('#surface h1');
        assert.equal(await page.locator('nav.surfaces [aria-current="page"]').getAttribute('data-surface'), surface, from);
        assert.equal(await page.locator('text=is not part of this version of the window yet').count(), 0, from);
      }
      // The navigation names every surface once.
      const names = await page.locator('nav.surfaces a[data-surface]').evaluateAll((els) => els.map((e) => e.dataset.surface));
      assert.equal(new Set(names).size, names.length);
    });

    await step('surfaces: every file of these surfaces answers with its table type', async () => {
      const types = {
        '/surfaces/calendar.css': 'text/css; charset=utf-8',
        '/surfaces/dayline-zoom.js': 'text/javascript; charset=utf-8',
        '/surfaces/dayline-work.js': 'text/javascript; charset=utf-8',
        '/surfaces/calendars.js': 'text/javascript; charset=utf-8',
        '/surfaces/calendars.css': 'text/css; charset=utf-8',
        '/surfaces/thread-viewer.js': 'text/javascript; charset=utf-8',
        '/surfaces/thread-icons.js': 'text/javascript; charset=utf-8',
        '/surfaces/threads.css': 'text/css; charset=utf-8',
        '/surfaces/preference-view.js': 'text/javascript; charset=utf-8',
        '/surfaces/preference-view.css': 'text/css; charset=utf-8',
        '/vendor/graph-engine/layout.js': 'text/javascript; charset=utf-8',
        '/vendor/graph-engine/engine.js': 'text/javascript; charset=utf-8',
        '/vendor/graph-engine/LICENSES.txt': 'text/plain; charset=utf-8',
        '/vendor/panzoom/panzoom.min.js': 'text/javascript; charset=utf-8',
        '/vendor/d3-interpolate/zoom.js': 'text/javascript; charset=utf-8',
      };
      for (const [p, type] of Object.entries(types)) {
        const r = await page.request.get(`${base}${p}`);
        assert.equal(r.status(), 200, p);
        assert.equal(r.headers()['content-type'], type, p);
      }
      assert.equal((await page.request.get(`${base}/calendar-page.js`)).status(), 404);
    });

    await step('surfaces: privacy scan, light and dark at 900×620, nothing wider than the window', async () => {
      const problems = await privacyScan(page, {
        base,
        surfaces: SURFACES,
        realValues: () => sql('SELECT real_value FROM entities').split('\n').filter(Boolean),
        out: shots,
      });
      assert.deepEqual(problems, []);
      for (const s of SURFACES) assert.ok(existsSync(path.join(shots, `${s.name}-dark.png`)), s.name);
      // The demo's vaulted names are on these pages, restored by the routes.
      await page.goto(`${base}/?surface=mind&view=map`);
      await page.waitForSelector('#graph-explorer [aria-label="Priya Raman"]');
      for (const s of SURFACES) {
        await page.goto(`${base}${s.path}`);
        if (s.ready) await page.waitForSelector(s.ready);
        await page.waitForFunction(() => !document.querySelector('.state-loading'));
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${s.name} is ${overflow}px wider than the window`);
        const text = await page.evaluate(() => document.body.innerText);
        assert.doesNotMatch(text, /\b(null|undefined|NaN|\[object Object\])\b/, `${s.name} shows a raw value`);
        // Nothing of a reply is kept in the address or the browser's storage.
        assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0, s.name);
      }
    });
  } finally {
    if (context) await context.close().catch(() => {});
    if (server) await stopServer(server.child);
    rmSync(scratch, { recursive: true, force: true });
  }
}
