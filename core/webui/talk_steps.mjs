// Talk in the browser. The block runs on a scratch profile of its own whose
// model is the fake model server (OpenAI-compatible shape), with its own
// `kavio-core serve` and its own Chromium profile, so that the
// conversation's rows, requests and cookies are this block's alone.
//
// Environment (set by CTest): KAVIO_FAKE_MODEL_SERVER besides the harness's.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, scratchProfile, sqlFor, startServer, stopServer, until } from './browser_harness.mjs';

// The fake model server on a free loopback port; it exits when its standard
// input closes.
export async function startFakeModel(program = process.env.KAVIO_FAKE_MODEL_SERVER) {
  if (!program) throw new Error('KAVIO_FAKE_MODEL_SERVER is not set (the build sets it for CTest)');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const port = await until('the fake model server to listen', () => {
    if (child.exitCode !== null) throw new Error(`fake model server exited ${child.exitCode}: ${err}`);
    const m = out.match(/PORT (\d+)/);
    return m && Number(m[1]);
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    // Answers for one path, in order; the last one repeats.
    async script(where, responses) {
      const r = await fetch(`${base}/_peer/script`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: where, responses }),
      });
      assert.equal(r.status, 200, 'the fake model server takes the script');
    },
    async requests() {
      return (await fetch(`${base}/_peer/requests`)).json();
    },
    async stop() {
      child.stdin.end();
      await until('the fake model server to stop', () => child.exitCode !== null || child.signalCode !== null, 5000).catch(() =>
        child.kill('SIGKILL'),
      );
    },
  };
}

// A chat-completions answer whose reply carries the verified reasoning block
// the chat turn expects.
export function modelAnswer(text, extra = {}) {
  const block =
    '\n[[kavio-reasoning]]\n' +
    '{"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9}' +
    '\n[[/kavio-reasoning]]';
  return { ...extra, json: { choices: [{ message: { content: text + block } }] } };
}

const BUSY = 'Kavio is busy saving local work. Your saved turn can be resumed.';

