// The Settings model card on a fresh profile: an OpenAI-compatible endpoint
// (the fake model server) typed in, its listed models offered, a test turn,
// bad input refused with its field named, the save (the key in the secret
// store, not in config.yaml), the consent switch kept over a reload, Talk
// answering through the saved connection, and a silent host given up on
// within 10 seconds.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FAKE_MODEL_SERVER.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { openBrowser, outDir, scratchProfile, startServer, stepRecorder, stopServer, until } from './browser_harness.mjs';
import { modelAnswer, startFakeModel } from './talk_steps.mjs';

const OUT = outDir('kavio-model-card-test');
const { scratch, profile, env } = scratchProfile('kavio-model-card-', (dir) => ({
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(dir, 'keychain.json'),
}));
delete env.KAVIO_CLOUD_BASE_URL;
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
const { results, step } = stepRecorder();
const config = () => readFileSync(env.QUENDO_CONFIG, 'utf8');
const keychain = () => {
  try {
    return JSON.parse(readFileSync(path.join(profile, 'keychain.json'), 'utf8')).items;
  } catch {
    return [];
  }
};
const KEY = `sk-card-${randomBytes(12).toString('hex')}`;
const TEST_PROMPT = 'Reply with the single word: ready';

let model;
let server;
let context;
let silent;
let exitCode = 1;
try {
  model = await startFakeModel();
  const script = async (where, responses, match) => {
    const r = await fetch(`${model.base}/_peer/script`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: where, responses, ...(match ? { match } : {}) }),
    });
    assert.equal(r.status, 200);
  };
  await script('/v1/models', [{ json: { object: 'list', data: [{ id: 'fake-large' }, { id: 'fake-small' }] } }]);
  await script('/v1/chat/completions', [{ json: { choices: [{ message: { content: 'ready' } }] } }], TEST_PROMPT);
  await script('/v1/chat/completions', [modelAnswer('The saved connection answers.')]);

  server = startServer(env);
  const { base, token } = await server.ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1100, height: 900 }));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${base}/auth?token=${token}`);
  const card = page.locator('#model-connection');
  const status = card.locator('[data-field="model-status"]');
  const baseField = card.locator('[data-field="model-base-url"]');
  const nameField = card.locator('[data-field="model-name"]');
  const keyField = card.locator('[data-field="model-key"]');
  const openCard = async () => {
    await page.goto(`${base}/?surface=settings`);
    await card.locator('[data-setting="model.provider"]').waitFor();
    await card.locator('[data-setting="model.provider"]').selectOption('openai_compat');
    await baseField.waitFor();
  };

  await step('the card asks an OpenAI-compatible endpoint for its address, model and key, and offers its listed models', async () => {
    await openCard();
    assert.equal(await card.locator('text=Cloudflare account ID').count(), 0, 'no Cloudflare field for another provider');
    assert.equal(await keyField.getAttribute('type'), 'password');
    await baseField.fill(`${model.base}/v1`);
    await card.locator('[data-action="model-list"]').click();
    await status.locator('text=Listed: fake-large, fake-small.').waitFor();
    const offered = await card.locator('datalist option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(offered, ['fake-large', 'fake-small']);
    await page.screenshot({ path: path.join(OUT, 'model-card-listed.png'), fullPage: true });
  });

  await step('bad input is refused with its field named and nothing saved', async () => {
    const before = config();
    const cases = [
      [{ base: 'ftp://example.test/v1', name: 'fake-large', key: '' }, 'Base address', 'model-base-url'],
      [{ base: `${model.base}/v1`, name: 'n'.repeat(201), key: '' }, 'Model name', 'model-name'],
      [{ base: `${model.base}/v1`, name: 'fake-large', key: 'k'.repeat(4097) }, 'Key', 'model-key'],
    ];
    for (const [typed, field, id] of cases) {
      await baseField.fill(typed.base);
      await nameField.evaluate((el, v) => (el.value = v), typed.name);
      await keyField.fill(typed.key);
      await card.locator('[data-action="model-save"]').click();
      await until(`the refusal naming ${field}`, async () => (await status.textContent()).includes(`${field}:`));
      assert.equal(await card.locator(`[data-field="${id}"]`).getAttribute('aria-invalid'), 'true');
      assert.equal(config(), before, 'nothing saved');
    }
    assert.equal(keychain().length, 0, 'no key stored');
  });

  await step('Test connection shows the model\'s answer; Save puts the key in the secret store and not in config.yaml', async () => {
    await baseField.fill(`${model.base}/v1`);
    await nameField.fill('fake-large');
    await keyField.fill(KEY);
    await card.locator('[data-action="model-test"]').click();
    await status.locator('text=fake-large answered: ready').waitFor();
    const tested = (await model.requests()).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(tested.length, 1);
    assert.ok(tested[0].headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === `Bearer ${KEY}`));
    await card.locator('[data-action="model-save"]').click();
    await until('the connection in config.yaml', () => /provider: openai_compat/.test(config()));
    const file = config();
    assert.ok(file.includes(`base_url: ${model.base}/v1`) || file.includes(`base_url: '${model.base}/v1'`), file);
    assert.match(file, /name: fake-large/);
    assert.equal(file.includes(KEY), false, 'the key is not in config.yaml');
    assert.deepEqual(keychain().filter((i) => i.service === 'quendo-openai-compat').map((i) => i.secret), [KEY]);
    await card.locator('[data-field="model-key"][placeholder="on file"]').waitFor();
    const trace = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('\n'));
    assert.equal(trace.includes(KEY), false, 'the key shows nowhere in the page');
    await until('the card to name the model, not used yet', async () =>
      (await card.locator('[data-field="inference-facts"]').textContent()).includes('In use now: fake-large, not used yet.'));
    await page.screenshot({ path: path.join(OUT, 'model-card-saved.png'), fullPage: true });
  });

  await step('the consent switch saves on change and is still on after a reload', async () => {
    const consent = card.locator('input[data-setting="inference.private_text_consent"]');
    assert.equal(await consent.isChecked(), false);
    await consent.check();
    await card.locator('.field:has(input[data-setting="inference.private_text_consent"]) >> text=Saved.').waitFor();
    assert.match(config(), /private_text_consent: true/);
    await page.reload();
    await consent.waitFor();
    assert.equal(await consent.isChecked(), true);
  });

  await step('Talk answers through the saved connection with the stored key', async () => {
    await page.click('nav >> text=Talk');
    await page.fill('#chat-input', 'Does the new connection work?');
    await page.keyboard.press('Enter');
    await page.locator('.talk-turns > li.turn:last-child .turn-reply', { hasText: 'The saved connection answers.' }).waitFor();
    const asked = (await model.requests()).filter(
      (r) => r.path === '/v1/chat/completions' && !Buffer.from(r.body_hex, 'hex').toString('utf8').includes(TEST_PROMPT),
    );
    assert.ok(asked.length >= 1);
    for (const r of asked) assert.ok(r.headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === `Bearer ${KEY}`));
  });

  await step('a host that does not answer is given up on within 10 seconds, in words', async () => {
    silent = net.createServer(() => {});
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    await openCard();
    await baseField.fill(`http://127.0.0.1:${silent.address().port}/v1`);
    await nameField.fill('fake-large');
    const started = Date.now();
    await card.locator('[data-action="model-test"]').click();
    await until('the give-up words', async () => (await status.textContent()).includes('within 10 seconds'), 20000);
    assert.ok(Date.now() - started < 16000, `gave up after ${Date.now() - started} ms`);
    assert.match(config(), new RegExp(`base_url: '?${model.base.replace(/[.:/]/g, '\\$&')}/v1`), 'the test saved nothing');
  });

  await step('no script error on the surfaces', async () => {
    assert.deepEqual(pageErrors, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`model card browser suite could not run: ${e && e.stack ? e.stack : e}\n${server ? server.logs.err : ''}`);
} finally {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  if (model) await model.stop();
  if (silent) silent.close();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
