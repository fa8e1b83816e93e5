// The messages held after their readings failed, on the inside surface, in
// a real browser over `kavio-core serve` on a scratch profile: each named by
// its source, sender, time and why it waits, the same count doctor gives,
// and "Try again" clears the hold so the next reading takes it up.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { openBrowser, outDir, scratchProfile, sqlFor, startServer, stepRecorder, stopServer } from './browser_harness.mjs';

const OUT = outDir('kavio-held-messages-test');
const { scratch, env } = scratchProfile('kavio-held-');
const sql = sqlFor(env);
const { results, step } = stepRecorder();

writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'Europe/London' }), { mode: 0o600 });

const { child, ready } = startServer(env);
let context;
let exitCode = 1;
try {
  const { base, token } = await ready;
  sql("INSERT INTO messages(source, source_record_id, ts, body, sender_name, sender_raw) VALUES ('mail', 'INBOX:9', '2026-12-17T10:00:00Z', 'The lease, signed', 'Sam Reed', 'sam@example.org')");
  sql("INSERT INTO messages(source, source_record_id, ts, body, sender_name) VALUES ('signal', 's1', '2026-12-17T11:00:00Z', 'See you', 'Ada')");
  const held = sql("SELECT id FROM messages WHERE source_record_id = 'INBOX:9'");
  const waiting = sql("SELECT id FROM messages WHERE source_record_id = 's1'");
  const receipt = (status, retryAt) =>
    JSON.stringify({ status, failure: 'invalid_response', attempts: 3, source_revision: 1, checked_at: '2026-12-17T12:00:00Z', retry_at: retryAt });
  sql('INSERT INTO sys_kv(key, value) VALUES (?1, ?2)', `messages.extract.retry.${held}`, receipt('held', null));
  // One still retrying on its own is not held.
  sql('INSERT INTO sys_kv(key, value) VALUES (?1, ?2)', `messages.extract.retry.${waiting}`, receipt('retrying', '2099-01-01T00:00:00Z'));

  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1000, height: 900 }));
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
  await page.goto(`${base}/auth?token=${token}`);
  await page.waitForSelector('#status[data-ready="true"]');

  await step('the inside surface names the held message and why it waits', async () => {
    await page.goto(`${base}/?surface=inside`);
    const row = page.locator(`#held .held-message[data-ref="messages:${held}"]`);
    await row.waitFor();
    assert.equal(await page.locator('#held .held-message').count(), 1);
    assert.equal(await row.locator('.item-title').textContent(), 'Sam Reed');
    const meta = await row.locator('.item-meta').first().textContent();
    assert.match(meta, /Mail|mail/);
    assert.equal(await row.locator('time').getAttribute('datetime'), '2026-12-17T10:00:00Z');
    assert.match(await row.textContent(), /Held: the model's answer could not be read, after 3 tries/);
    await page.screenshot({ path: path.join(OUT, 'held.png'), fullPage: true });
  });

  await step('"Try again" clears the hold and the list says none is held', async () => {
    await page.locator(`#held .held-message[data-ref="messages:${held}"] button`, { hasText: 'Try again' }).click();
    await page.waitForSelector('#held .held-message', { state: 'detached' });
    // The list says "Loading…" while it is read again; wait for its answer.
    await page.locator('#held', { hasText: 'No message is held.' }).waitFor({ timeout: 60000 });
    assert.match(await page.textContent('#held'), /No message is held\./);
    assert.equal(sql('SELECT COUNT(*) FROM sys_kv WHERE key = ?1', `messages.extract.retry.${held}`), '0');
    // The one retrying on its own keeps its receipt.
    assert.equal(sql('SELECT COUNT(*) FROM sys_kv WHERE key = ?1', `messages.extract.retry.${waiting}`), '1');
  });

  await step('a message that is not held cannot be "tried again"', async () => {
    const status = await page.evaluate(async (ref) => {
      const r = await fetch('/api/inside/held/retry', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ref }),
      });
      return r.status;
    }, `messages:${waiting}`);
    assert.equal(status, 404);
  });

  await step('no console error appeared', async () => {
    assert.deepEqual(problems.filter((p) => !/404/.test(p)), []);
  });

  const failed = results.filter(([, err]) => err).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  exitCode = failed ? 1 : 0;
} catch (e) {
  console.error(`held messages suite could not run: ${e && e.message ? e.message : e}`);
  exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  await stopServer(child);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
