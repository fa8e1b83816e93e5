// What every browser suite of the window shares: the program and Chromium
// from CTest's environment, a scratch profile, sqlite3 with bound
// parameters, condition waits, `kavio-core serve` on a free port and the
// step log.
//
// Environment (set by CTest): KAVIO_CORE_BIN, KAVIO_NODE_MODULES,
// KAVIO_WEBUI_TEST_OUT (screenshots), KAVIO_CHROMIUM.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const CORE = process.env.KAVIO_CORE_BIN && path.resolve(process.env.KAVIO_CORE_BIN);
const MODULES = process.env.KAVIO_NODE_MODULES;
export const CHROMIUM = process.env.KAVIO_CHROMIUM || '/usr/bin/chromium';
// Every wait is for a condition; the bound holds on two loaded cores, where a
// page with a model turn behind it has been seen to take over 30 s.
export const WAIT_MS = 120000;
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

if (!CORE || !MODULES) {
  console.error('KAVIO_CORE_BIN and KAVIO_NODE_MODULES must be set (the build sets them for CTest).');
  process.exit(1);
}
const require = createRequire(path.resolve(MODULES, 'noop.js'));
export const { chromium } = require('playwright-core');

// The screenshot folder, created.
export function outDir(fallbackName) {
  const out = process.env.KAVIO_WEBUI_TEST_OUT || path.join(tmpdir(), fallbackName);
  mkdirSync(out, { recursive: true });
  return out;
}

// Screenshots numbered in the order they are taken, NN-<name>.png in `dir`;
// the numbered ones an earlier run left there are removed first.
// `{ fullPage: false }` keeps only what the window shows.
export function numberedShots(page, dir) {
  for (const f of readdirSync(dir)) if (/^\d{2}-.*\.png$/.test(f)) rmSync(path.join(dir, f));
  let n = 0;
  return (name, { fullPage = true } = {}) =>
    page.screenshot({ path: path.join(dir, `${String(++n).padStart(2, '0')}-${name}.png`), fullPage });
}

// A private scratch home with an empty profile folder; the core's path
// variables point into it and a token or window folder from outside is dropped.
export function scratchProfile(prefix, extraEnv = {}) {
  const scratch = mkdtempSync(path.join(tmpdir(), prefix));
  const profile = path.join(scratch, 'profile');
  mkdirSync(profile, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: scratch,
    QUENDO_DB: path.join(profile, 'quendo.db'),
    QUENDO_CONFIG: path.join(profile, 'config.yaml'),
  };
  for (const [k, v] of Object.entries(typeof extraEnv === 'function' ? extraEnv(profile) : extraEnv)) env[k] = v;
  delete env.KAVIO_CORE_TOKEN;
  delete env.KAVIO_WEBUI_DIR;
  return { scratch, profile, env };
}

// kavio-core with the profile's environment; its standard output.
export function coreFor(env) {
  return (...args) => execFileSync(CORE, args, { env, encoding: 'utf8' });
}

// sqlite3 on the profile's database; its own parameter binding keeps values
// out of the statement text.
export function sqlFor(env) {
  return (statement, ...params) => {
    const args = [env.QUENDO_DB, '-cmd', '.timeout 5000'];
    params.forEach((p, i) => {
      // A SQL text literal inside the shell's double-quoted argument, whose
      // backslash escapes the shell resolves.
      const text = String(p).replace(/'/g, "''").replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n');
      const literal = typeof p === 'number' ? String(p) : `"'${text}'"`;
      args.push('-cmd', `.parameter set ?${i + 1} ${literal}`);
    });
    args.push(statement);
    return execFileSync('sqlite3', args, { encoding: 'utf8' }).trim();
  };
}

