// Set up → Mail's sending half on a fresh profile: a bad port refused with
// its field named and nothing saved; the mail sink over TLS refused until its
// test CA is given, then a test message accepted; the save (the password in
// the secret store, not in config.yaml); and a reply tapped afterwards sent
// through the saved server by the same running core, without a restart.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM, KAVIO_FIXTURE, KAVIO_SMTP_SINK.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import {
  fixtureFor,
  openBrowser,
  outDir,
  scratchProfile,
  sqlFor,
  startServer,
  startSmtpSink,
  stepRecorder,
  stopServer,
  until,
} from './browser_harness.mjs';

const OUT = outDir('kavio-mail-send-test');
const { scratch, profile, env } = scratchProfile('kavio-mail-send-', (dir) => ({
  KAVIO_KEYCHAIN: 'file',
  KAVIO_KEYCHAIN_FILE: path.join(dir, 'keychain.json'),
}));
delete env.QUENDO_SMTP_PW;
writeFileSync(env.QUENDO_CONFIG, JSON.stringify({ timezone: 'UTC' }), { mode: 0o600 });
const sql = sqlFor(env);
const fixture = fixtureFor(env);
const { results, step } = stepRecorder();
const config = () => readFileSync(env.QUENDO_CONFIG, 'utf8');
const keychain = () => {
  try {
    return JSON.parse(readFileSync(path.join(profile, 'keychain.json'), 'utf8')).items;
  } catch {
    return [];
  }
};

let sink;
let server;
let context;
let exitCode = 1;
try {
  sink = await startSmtpSink(path.join(scratch, 'smtp'));
  server = startServer(env);
  const { base, token } = await server.ready;
  let page;
  ({ context, page } = await openBrowser(scratch, { width: 1000, height: 900 }));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${base}/auth?token=${token}`);
  await page.goto(`${base}/?surface=setup`);
  const form = page.locator('#mail form.smtp-form');
  const status = form.locator('.form-status');
  const input = (name) => form.locator(`input[name="${name}"]`);
  await input('smtp-host').waitFor();
  const type = async (values) => {
    for (const [name, value] of Object.entries(values)) await input(name).fill(value);
  };

  await step('a bad port is refused with its field named, and nothing is saved', async () => {
    const before = config();
    await type({ 'smtp-host': '127.0.0.1', 'smtp-port': '70000', 'smtp-username': 'sink-user', 'smtp-password': 'sink-password', 'smtp-from': 'owner@example.org' });
    await form.locator('button[type="submit"]').click();
    await until('the refusal naming the port', async () => (await status.textContent()).startsWith('Port:'));
    assert.equal(await input('smtp-port').getAttribute('aria-invalid'), 'true');
    assert.equal(config(), before);
    assert.equal(keychain().length, 0);
  });

  await step('the test message is refused without the server\'s CA and accepted with it', async () => {
    const before = config();
    await type({ 'smtp-port': String(sink.port) });
    await form.locator('[data-action="smtp-test"]').click();
    await until('the refusal of an untrusted server', async () => (await status.textContent()).includes('did not take the test message'));
    assert.equal(await status.evaluate((s) => s.dataset.state), 'error');
    assert.equal(sink.messages().length, 0);
    await type({ 'smtp-ca-file': sink.ca });
    await form.locator('[data-action="smtp-test"]').click();
    await until('the accepted test message', async () =>
      (await status.textContent()) === 'The mail server accepted a test message to owner@example.org.');
    const mails = sink.messages();
    assert.equal(mails.length, 1);
    assert.deepEqual(mails[0].rcpt_to, ['owner@example.org']);
    assert.match(mails[0].eml, /Subject: Kavio test message/);
    assert.equal(config(), before, 'a test saves nothing');
  });

  await step('Save keeps the password in the secret store and the server in config.yaml', async () => {
    await form.locator('button[type="submit"]').click();
    await until('the saved words', async () => (await status.textContent()).startsWith('Saved;'));
    const file = config();
    assert.match(file, /host: "?127\.0\.0\.1"?/);
    assert.match(file, new RegExp(`port: ${sink.port}`));
    assert.match(file, /keychain_password: true/);
    assert.equal(file.includes('sink-password'), false, 'no password in config.yaml');
    assert.deepEqual(keychain().filter((i) => i.service === 'quendo-smtp').map((i) => [i.account, i.secret]), [['sink-user', 'sink-password']]);
    assert.equal(await input('smtp-password').inputValue(), '');
    await page.screenshot({ path: path.join(OUT, 'setup-mail-sending.png'), fullPage: true });
  });

  await step('a reply tapped afterwards goes out through the saved server, without a restart', async () => {
    const { case_id: caseId } = fixture(
      'reply-case', '--db', env.QUENDO_DB, '--from', 'Sam Reed <sam@example.org>', '--subject', 'Friday', '--body', 'Are you free on Friday?',
    );
    await page.goto(`${base}/?surface=intray`);
    const item = page.locator(`#waiting li[data-case="${caseId}"]`);
    await item.locator('.reply-option[data-option="direct"] button[data-role="send"]').click();
    // The sent case is done and leaves the list; its receipt stays above it.
    const receipt = page.locator('#waiting > .flash', { hasText: 'Sent: ' });
    await receipt.waitFor();
    // The server's final line from the send's receipt: the sink's second mail.
    assert.equal(await receipt.textContent(), 'Sent: "Confirm Friday". The mail server answered "250 2.0.0 OK queued as 2".');
    const mails = await until('the reply in the mail sink', () => sink.messages().length === 2 && sink.messages());
    assert.deepEqual(mails[1].rcpt_to, ['sam@example.org']);
    assert.match(mails[1].eml, /Subject: Re: Friday/);
    assert.equal(server.child.exitCode, null, 'the same core sent it');
    assert.equal(
      sql("SELECT o.status FROM action_outbox o, json_each(o.source_refs) j WHERE j.value = ?1", `responsibility:${caseId}`),
      'executed',
    );
  });

  await step('no script error on the surfaces', async () => {
    assert.deepEqual(pageErrors, []);
  });

  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} of ${results.length} checks passed; screenshots in ${OUT}`);
  exitCode = failed.length ? 1 : 0;
} catch (e) {
  console.error(`mail sending browser suite could not run: ${e && e.stack ? e.stack : e}\n${server ? server.logs.err : ''}`);
} finally {
  if (context) await context.close().catch(() => {});
  if (server) await stopServer(server.child);
  if (sink) sink.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
