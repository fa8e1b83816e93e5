// The start surface: the core's greeting and forward view (the week, what is
// next, promises, notices, sources), who is answering (the core's version and
// health, and which brain answers), what waits for the owner, the horizon
// field and Talk.
import { api, el, fill } from '/living-state.js';
import { chatPanel } from '/living-chat.js';
import { fieldPanel, foresightCard, freshnessCard, nextUp, promisesCard, weekStrip } from '/field-shell.js';

export const title = '';

const BRAIN_REFRESH_MS = 60000;
// Which brain answers, in words that claim no more than the core knows: a
// brain that has never answered is not said to answer.
function answeringText(brains) {
  const cloud = brains.cloud || {};
  const local = brains.local || {};
  if (brains.answering === 'cloud') {
    if (cloud.state === 'ok') return 'the cloud model, privacy-scrubbed';
    return 'no model has answered yet; the cloud model is set up but has not been used';
  }
  if (brains.answering === 'local') {
    if (local.state === 'ok') return 'the private model on this computer';
    if (local.state === 'failing') return 'no model right now; the private model on this computer is failing';
    return 'no model has answered yet; the private model on this computer has not been used';
  }
  return 'no model right now';
}

// The one status word for which brain answers; asked every minute.
function brainWord() {
  const dd = el('dd', { 'data-field': 'brain' }, '…');
  const load = async () => {
    try {
      const brains = await api('/api/brains');
      dd.textContent = answeringText(brains);
      dd.dataset.answering = brains.answering;
    } catch {
      dd.textContent = 'unknown';
    }
  };
  load();
  const timer = setInterval(() => {
    if (!dd.isConnected) clearInterval(timer);
    else if (!document.hidden) load();
  }, BRAIN_REFRESH_MS);
  return dd;
}

function coreCard() {
  const body = el('div', { class: 'card-body' });
  fill(
    body,
    async () => {
      const [product, health] = await Promise.all([api('/api/product'), api('/api/health')]);
      return { product, health };
    },
    ({ product, health }) =>
      el(
        'dl',
        { class: 'facts' },
        el('dt', {}, 'Version'),
        el('dd', { 'data-field': 'core-version' }, product.core_version),
        el('dt', {}, 'API'),
        el('dd', {}, String(product.api_version)),
        el('dt', {}, 'Database'),
        el('dd', { 'data-field': 'db' }, health.ok ? 'ready' : health.db),
        el('dt', {}, 'Voice'),
        el('dd', {}, health.voice && (health.voice.tts || health.voice.stt) ? 'available' : 'not installed'),
        el('dt', {}, 'Answering'),
        brainWord(),
      ),
  );
  return el('section', { class: 'card', 'aria-labelledby': 'core-title' }, el('h2', { id: 'core-title' }, 'Your Kavio'), body);
}

function waitingCard() {
  const body = el('div', { class: 'card-body' });
  fill(
    body,
    () => api('/api/mind/names'),
    (names) => {
      const count = names.remaining;
      if (!count) return el('p', { class: 'state state-empty' }, 'Nothing waits for you right now.');
      const text = count === 1 ? 'One name waits for you to say who it is.' : `${count} names wait for you to say who they are.`;
      return el('p', {}, text, ' ', el('a', { href: '/?surface=mind#names' }, 'Review names'));
    },
  );
  return el('section', { class: 'card', 'aria-labelledby': 'waiting-title' }, el('h2', { id: 'waiting-title' }, 'Waiting for you'), body);
}

export function mount(root) {
  // The greeting is the core's, in the configured zone; until it answers the
  // heading stays plain.
  const heading = el('h1', { class: 'welcome-title' }, 'Welcome.');
  const forward = el('div', { class: 'field' });
  fill(
    forward,
    async () => {
      const view = await api('/api/window');
      heading.textContent = view.greeting;
      heading.dataset.source = 'core';
      return view;
    },
    (view) => [
      weekStrip(view),
      el('div', { class: 'grid-2' }, nextUp(view), promisesCard(view)),
      el('div', { class: 'grid-2' }, foresightCard(view), freshnessCard(view)),
    ],
  );
  root.append(
    el(
      'div',
      { class: 'welcome' },
      heading,
      el('p', { class: 'lede' }, 'This is Kavio, running on this computer. What it learns stays here.'),
      forward,
      el('div', { class: 'grid-2' }, coreCard(), waitingCard()),
      fieldPanel(),
      chatPanel(),
    ),
  );
}
