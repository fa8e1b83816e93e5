// The window's one page: the status strip, the surface router (?surface=)
// and the sign-in state. Each surface is a module with `title` and
// `mount(root, params)`, which may return a function that unmounts it.
import { api, el, notice, prose, SIGN_IN_TEXT } from '/kit/api.js';
import { attentionCount } from '/kit/inside-model.js';

const SURFACES = {
  '': () => import('/surfaces/start.js'),
  mind: () => import('/surfaces/mind.js'),
  inside: () => import('/surfaces/inside.js'),
  canvas: () => import('/surfaces/canvas.js'),
  settings: () => import('/surfaces/settings.js'),
  intray: () => import('/surfaces/intray.js'),
  setup: () => import('/surfaces/setup.js'),
  review: () => import('/surfaces/review.js'),
  calendar: () => import('/surfaces/calendar.js'),
  calendars: () => import('/surfaces/calendars.js'),
  accounts: () => import('/surfaces/accounts.js'),
  workspace: () => import('/surfaces/workspace.js'),
  actions: () => import('/surfaces/actions.js'),
  talk: () => import('/surfaces/talk.js'),
  threads: () => import('/surfaces/threads.js'),
  duties: () => import('/surfaces/duties.js'),
  sessions: () => import('/surfaces/sessions.js'),
  interview: () => import('/surfaces/interview.js'),
  state: () => import('/surfaces/state.js'),
  insights: () => import('/surfaces/insights.js'),
  welcome: () => import('/surfaces/start.js').then((m) => m.firstUse),
};

// Surfaces the window knows by name but that have no page yet.
const LATER = {};

const STATUS_REFRESH_MS = 4000;

let unmount = null;
let signedOut = false;
let statusTimer = null;

function surfaceName() {
  return new URLSearchParams(location.search).get('surface') || '';
}