export async function talkSteps(step, OUT) {
  const { scratch, env } = scratchProfile('kavio-webui-talk-', (dir) => ({
    KAVIO_KEYCHAIN: 'file',
    KAVIO_KEYCHAIN_FILE: path.join(dir, 'keychain.json'),
  }));
  const sql = sqlFor(env);
  const core = coreFor(env);
  let model;
  let server;
  let context;
  let page;
  let base;
  let alias;
  const requests = [];
  const consoleErrors = [];
  let watching = true;
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
  const turnRows = () => Number(sql('SELECT COUNT(*) FROM chat_turns'));
  const pointer = () => sql("SELECT value FROM sys_kv WHERE key = 'chat.operator_pending'");
  const chatPosts = () => requests.filter((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/chat');
  const composer = '#chat-input';
  const last = '.talk-turns > li.turn:last-child';

  try {
    let ready = false;
    await step('Talk: its own profile, with Anna Berg vaulted, answers through the fake model', async () => {
      core('vault', 'add', 'Anna Berg', '--kind', 'person', '--role', 'contact');
      alias = sql("SELECT alias FROM entities WHERE real_value = 'Anna Berg'");
      assert.match(alias, /^\[\[.+\]\]$/);
      model = await startFakeModel();
      await model.script('/v1/chat/completions', [modelAnswer(`${alias} is doing fine.`)]);
      writeFileSync(
        env.QUENDO_CONFIG,
        JSON.stringify({
          timezone: 'UTC',
          model: { provider: 'openai_compat', name: 'gpt-x', base_url: `${model.base}/v1` },
          memory: { local_chat_catch_up_consent: true },
        }),
        { mode: 0o600 },
      );
      server = startServer(env);
      const signIn = await server.ready;
      base = signIn.base;
      ({ context, page } = await openBrowser(path.join(scratch, 'talk'), { width: 900, height: 620 }));
      context.on('request', (r) => requests.push({ url: r.url(), method: r.method(), body: r.postData() }));
      page.on('console', (m) => {
        if (watching && m.type() === 'error') consoleErrors.push(`${page.url()}: ${m.text()}`);
      });
      page.on('pageerror', (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
      page.on('response', (r) => {
        if (watching && r.status() >= 400) consoleErrors.push(`${r.status()} for ${r.url()}`);
      });
      await page.goto(`${base}/auth?token=${signIn.token}`);
      await page.waitForSelector('#status[data-ready="true"]');
      ready = true;
    });
    if (!ready) return;

    await step('Talk: a question typed with the keyboard alone gets a reply naming Anna Berg', async () => {
      await page.click('nav >> text=Talk');
      assert.equal(new URL(page.url()).search, '?surface=talk');
      assert.equal(await page.getAttribute('nav a[data-surface="talk"]', 'aria-current'), 'page');
      await page.waitForSelector('.talk >> text=Nothing has been said here yet. Write below to ask Kavio something.');
      await page.reload();
      await page.waitForSelector('.talk .state-empty');
      let tabs = 0;
      while (!(await page.evaluate(() => document.activeElement && document.activeElement.id === 'chat-input'))) {
        assert.ok(++tabs <= 60, 'Tab reaches the composer');
        await page.keyboard.press('Tab');
      }
      await page.keyboard.type('How is Anna Berg?');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('Briefly, please.');
      assert.equal(await page.inputValue(composer), 'How is Anna Berg?\nBriefly, please.', 'Shift+Enter breaks the line');
      assert.equal(chatPosts().length, 0, 'Shift+Enter sends nothing');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${last}[data-state="answered"]`);
      assert.equal(await page.textContent(`${last} .turn-reply`), 'Anna Berg is doing fine.');
      assert.equal(await page.textContent(`${last} .turn-question p`), 'How is Anna Berg?\nBriefly, please.');
      assert.equal(await page.inputValue(composer), '', 'the composer is empty again');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-input', 'the keyboard stays in the composer');
      // The model saw the alias only; the row keeps the alias form.
      const asked = (await model.requests()).filter((r) => r.path === '/v1/chat/completions');
      assert.ok(asked.length >= 1);
      for (const r of asked) {
        const body = Buffer.from(r.body_hex, 'hex').toString('utf8');
        assert.ok(body.includes(alias), 'the model is asked with the alias');
        assert.ok(!body.includes('Anna Berg'), 'the model never sees the name');
      }
      assert.equal(sql('SELECT reply_aliased FROM chat_turns ORDER BY id DESC LIMIT 1'), `${alias} is doing fine.`);
      const post = chatPosts()[0];
      const sent = JSON.parse(post.body);
      assert.equal(sent.message, 'How is Anna Berg?\nBriefly, please.');
      assert.match(sent.turn_id, /^talk-[0-9a-f-]{32,36}$/);
      await until('the pending pointer to be cleared after the answer', () => pointer() === '');
      assert.doesNotMatch(await page.textContent('#surface'), /\[\[/, 'no alias reaches the owner');
      assert.equal(new URL(page.url()).search, '?surface=talk', 'nothing of the turn goes into the address');
      assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
      await shot('talk');
      await page.emulateMedia({ colorScheme: 'dark' });
      await shot('talk-dark');
      await page.emulateMedia({ colorScheme: 'light' });
    });

    await step('Talk: after a reload the turn is in the transcript; an unanswered question is offered again', async () => {
      await page.reload();
      const row = Number(sql('SELECT MAX(id) FROM chat_turns'));
      await page.waitForSelector(`li.turn[data-turn="${row}"] .turn-reply >> text=Anna Berg is doing fine.`);
      assert.match(await page.textContent(`li.turn[data-turn="${row}"] .turn-when`), /^\d{2} [A-Z][a-z]{2} \d{4} · \d{2}:\d{2}$/);
      assert.equal(await page.locator('[data-pending]').count(), 0, 'an answered turn is not offered again');
      // A question saved as pending whose answer never came, as a reload mid-turn leaves it.
      const saved = await page.evaluate(async () => {
        const r = await fetch('/api/chat/operator/pending', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ pending: { id: 'talk-left-behind', question: 'Is <b>Anna Berg</b> free today?', context: null } }),
        });
        return r.status;
      });
      assert.equal(saved, 200);
      await page.reload();
      const offer = page.locator('[data-pending]');
      await offer.waitFor();
      assert.equal(await offer.locator('blockquote').textContent(), 'Is <b>Anna Berg</b> free today?', 'the saved question is shown as text');
      assert.equal(await offer.locator('b').count(), 0);
      const before = chatPosts().length;
      await offer.locator('button[data-role="ask-again"]', { hasText: 'Ask again' }).click();
      await offer.waitFor({ state: 'detached' });
      await page.waitForSelector(`${last}[data-state="answered"] >> text=Anna Berg is doing fine.`);
      assert.equal(await page.textContent(`${last} .turn-question p`), 'Is <b>Anna Berg</b> free today?');
      assert.equal(chatPosts().length - before, 1);
      assert.notEqual(JSON.parse(chatPosts().at(-1).body).turn_id, 'talk-left-behind', 'asked again under a fresh turn id');
      await until('the pending pointer to be cleared', () => pointer() === '');
      // "Forget it" drops a saved question without asking it.
      await page.evaluate(() =>
        fetch('/api/chat/operator/pending', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ pending: { id: 'talk-dropped', question: 'Never mind this one', context: null } }),
        }),
      );
      await page.reload();
      await page.locator('[data-pending] button[data-role="let-go"]', { hasText: 'Forget it' }).click();
      await page.locator('[data-pending]').waitFor({ state: 'detached' });
      assert.equal(pointer(), '');
    });

    await step('Talk: Stop during a delayed model reply shows the turn as stopped and stores no turn row', async () => {
      await model.script('/v1/chat/completions', [modelAnswer(`${alias} is slow today.`, { delay_ms: 6000 }), modelAnswer(`${alias} is doing fine.`)]);
      const rows = turnRows();
      const calls = (await model.requests()).length;
      await page.fill(composer, 'Take your time, how is Anna Berg?');
      await page.press(composer, 'Enter');
      await page.waitForSelector(`${last}[data-state="waiting"] >> text=Kavio is thinking…`);
      assert.equal(await page.isVisible('button[data-role="stop"]'), true, 'Stop is offered while the reply is on its way');
      await until('the model to be asked', async () => (await model.requests()).length > calls);
      const cancels = requests.filter((r) => r.url.endsWith('/api/chat/cancel')).length;
      await page.press(composer, 'Escape');
      await page.waitForSelector(`${last}[data-state="stopped"] >> text=Stopped before Kavio answered.`);
      const sentCancels = requests.filter((r) => r.url.endsWith('/api/chat/cancel')).slice(cancels);
      assert.equal(sentCancels.length, 1, 'Escape sends one cancel');
      assert.equal(JSON.parse(sentCancels[0].body).turn_id, JSON.parse(chatPosts().at(-1).body).turn_id);
      assert.equal(turnRows(), rows, 'a stopped turn stores no row');
      assert.equal(await page.isVisible('button[data-role="stop"]'), false);
      assert.doesNotMatch(await page.textContent(`${last} .turn-reply`), /slow today|interrupted/);
      await until('the pending pointer to be cleared', () => pointer() === '');
      await shot('talk-stopped');
    });

    await step('Talk: a turn that has already acted is let finish unless the owner says "Stop anyway"', async () => {
      await model.script('/v1/chat/completions', [modelAnswer(`${alias} is slow today.`, { delay_ms: 8000 }), modelAnswer(`${alias} is doing fine.`)]);
      const calls = (await model.requests()).length;
      const question = 'Put lunch with Anna Berg in the calendar';
      await page.fill(composer, question);
      await page.press(composer, 'Enter');
      await until('the model to be asked', async () => (await model.requests()).length > calls);
      // The turn's run has already made a change, as an agent-loop step that created an entry leaves it.
      const turnId = JSON.parse(chatPosts().at(-1).body).turn_id;
      const at = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
      sql("INSERT INTO chat_operator_runs (request_key, question, status, created_at, updated_at) VALUES (?1, ?2, 'running', ?3, ?3)", turnId, question, at);
      sql(
        "INSERT INTO chat_operator_steps (request_key, step_key, name, args, mutation, status, result, created_at, updated_at)" +
          " VALUES (?1, 'step-1', 'calendar_create', '{}', 1, 'completed', '{\"status\": \"executed\"}', ?2, ?2)",
        turnId,
        at,
      );
      const cancels = () => requests.filter((r) => r.url.endsWith('/api/chat/cancel')).map((r) => JSON.parse(r.body));
      const before = cancels().length;
      await page.press(composer, 'Escape');
      await page.waitForSelector('.talk-status .notice >> text=Kavio has already acted on this question and is finishing it.');
      assert.equal(await page.getAttribute(last, 'data-state'), 'waiting', 'the turn goes on');
      assert.equal(await page.isEnabled('button[data-role="stop"]'), true);
      await page.click('button[data-role="stop-anyway"]');
      await page.waitForSelector(`${last}[data-state="stopped"]`);
      assert.deepEqual(cancels().slice(before), [{ turn_id: turnId }, { turn_id: turnId, stop: true }]);
      // What the run did is told under the stopped mark, and kept as the turn's receipt row.
      assert.equal(await page.textContent(`${last} .turn-reply .item-meta`), 'I put 1 entry on your calendar.');
      assert.equal(sql('SELECT reply_aliased FROM chat_turns WHERE question = ?1', question), 'I put 1 entry on your calendar.');
      assert.equal(await page.locator('.talk-status .notice').count(), 0);
      await until('the pending pointer to be cleared', () => pointer() === '');
    });

    await step('Talk: a refusal shows the core\'s words with a retry, and a double tap sends one question', async () => {
      let refuse = 1;
      await page.route(`${base}/api/chat`, (route) => {
        if (!refuse) return route.continue();
        refuse -= 1;
        return route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: BUSY, code: 'local_storage_busy', retryable: true }) });
      });
      watching = false;   // the 503 is on purpose
      const before = chatPosts().length;
      await page.fill(composer, 'How is Anna Berg now?');
      await page.press(composer, 'Enter');
      await page.waitForSelector(`.talk-status .notice >> text=${BUSY}`);
      assert.equal(await page.getAttribute(`${last}`, 'data-state'), 'failed');
      assert.ok(pointer().includes('How is Anna Berg now?'), 'an unanswered question keeps its pointer');
      await page.click('.talk-status .notice button:has-text("Try again")');
      await page.waitForSelector(`${last}[data-state="answered"] >> text=Anna Berg is doing fine.`);
      await page.unrouteAll();
      assert.equal(chatPosts().length - before, 2);
      // The pointer is saved first: when that is refused, nothing is asked and the words stay in the composer.
      let refusePointer = 1;
      await page.route(`${base}/api/chat/operator/pending`, (route) => {
        if (!refusePointer || route.request().method() !== 'POST') return route.continue();
        refusePointer -= 1;
        return route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: BUSY, code: 'local_storage_busy', retryable: true }) });
      });
      const asked = chatPosts().length;
      await page.fill(composer, 'Is Anna Berg around?');
      await page.press(composer, 'Enter');
      await page.waitForSelector(`.talk-status .notice >> text=${BUSY}`);
      assert.equal(await page.inputValue(composer), 'Is Anna Berg around?');
      assert.equal(await page.locator('.talk-turns > li.turn', { hasText: 'Is Anna Berg around?' }).count(), 0);
      assert.equal(chatPosts().length, asked, 'no question is asked without its pointer');
      await page.unrouteAll();
      await page.click('.talk-status .notice button:has-text("Try again")');
      await page.waitForSelector(`${last}[data-state="answered"] >> text=Anna Berg is doing fine.`);
      assert.equal(await page.textContent(`${last} .turn-question p`), 'Is Anna Berg around?');
      assert.equal(await page.inputValue(composer), '', 'asked again from the notice, the words leave the composer');
      watching = true;
      const tapped = chatPosts().length;
      await page.fill(composer, 'One question, tapped twice');
      await page.dblclick('button[data-role="send"]');
      await page.waitForSelector(`${last}[data-state="answered"] .turn-reply >> text=Anna Berg is doing fine.`);
      assert.equal(await page.textContent(`${last} .turn-question p`), 'One question, tapped twice');
      assert.equal(chatPosts().length - tapped, 1, 'a double tap sends one question');
      // Enter on an empty composer sends nothing.
      await page.fill(composer, '   ');
      await page.press(composer, 'Enter');
      assert.equal(chatPosts().length - tapped, 1);
    });

    await step('Talk: the stream reader shows the words before the final reply; an error line and a cut stream say so', async () => {
      await page.evaluate(() => {
        const real = window.fetch.bind(window);
        window.fetch = (input, init) => {
          const plan = window.talkStream;
          if (String(input) !== '/api/chat' || !plan) return real(input, init);
          window.talkStream = null;
          const encoder = new TextEncoder();
          let release;
          const gate = new Promise((resolve) => (release = resolve));
          window.talkRelease = () => release();
          const body = new ReadableStream({
            async start(controller) {
              for (const piece of plan.head) {
                controller.enqueue(encoder.encode(piece));
                await new Promise((resolve) => setTimeout(resolve, 60));
              }
              await gate;
              for (const piece of plan.tail) controller.enqueue(encoder.encode(piece));
              controller.close();
            },
          });
          return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/x-ndjson' } }));
        };
      });
      const words = (text) => `${JSON.stringify({ type: 'words', text })}\n`;
      const cases = [
        {
          name: 'final',
          // A line split across two chunks is read whole.
          head: ['{"type": "words", "te', `xt": "Anna "}\n${words('Berg is')}`],
          shown: 'Anna Berg is',
          tail: [`${JSON.stringify({ type: 'final', data: { reply: 'Anna Berg is well.', chat_turn_id: 4242, timings: { chat_ms: 5 } } })}\n`],
          state: 'answered',
          reply: 'Anna Berg is well.',
        },
        {
          name: 'error',
          head: [words('Half an ')],
          shown: 'Half an',
          tail: [`${JSON.stringify({ type: 'error', data: { error: 'The live reply was interrupted. Saved work is still available.' } })}\n`],
          state: 'failed',
          notice: 'The live reply was interrupted. Saved work is still available.',
        },
        {
          name: 'cut',
          head: [words('Part of a ')],
          shown: 'Part of a',
          tail: [],
          state: 'cut',
          notice: 'The reply broke off before it was finished. Ask again for a whole answer.',
        },
      ];
      for (const c of cases) {
        await page.evaluate((plan) => (window.talkStream = plan), { head: c.head, tail: c.tail });
        await page.fill(composer, `Stream case ${c.name}`);
        await page.press(composer, 'Enter');
        await page.waitForSelector(`${last}[data-state="streaming"] .turn-reply >> text=${c.shown}`);
        assert.equal((await page.textContent(`${last} .turn-reply`)).trim(), c.shown, `${c.name}: the words so far`);
        await page.evaluate(() => window.talkRelease());
        await page.waitForSelector(`${last}[data-state="${c.state}"]`);
        if (c.reply) {
          assert.equal(await page.textContent(`${last} .turn-reply`), c.reply, `${c.name}: the final reply replaces the words`);
          assert.equal(await page.getAttribute(last, 'data-turn'), '4242');
        } else {
          await page.waitForSelector(`.talk-status .notice >> text=${c.notice}`);
          assert.match(await page.textContent(`${last} .turn-reply`), new RegExp(`^${c.shown}`), `${c.name}: the words stay`);
        }
      }
    });

    await step('Talk: the transcript pages back through older turns', async () => {
      sql(
        'WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39)' +
          ' INSERT INTO chat_turns (created_at, question, reply_aliased, model_replayable)' +
          " SELECT '2026-01-02T08:00:00Z', 'Old question ' || i, 'Old reply ' || i || ' about ' || ?1, 1 FROM n",
        alias,
      );
      const total = turnRows();
      await page.reload();
      await page.waitForSelector('.talk-turns > li.turn >> text=Old reply 39 about Anna Berg');
      assert.equal(await page.locator('.talk-turns > li.turn').count(), 30, 'one page of turns');
      await page.click('button[data-role="older"]');
      await until('every turn to be listed', async () => (await page.locator('.talk-turns > li.turn').count()) === total);
      assert.equal(await page.locator('button[data-role="older"]').count(), 0, 'no older page is offered after the last');
      assert.equal(await page.textContent('.talk-turns > li.turn:first-child .turn-question p'), 'How is Anna Berg?\nBriefly, please.');
      assert.doesNotMatch(await page.textContent('#surface'), /\[\[/, 'no alias reaches the owner');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `Talk is ${overflow}px wider than the window`);
      assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /\b(null|undefined|NaN|\[object Object\])\b/);
    });

    await step('Talk: the start page holds the same conversation', async () => {
      await page.goto(`${base}/`);
      await page.waitForSelector('.welcome .talk .talk-turns > li.turn >> text=Old reply 39 about Anna Berg');
      assert.equal(await page.isDisabled('#chat-input'), false);
    });

    await step('Talk: a protected memory is forgotten from its window control', async () => {
      const question = 'I park on level 3';
      const at = '2026-03-01T09:00:00Z';
      sql("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) VALUES (?1, ?2, 'Noted.', 0)", at, question);
      const turn = Number(sql('SELECT MAX(id) FROM chat_turns'));
      const ref = `owner:chat-local:${turn}@${at}#${createHash('sha256').update(question).digest('hex')}`;
      sql(
        'INSERT INTO memory_items(id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, status)' +
          " VALUES (7001, ?1, ?1, 'where I park', 'fact', ?2, 1, 1, ?3, ?4, 'active')",
        at,
        question,
        JSON.stringify([ref]),
        ref,
      );
      // The memory ledger's revision: the digest of its twelve values in the readable JSON form.
      const row = JSON.parse(
        sql(
          'SELECT json_array(id, key, value, kind, status, confidence, user_confirmed, source_ref, evidence, updated_at, valid_from, valid_until)' +
            ' FROM memory_items WHERE id = 7001',
        ),
      );
      const revision = createHash('sha256')
        .update('[' + row.map((v) => JSON.stringify(v)).join(', ') + ']')
        .digest('hex');
      await page.evaluate(
        async ([id, rev]) => {
          const { protectedMemoryControls } = await import('/protected-memory.js');
          const box = document.createElement('div');
          box.id = 'protected-probe';
          box.append(protectedMemoryControls([{ id, revision: rev, key: 'where I park', value: 'I park on level 3' }]));
          document.body.append(box);
        },
        [7001, revision],
      );
      const item = '#protected-probe li.protected-memory[data-id="7001"]';
      assert.equal(await page.textContent(`${item} .protected-memory-fact`), 'where I park: I park on level 3');
      await page.fill(`${item} .protected-memory-text`, 'Is it level 4?');
      await page.click(`${item} button[data-role="correct"]`);
      await page.waitForSelector(`${item}[data-state="invalid"]`);
      assert.equal(
        requests.filter((r) => new URL(r.url).pathname === '/api/chat/protected-memory').length,
        0,
        'a question is never sent as a correction',
      );
      await page.click(`${item} button[data-role="forget"]`);
      await page.waitForSelector(`${item}[data-state="executed"]`);
      assert.equal(await page.textContent(`${item} .protected-memory-outcome`), 'Forgotten.');
      assert.equal(await page.isDisabled(`${item} button[data-role="forget"]`), true);
      assert.equal(sql('SELECT status FROM memory_items WHERE id = 7001'), 'rejected');
      assert.equal(sql("SELECT reply_aliased FROM chat_turns WHERE question = 'Forget the selected local memory.'"), 'I forgot the selected local memory.');
      const sent = requests.filter((r) => new URL(r.url).pathname === '/api/chat/protected-memory');
      assert.equal(sent.length, 1);
      assert.deepEqual(Object.keys(JSON.parse(sent[0].body)), ['id', 'revision', 'operation', 'request_key']);
      await page.evaluate(() => document.getElementById('protected-probe').remove());
    });

    await step('Talk: every request goes to the core itself, and no console error', async () => {
      const origin = new URL(base).origin;
      assert.deepEqual(requests.filter((r) => new URL(r.url).origin !== origin).map((r) => r.url), []);
      assert.deepEqual(consoleErrors, []);
    });
  } finally {
    if (context) await context.close().catch(() => {});
    if (server) await stopServer(server.child);
    if (model) await model.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}
