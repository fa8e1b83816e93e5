// The voice surfaces in a real browser: a reply's play button fetches the
// clip from /api/speak, and Settings shows the voice pack's state. `kavio-core
// serve` on a scratch profile, Debian's Chromium headless through
// playwright-core.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { coreFor, openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-voice-test');
const { scratch, env } = scratchProfile('kavio-voice-');
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'Europe/London' }), { mode: 0o600 });
coreFor(env)('promise', 'list');   // creates and migrates the database

const { child, ready } = startServer(env);

let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 900, height: 700 }));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const speech = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/speak')) speech.push({ status: r.status(), type: r.headers()['content-type'], body: r.request().postData() });
    else if (r.status() >= 400 && r.url().includes('/api/voice')) problems.push(`${r.status()} ${r.url()}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });

  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('a reply play button fetches its clip from the core', async () => {
    await page.evaluate(async () => {
      const { addPlayButton } = await import('/surfaces/field-voice.js');
      const box = document.createElement('div');
      box.id = 'voice-probe';
      document.body.append(box);
      await addPlayButton(box, 'Hello there.');
    });
    const button = page.locator('#voice-probe .play-reply');
    await button.waitFor();
    await button.click();
    await page.waitForFunction(() => {
      const b = document.querySelector('#voice-probe .play-reply');
      return b && (b.dataset.state === 'played' || b.dataset.state === 'failed');
    });
    assert.equal(speech.length, 1);
    assert.equal(speech[0].status, 200);
    assert.equal(speech[0].type, 'audio/wav');
    assert.deepEqual(JSON.parse(speech[0].body), { text: 'Hello there.', response_mode: 'voice' });
  });

  await step('Settings shows the voice pack state', async () => {
    await page.click('nav >> text=Settings');
    const state = page.locator('.voice-pack-state');
    await page.waitForSelector('.voice-pack-state[data-state="unavailable"]');
    assert.equal(await state.textContent(), 'not offered in this build');
    assert.equal(await page.locator('.voice-pack-retry').isHidden(), true);
    await shot('voice-pack');
  });

  await step('dictation reaches /api/transcribe and says when it cannot', async () => {
    const got = await page.evaluate(async () => {
      const { transcribe, addDictation } = await import('/surfaces/field-voice.js');
      const empty = await transcribe(new Blob([], { type: 'audio/wav' }));
      let refused = '';
      try {
        await transcribe(new Blob([new Uint8Array([82, 73, 70, 70])], { type: 'audio/wav' }));
      } catch (e) {
        refused = e.message;
      }
      const form = document.createElement('form');
      const input = document.createElement('input');
      input.id = 'probe-input';
      form.append(input, document.createElement('button'));
      const button = await addDictation(form, input);
      return { empty, refused, button: !!button, before: button?.nextElementSibling?.id || '' };
    });
    // An empty recording reads "", one that is no audio is refused in the
    // route's words, and dictation is offered just before the input it fills.
    assert.deepEqual(got, { empty: '', refused: 'the recording could not be read as audio', button: true, before: 'probe-input' });
  });

  await step('"What Kavio heard" lists the room transcripts with their answers', async () => {
    const sql = sqlFor(env);
    sql("INSERT INTO observations(source, source_record_id, kind, ts, body, attrs, ingested_at) VALUES ('microphone', 'u1', 'ambient_transcript', '2026-03-10T12:00:00Z', ?1, ?2, '2026-03-10T12:00:00Z')",
      "Kavio, what's on today?", JSON.stringify({ classification: 'direct_address', direct_address: true, confidence: 1.0, spoken: true }));
    sql("INSERT INTO chat_turns(created_at, question, reply_aliased, channel) VALUES ('2026-03-10T12:00:00Z', ?1, 'The dentist at three.', 'ambient')",
      "Kavio, what's on today?");
    const rows = await page.evaluate(async () => {
      const { renderHeard } = await import('/surfaces/field-voice.js');
      const box = document.createElement('div');
      box.id = 'heard-probe';
      document.body.append(box);
      await renderHeard(box);
      return [...box.querySelectorAll('.heard-item')].map((li) => ({
        transcript: li.querySelector('.heard-transcript').textContent,
        kind: li.dataset.kind,
        state: li.dataset.responseState,
        response: li.querySelector('.heard-response')?.textContent,
      }));
    });
    assert.deepEqual(rows, [{ transcript: "Kavio, what's on today?", kind: 'direct_address', state: 'spoken', response: 'The dentist at three.' }]);
    assert.equal(await page.locator('#heard-probe h3').textContent(), 'What Kavio heard');
    await shot('heard');
  });

  await step('no page error or unexpected refusal', async () => {
    assert.deepEqual(problems, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`voice suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