function markNav(name) {
  for (const link of document.querySelectorAll('[data-surface]')) {
    if (link.dataset.surface === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

function laterSurface(label) {
  return {
    title: label,
    mount(root) {
      root.append(
        el('h1', {}, label),
        el('p', { class: 'state state-empty' }, `${label} is not part of this version of the window yet.`),
        el('p', {}, el('a', { href: '/', 'data-surface': '' }, 'Back to the start')),
      );
    },
  };
}

async function route() {
  if (signedOut) return;
  const name = surfaceName();
  const root = document.getElementById('surface');
  if (unmount) {
    try {
      unmount();
    } catch {
      // a surface that fails to clean up must not block the next one
    }
    unmount = null;
  }
  markNav(name);
  let surface;
  try {
    if (SURFACES[name]) surface = await SURFACES[name]();
    else if (LATER[name]) surface = laterSurface(LATER[name]);
    else surface = laterSurface('This page');
  } catch {
    if (surfaceName() !== name) return;
    root.replaceChildren(notice(new Error('surface failed to load'), () => route()));
    return;
  }
  if (signedOut || surfaceName() !== name) return;
  await surfaceFiles(surface);
  if (signedOut || surfaceName() !== name) return;
  root.replaceChildren();
  document.title = surface.title ? `${surface.title} · Kavio` : 'Kavio';
  const params = new URLSearchParams(location.search);
  unmount = surface.mount(root, params) || null;
}

// A surface may name its style sheets and classic vendor scripts; each is
// added to the page once, and the surface mounts when they have loaded (a
// script that fails leaves the surface to its fallback).
const loaded = new Map();
function needs(tag, href) {
  if (!loaded.has(href)) {
    loaded.set(href, new Promise((resolve) => {
      const node = tag === 'link'
        ? Object.assign(document.createElement('link'), { rel: 'stylesheet', href })
        : Object.assign(document.createElement('script'), { src: href });
      node.addEventListener('load', resolve);
      node.addEventListener('error', resolve);
      document.head.append(node);
    }));
  }
  return loaded.get(href);
}

function surfaceFiles(surface) {
  return Promise.all([
    ...(surface.styles || []).map((href) => needs('link', href)),
    ...(surface.scripts || []).map((href) => needs('script', href)),
  ]);
}

function go(href) {
  history.pushState(null, '', href);
  route();
  document.getElementById('surface').focus({ preventScroll: true });
}

function showSignIn() {
  if (signedOut) return;
  signedOut = true;
  clearInterval(statusTimer);
  if (unmount) {
    try {
      unmount();
    } catch {
      // ignore
    }
    unmount = null;
  }
  document.body.classList.add('signed-out');
  const root = document.getElementById('surface');
  root.replaceChildren(
    el(
      'section',
      { class: 'sign-in', 'aria-labelledby': 'sign-in-title' },
      el('h1', { id: 'sign-in-title' }, 'Sign in to Kavio'),
      el('p', {}, prose(SIGN_IN_TEXT)),
      el('p', { class: 'hint' }, 'The link holds the key of this start of Kavio. After a restart, use the new link.'),
    ),
  );
  document.getElementById('status').replaceChildren(el('span', { class: 'strip-item' }, 'Not signed in'));
}

// ---- the status strip ----

function item(label, value, state) {
  return el(
    'span',
    { class: `strip-item${state ? ` is-${state}` : ''}` },
    el('span', { class: 'strip-label' }, label),
    ' ',
    el('span', { class: 'strip-value', 'data-field': label.toLowerCase() }, value),
  );
}

function activityText(activity) {
  if (!activity || activity.available === false) return { text: 'model activity unknown', state: 'warn' };
  const running = [];
  for (const model of activity.models || []) {
    for (const request of model.requests || []) {
      const seconds = Number.isInteger(request.elapsed_seconds) ? ` · ${request.elapsed_seconds} s` : '';
      running.push(`${request.activity || 'Model call'} (${model.model})${seconds}`);
    }
  }
  if (!running.length && activity.resting) return { text: activity.resting, state: 'warn' };
  if (!running.length) return { text: 'no model call running', state: '' };
  return { text: running.join('; '), state: 'busy' };
}

// The capability report runs the checks afresh, so the strip asks for it
// less often than for the rest and keeps the last answer in between.
const CHECKS_REFRESH_MS = 60000;
let checks = null;
let checksAt = 0;

async function latestChecks() {
  if (checks && Date.now() - checksAt < CHECKS_REFRESH_MS) return checks;
  try {
    checks = await api('/api/capabilities');
  } catch (err) {
    checks = null;
    throw err;
  } finally {
    checksAt = Date.now();
  }
  return checks;
}

// What the health item says: the database only when it is at fault, else
// the stored snapshot's one health count, linked to its list on Inside
// (`kavio-core capabilities`, `doctor` and Set up count the same).
const CHECKS_LIST = '/?surface=inside#capabilities';

function healthText(health, report) {
  if (health.status === 'fulfilled' && health.value && health.value.ok !== true) {
    return { text: `database ${health.value.db}`, state: 'bad' };
  }
  if (report.status !== 'fulfilled' || !report.value) return { text: 'unknown', state: 'warn' };
  const problems = attentionCount(report.value);
  if (!problems) return { text: 'all good', state: 'ok', href: CHECKS_LIST };
  return { text: `${problems} need${problems === 1 ? 's' : ''} attention`, state: 'bad', href: CHECKS_LIST };
}

// The owner's Refresh: reread the day and, when due, one model check. The
// node lives across strip rebuilds so its message and state survive a tick.
const REFRESH_BUSY_MS = 5000;
const refreshNode = (() => {
  const message = el('span', { class: 'strip-value refresh-message', role: 'status', 'aria-live': 'polite' });
  const button = el('button', { type: 'button', class: 'button strip-refresh', 'data-action': 'refresh' }, 'Refresh');
  button.addEventListener('click', async () => {
    button.disabled = true;
    let busy = false;
    try {
      const reply = await api('/api/refresh', { body: {} });
      message.textContent = reply.message || '';
      message.dataset.status = reply.status || '';
      busy = reply.status === 'busy';
    } catch (err) {
      message.textContent = err && err.message ? err.message : 'Refresh did not finish.';
      message.dataset.status = 'error';
    }
    // A check under way elsewhere: the button waits before offering another.
    if (busy) setTimeout(() => { button.disabled = false; }, REFRESH_BUSY_MS);
    else button.disabled = false;
  });
  return el('span', { class: 'strip-item strip-refresh-item' }, button, ' ', message);
})();

// While the demo is shown, a plain band above the status strip says so on
// every page and offers the way back to the owner's own profile.
const DEMO_TEXT = 'You are looking at the demo: a fictional week, kept apart from your own profile. Nothing here is yours, and nothing you do here reaches your own data.';
const demoBand = (() => {
  const message = el('span', { class: 'demo-band-message', role: 'status' });
  const button = el('button', { type: 'button', class: 'button demo-leave', 'data-action': 'leave-demo' }, 'Leave the demo');
  button.addEventListener('click', async () => {
    button.disabled = true;
    message.textContent = '';
    try {
      await api('/api/onboarding/demo/leave', { body: {} });
      location.assign('/');
    } catch (err) {
      message.textContent = err && err.message ? err.message : 'The demo could not be left.';
      button.disabled = false;
    }
  });
  return el('aside', { class: 'demo-band', 'aria-label': 'Demo', hidden: true },
    el('strong', {}, 'Demo'), ' ', el('span', { class: 'demo-band-text' }, DEMO_TEXT), ' ', button, ' ', message);
})();

function showDemoBand(onboarding) {
  if (onboarding.status !== 'fulfilled' || !onboarding.value) return;
  const shown = onboarding.value.demo === true;
  if (!demoBand.isConnected) document.getElementById('status').before(demoBand);
  demoBand.hidden = !shown;
  document.body.classList.toggle('is-demo', shown);
}

async function refreshStatus() {
  const strip = document.getElementById('status');
  const [product, health, activity, report, onboarding] = await Promise.allSettled([
    api('/api/product'),
    api('/api/health'),
    api('/api/model-activity'),
    latestChecks(),
    api('/api/onboarding/status'),
  ]);
  if (signedOut) return;
  showDemoBand(onboarding);
  const parts = [];
  if (product.status === 'fulfilled' && product.value) {
    parts.push(item('Kavio', product.value.core_version, ''));
    parts.push(item('API', String(product.value.api_version), ''));
  } else {
    parts.push(item('Kavio', 'not answering', 'bad'));
  }
  const h = healthText(health, report);
  const healthItem = item('Health', h.text, h.state);
  if (h.href) {
    const value = healthItem.querySelector('.strip-value');
    value.replaceChildren(el('a', { href: h.href }, h.text));
  }
  parts.push(healthItem);
  if (activity.status === 'fulfilled') {
    const a = activityText(activity.value);
    parts.push(item('Models', a.text, a.state));
  } else {
    parts.push(item('Models', 'model activity unknown', 'warn'));
  }
  parts.push(refreshNode);
  strip.replaceChildren(...parts);
  strip.dataset.ready = 'true';
}

function startStatus() {
  let busy = false;
  const tick = async () => {
    if (busy || signedOut || document.hidden) return;
    busy = true;
    try {
      await refreshStatus();
    } finally {
      busy = false;
    }
  };
  tick();
  statusTimer = setInterval(tick, STATUS_REFRESH_MS);
}

// ---- start ----

// The sign-in link answers with this page; land on "/" so the key leaves the
// address bar and the history.
if (location.pathname !== '/') {
  const params = new URLSearchParams(location.search);
  // /canvas is the living canvas's own address.
  if (location.pathname === '/canvas' && !params.has('surface')) params.set('surface', 'canvas');
  params.delete('token');
  const query = params.toString();
  history.replaceState(null, '', `/${query ? `?${query}` : ''}${location.hash}`);
}

document.addEventListener('kavio:signed-out', showSignIn);
document.addEventListener('click', (event) => {
  const link = event.target.closest('a[href]');
  if (!link || event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const url = new URL(link.href, location.href);
  if (url.origin !== location.origin || url.pathname !== '/') return;
  event.preventDefault();
  if (url.search !== location.search) go(url.pathname + url.search + url.hash);
  else if (url.hash) location.hash = url.hash;
});
window.addEventListener('popstate', route);

startStatus();
route();