export async function until(what, probe, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// `kavio-core serve --port 0` (or another copy of the program, or a tracer
// given the program and its own arguments first); `ready` gives the sign-in
// base and token.
export function startServer(env, program = CORE, before = []) {
  const child = spawn(program, [...before, 'serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const logs = { out: '', err: '' };
  child.stdout.on('data', (d) => (logs.out += d));
  child.stderr.on('data', (d) => (logs.err += d));
  const ready = until('the sign-in link of kavio-core serve', () => {
    if (child.exitCode !== null) throw new Error(`kavio-core serve exited ${child.exitCode}: ${logs.err}`);
    const m = logs.out.match(/(http:\/\/127\.0\.0\.1:\d+)\/auth\?token=([0-9a-f]+)/);
    return m && { base: m[1], token: m[2] };
  });
  return { child, ready, logs };
}

export async function stopServer(child) {
  child.kill('SIGTERM');
  await until('kavio-core serve to stop', () => child.exitCode !== null || child.signalCode !== null).catch(() =>
    child.kill('SIGKILL'),
  );
}

// Debian's Chromium, headless, on a profile folder inside the scratch home;
// the first page waits up to WAIT_MS for anything.
export async function openBrowser(scratch, viewport) {
  const context = await chromium.launchPersistentContext(path.join(scratch, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    timeout: WAIT_MS,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  return { context, page };
}

// Named checks that each pass or fail on their own.
export function stepRecorder() {
  const results = [];
  async function step(name, fn) {
    try {
      await fn();
      results.push([name, null]);
      console.log(`ok   ${name}`);
    } catch (err) {
      results.push([name, err]);
      console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split('\n').join('\n     ')}`);
    }
  }
  return { results, step };
}

// ---- connections traced with strace ----

// strace's arguments that record every connect() of a program and its
// children in `file`, then the program itself.
export function connectTrace(file, program = CORE) {
  return ['-f', '-qq', '-e', 'trace=connect', '-o', file, program];
}

// The connect() lines of a trace that reach beyond this machine: any IPv4 or
// IPv6 address other than loopback (a DNS lookup shows as one to port 53).
export function outsideConnects(file) {
  const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('connect('));
  return lines.filter((l) => {
    if (/sa_family=AF_INET6/.test(l)) {
      const m = l.match(/inet_pton\(AF_INET6, "([^"]+)"/);
      return !m || !(m[1] === '::1' || /^::ffff:127\./.test(m[1]));
    }
    if (/sa_family=AF_INET\b/.test(l)) {
      const m = l.match(/inet_addr\("([^"]+)"\)/);
      return !m || !m[1].startsWith('127.');
    }
    return !/sa_family=(AF_UNIX|AF_UNSPEC|AF_NETLINK)\b/.test(l);
  });
}

// Stops a program started under strace: the program itself gets SIGTERM (a
// tracer's own end would leave it running), then the tracer ends with it.
export async function stopTraced(tracer) {
  const children = () => {
    try {
      return readFileSync(`/proc/${tracer.pid}/task/${tracer.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
  };
  for (const pid of children()) {
    try {
      process.kill(Number(pid), 'SIGTERM');
    } catch {
      // already gone
    }
  }
  await until('the traced program to stop', () => tracer.exitCode !== null || tracer.signalCode !== null).catch(() => {
    for (const pid of children()) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // already gone
      }
    }
    tracer.kill('SIGKILL');
  });
}

// ---- window fixtures and the mail sink ----

export const FIXTURE = process.env.KAVIO_FIXTURE && path.resolve(process.env.KAVIO_FIXTURE);
export const SMTP_SINK = process.env.KAVIO_SMTP_SINK && path.resolve(process.env.KAVIO_SMTP_SINK);

// kavio-fixture with the profile's environment; its one JSON line.
export function fixtureFor(env) {
  return (...args) => JSON.parse(execFileSync(FIXTURE, args, { env, encoding: 'utf8' }));
}

// The mail sink over implicit TLS with a fresh test CA in `dir`; one login,
// sink-user / sink-password. `messages()` are the accepted mails in order.
export async function startSmtpSink(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const ca = JSON.parse(execFileSync(FIXTURE, ['test-ca', '--dir', path.join(dir, 'ca')], { encoding: 'utf8' }));
  const mail = path.join(dir, 'mail');
  mkdirSync(mail, { mode: 0o700 });
  const script = path.join(dir, 'script.json');
  writeFileSync(script, JSON.stringify({ logins: [{ user: 'sink-user', password: 'sink-password' }] }), { mode: 0o600 });
  // Its standard input stays open: the sink ends when it closes.
  const child = spawn(SMTP_SINK, ['--cert', ca.chain, '--key', ca.key, '--dir', mail, '--script', script], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const port = await until('the mail sink to listen', () => {
    if (child.exitCode !== null) throw new Error(`the mail sink exited ${child.exitCode}: ${err}`);
    const m = out.match(/PORT (\d+)/);
    return m && Number(m[1]);
  });
  return {
    port,
    ca: ca.ca,
    messages() {
      const found = [];
      for (let n = 1; existsSync(path.join(mail, `${n}.json`)); n += 1) {
        const envelope = JSON.parse(readFileSync(path.join(mail, `${n}.json`), 'utf8'));
        found.push({ ...envelope, eml: readFileSync(path.join(mail, `${n}.eml`), 'utf8') });
      }
      return found;
    },
    stop() {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

// ---- the privacy scan ----

// One pass over the window's surfaces, each opened afresh: no `[[…]]` alias
// in the page's text or attributes; every vault real value the page shows
// came in a response of the core's own routes (which rehydrate it); every
// request goes to the core's origin; no console error; a screenshot light
// and dark at the page's viewport, <name>.png and <name>-dark.png in `out`.
// `surfaces`: [{ name, path, ready? }], `ready` a selector the surface shows
// once loaded. `realValues()` gives the vault's real values afresh.
export async function privacyScan(page, { base, surfaces, realValues, out }) {
  const origin = new URL(base).origin;
  const problems = [];
  for (const surface of surfaces) {
    const requests = [];
    const bodies = [];
    const errors = [];
    const onRequest = (r) => requests.push(r.url());
    const onResponse = (r) => {
      const url = new URL(r.url());
      if (url.origin === origin && url.pathname.startsWith('/api/')) bodies.push(r.text().catch(() => ''));
    };
    const onConsole = (m) => {
      if (m.type() === 'error') errors.push(m.text());
    };
    const onPageError = (e) => errors.push(e.message);
    page.on('request', onRequest);
    page.on('response', onResponse);
    page.on('console', onConsole);
    page.on('pageerror', onPageError);
    try {
      await page.goto(`${base}${surface.path}`);
      await page.waitForSelector('#status[data-ready="true"]');
      if (surface.ready) await page.waitForSelector(surface.ready);
      await page.waitForFunction(() => !document.querySelector('.state-loading'));
      const seen = await page.evaluate(() => {
        const parts = [document.body.innerText];
        for (const node of document.querySelectorAll('*')) for (const a of node.attributes) parts.push(a.value);
        return parts.join('\n');
      });
      const said = (await Promise.all(bodies)).join('\n');
      const alias = seen.match(/\[\[[^\]]*\]\]/);
      if (alias) problems.push(`${surface.name}: an alias shows (${alias[0]})`);
      for (const value of realValues()) {
        if (value && seen.includes(value) && !said.includes(value)) {
          problems.push(`${surface.name}: a vault value shows that no route of the core answered`);
        }
      }
      const foreign = requests.filter((u) => !u.startsWith('data:') && new URL(u).origin !== origin);
      if (foreign.length) problems.push(`${surface.name}: requests outside the core: ${foreign.join(', ')}`);
      if (errors.length) problems.push(`${surface.name}: console errors: ${errors.join(' | ')}`);
      await page.emulateMedia({ colorScheme: 'light' });
      await page.screenshot({ path: path.join(out, `${surface.name}.png`) });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.screenshot({ path: path.join(out, `${surface.name}-dark.png`) });
    } catch (err) {
      problems.push(`${surface.name}: ${err && err.message ? err.message : err}`);
    } finally {
      await page.emulateMedia({ colorScheme: 'light' });
      page.off('request', onRequest);
      page.off('response', onResponse);
      page.off('console', onConsole);
      page.off('pageerror', onPageError);
    }
  }
  return problems;
}
