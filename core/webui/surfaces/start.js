// The start surface: on a new profile the first-use guide with its welcome
// animation; then the core's greeting and forward view (the week, what is
// next, promises, notices, sources), who is answering (the core's version and
// health, and which brain answers), what waits for the owner, the horizon
// field and Talk.
import { api, el, fill, loading, notice } from '/kit/api.js';
import { chatPanel } from '/surfaces/talk.js';
import { fieldPanel, foresightCard, freshnessCard, nextUp, promisesCard, weekStrip } from '/surfaces/field-shell.js';
import { factView } from '/surfaces/insights.js';
import { timeElement } from '/kit/owner-time.js';

export const title = '';

const BRAIN_REFRESH_MS = 60000;
// Which brain answers, in words that claim no more than the core knows: a
// brain that has never answered is not said to answer.
function answeringText(brains) {
  const cloud = brains.cloud || {};
  const local = brains.local || {};
  // doctor's own words while no model is set up, or one never used.
  if (cloud.set_up === false) return cloud.words;
  if (brains.answering === 'cloud') {
    if (cloud.state === 'ok') return 'the cloud model, privacy-scrubbed';
    return cloud.words || 'no model has answered yet; the cloud model is set up but has not been used';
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

// ---- first use ----

const FACT_LABELS = {
  'name.full': 'Name',
  'name.first': 'First name',
  addresses: 'Your addresses',
  'locale.timezone': 'Time zone',
  'locale.language': 'Language',
  'locale.city': 'Home town',
  'people.top': 'People you talk to most',
  'work.domain': 'Work domain',
  'work.recurring_meetings': 'Recurring meetings',
  'household.children_signals': 'Signs of school or nursery',
  'week.quiet_hours': 'Quiet hours',
  'week.recurring': 'Recurring in your week',
  'open_loops.awaiting_reply': 'Chats waiting on a reply',
  'open_loops.questions': 'Chats with open questions',
  'open_loops.plans_pending_model': 'Messages mentioning a day or time',
  'tasks.open_assigned': 'Open tasks assigned to you',
  'notes.recent': 'Recent notes',
};

function listText(items, pick) {
  const names = items.map(pick).filter((x) => x !== undefined && x !== null && x !== '');
  return names.length ? names.join(', ') : `${items.length}`;
}

// One line for a fact's value, whatever its shape.
function factText(key, value) {
  if (value === null || value === undefined) return 'removed';
  if (typeof value !== 'object') return String(value);
  if (Array.isArray(value)) return listText(value, (v) => (v && typeof v === 'object' ? v.label || v.title || v.address : v));
  if (key === 'week.quiet_hours') return `${value.start}–${value.end} (${value.hours} hours)`;
  if (Array.isArray(value.chats)) return `${value.count}: ${value.chats.join(', ')}`;
  if (Array.isArray(value.titles)) return `${value.count}: ${value.titles.join(', ')}`;
  if (key === 'household.children_signals') {
    const parts = [];
    if (value.senders) parts.push(`${value.senders} school senders`);
    if (value.calendars && value.calendars.length) parts.push(`calendars ${value.calendars.join(', ')}`);
    return parts.join('; ');
  }
  return JSON.stringify(value);
}

function scanView(scan, decide) {
  const [greeting, ...rest] = String(scan.introduction || '').split('\n');
  const facts = Object.entries(scan.facts || {});
  const profile = (scan.profile || []).map((f) => factView(f, decide));
  return el(
    'section',
    { class: 'card first-use-scan', 'aria-labelledby': 'first-use-intro' },
    el('h2', { id: 'first-use-intro', class: 'first-use-greeting' }, greeting),
    el('p', { class: 'first-use-seen' }, rest.join(' ')),
    facts.length
      ? el(
          'dl',
          { class: 'first-use-facts' },
          facts.flatMap(([key, fact]) => [
            el('dt', { 'data-fact': key }, FACT_LABELS[key] || key),
            el(
              'dd',
              { 'data-fact': key, 'data-confirmed': fact.user_confirmed ? 'true' : 'false' },
              factText(key, fact.value),
            ),
          ]),
        )
      : null,
    profile.length
      ? el('div', { class: 'first-use-profile' }, el('h3', {}, 'Is this right?'), el('ul', { class: 'list profile-facts', 'aria-label': 'About you' }, profile))
      : null,
  );
}

function requestKey() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return `first-help-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

function stateView(snap) {
  const work = snap.work || {};
  const box = el(
    'div',
    { class: 'first-help-state', 'data-state': work.state || 'none', role: 'status' },
    el('p', { class: 'first-help-detail' }, work.detail || ''),
  );
  if (snap.instruction) {
    box.append(el('p', { class: 'item-body first-help-text' }, snap.instruction.text));
    const area = (snap.modules || []).find((m) => m.id === snap.instruction.module);
    if (area) box.append(el('p', { class: 'item-meta first-help-area' }, area.label));
  }
  if (work.reset_at) box.append(el('p', { class: 'item-meta' }, 'The allowance resets at ', timeElement(work.reset_at), '.'));
  if (snap.result) {
    box.append(
      el('article', { class: 'first-help-result' }, el('h3', {}, snap.result.title), el('p', {}, snap.result.body)),
    );
  }
  return box;
}

function helpForm(snap, onSaved) {
  const key = requestKey();
  const text = el('textarea', { name: 'text', rows: 3, maxlength: 4000, required: true, 'aria-label': 'What do you want help with?' });
  const select = el(
    'select',
    { name: 'module', 'aria-label': 'Area' },
    (snap.modules || []).map((m) => el('option', { value: m.id }, m.label)),
  );
  const status = el('div', { class: 'first-help-status' });
  const form = el(
    'form',
    { class: 'first-help-form' },
    el('label', {}, 'One thing you want help with', text),
    el('label', {}, 'Area', select),
    el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'button' }, 'Save intention')),
    status,
  );
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    status.replaceChildren();
    try {
      const saved = await api('/api/onboarding/first-help', {
        body: { text: text.value, module: select.value, request_key: key },
      });
      onSaved(saved);
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  });
  return form;
}

function helpView(snap) {
  const section = el(
    'section',
    { class: 'card first-help', 'aria-labelledby': 'first-help-title' },
    el('h2', { id: 'first-help-title' }, 'Your first request'),
  );
  const render = (s) => {
    section.replaceChildren(section.firstChild, stateView(s));
    if (!s.instruction) section.append(helpForm(s, render));
  };
  render(snap);
  return section;
}

const GUIDE_STEPS = ['Your time zone', 'A look around', 'Your first request'];
const SCENES = 3;
const FRAMES = 24;
const FRAME_MS = 120;

// The welcome animation: three scenes of 24 frames, drawn once each and then
// held on the last frame. Frames are our own files, loaded one after another.
function welcomeAnimation() {
  const img = el('img', { class: 'welcome-sharpie', alt: '', width: '240', height: '160', src: '/welcome/sharpie-0-00.svg' });
  let n = 0;
  const reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const frameAt = (i) => `/welcome/sharpie-${Math.floor(i / FRAMES) % SCENES}-${String(i % FRAMES).padStart(2, '0')}.svg`;
  if (reduced) img.src = frameAt(FRAMES - 1);
  else {
    const timer = setInterval(() => {
      if (!img.isConnected || n >= SCENES * FRAMES - 1) {
        clearInterval(timer);
        return;
      }
      n += 1;
      img.src = frameAt(n);
    }, FRAME_MS);
  }
  return el('div', { class: 'welcome-animation', 'aria-hidden': 'true' }, img);
}

// The three-step setup guide: confirm the time zone (the machine's own zone
// listed first), optionally fill a fresh profile with the demo, then the
// first scan and the first request. Progress is stored by the core after
// every step; the guide hides itself as the stored progress says.
function guideView(progress, zones, status, { onDone = () => {}, lastStep = () => [] } = {}) {
  const section = el('section', { class: 'card setup-guide', 'aria-labelledby': 'setup-guide-title' });
  const save = async (next) => {
    const saved = await api('/api/onboarding/welcome', { body: next });
    render(saved);
  };
  const render = (p) => {
    if (p.hidden) {
      section.replaceChildren();
      section.hidden = true;
      onDone(p);
      return;
    }
    const head = el('h2', { id: 'setup-guide-title' }, `Step ${p.step + 1} of ${GUIDE_STEPS.length}: ${GUIDE_STEPS[p.step]}`);
    const status_ = el('div', { class: 'setup-guide-status', role: 'status' });
    const failed = (err) => status_.replaceChildren(notice(err));
    const body = el('div', { class: 'setup-guide-step', 'data-step': String(p.step) });
    if (p.step === 0) {
      const ordered = [zones.system, ...zones.zones.filter((z) => z !== zones.system)];
      const select = el('select', { name: 'timezone', 'data-onboarding': 'timezone', 'aria-label': 'Time zone' },
        ...ordered.map((z) => el('option', { value: z, selected: z === zones.current ? true : undefined }, z)));
      const form = el('form', { class: 'setup-guide-timezone' }, select,
        el('button', { type: 'submit', class: 'button primary' }, 'Confirm'));
      form.addEventListener('submit', async (e) => {
        e.preventDefault();
        try {
          await api('/api/onboarding/timezone', { body: { timezone: select.value } });
          await save({ step: 1, hidden: false, completed: false });
        } catch (err) {
          failed(err);
        }
      });
      body.append(el('p', {}, 'Kavio plans your days in this zone.'), form);
    } else if (p.step === 1) {
      if (status.first_run || status.first_use_started) {
        body.append(
          el('p', {}, 'Want to see Kavio with a fictional week first? The demo never touches real messages.'),
          el('button', {
            type: 'button', class: 'button setup-guide-demo',
            onclick: async (e) => {
              e.currentTarget.disabled = true;
              try {
                // The demo opens apart from this profile, whose guide stays
                // where it is; the window starts again on the demo.
                await api('/api/onboarding/demo', { body: {} });
                location.assign('/');
              } catch (err) {
                failed(err);
                if (e.target.isConnected) e.target.disabled = false;
              }
            },
          }, 'Try the demo'),
        );
      }
      body.append(el('button', {
        type: 'button', class: 'button setup-guide-next',
        onclick: () => save({ step: 2, hidden: false, completed: false }).catch(failed),
      }, 'Continue'));
    } else {
      body.append(
        ...lastStep(),
        el('button', {
          type: 'button', class: 'button setup-guide-done',
          onclick: () => save({ step: 2, hidden: true, completed: true }).catch(failed),
        }, 'Finish setup'),
      );
    }
    section.replaceChildren(head, body, status_);
  };
  render(progress);
  return section;
}

// The first scan and the first request, each loaded on its own.
function scanAndHelp(gone) {
  const scanBox = el('div', {}, loading('Looking at what is already here…'));
  const helpBox = el('div', {}, loading());
  const loadScan = () =>
    api('/api/first-scan')
      .then((scan) => !gone() && scanBox.replaceChildren(scanView(scan, decide)))
      .catch((err) => !gone() && scanBox.replaceChildren(notice(err)));
  // The owner's word on a scan fact, then the scan as it now reads.
  async function decide(key, action, value, status) {
    status.replaceChildren();
    const body = { key, action };
    if (value !== undefined) body.value = value;
    try {
      await api('/api/arrival-profile/decide', { body });
    } catch (err) {
      status.replaceChildren(notice(err));
      return;
    }
    loadScan();
  }
  loadScan();
  api('/api/onboarding/first-help')
    .then((snap) => !gone() && helpBox.replaceChildren(helpView(snap)))
    .catch((err) => !gone() && helpBox.replaceChildren(notice(err)));
  return [scanBox, helpBox];
}

// The first-use guide above the start page, on a profile that is new or
// whose first use has begun and is not finished.
function firstUseBlock(gone) {
  const box = el('div', { class: 'first-use-start' });
  Promise.all([api('/api/onboarding/status'), api('/api/onboarding/welcome')])
    .then(async ([status, progress]) => {
      if (gone() || progress.hidden || !(status.first_run || status.first_use_started)) return;
      const zones = await api('/api/onboarding/timezone');
      if (gone()) return;
      box.replaceChildren(
        el('section', { class: 'card first-use-welcome', 'aria-labelledby': 'first-use-welcome-title' },
          welcomeAnimation(),
          el('h2', { id: 'first-use-welcome-title' }, 'Welcome to Kavio'),
          el('p', {}, 'Three short steps, and Kavio knows where and how to start.')),
        guideView(progress, zones, status, {
          onDone: () => box.replaceChildren(),
          lastStep: () => [el('p', {}, 'Here is what Kavio can already see, and one thing to start with.'), ...scanAndHelp(gone)],
        }),
      );
    })
    .catch((err) => !gone() && box.replaceChildren(notice(err)));
  return box;
}

// The first-use page of its own (?surface=welcome): the guide, the scan and
// the first request, whatever the profile's age.
export const firstUse = {
  title: 'Welcome',
  mount(root) {
    let off = false;
    const gone = () => off;
    const guideBox = el('div', {});
    const [scanBox, helpBox] = scanAndHelp(gone);
    root.replaceChildren(el('div', { class: 'first-use' }, guideBox, scanBox, helpBox));
    Promise.all([api('/api/onboarding/welcome'), api('/api/onboarding/timezone'), api('/api/onboarding/status')])
      .then(([progress, zones, status]) => !off && guideBox.replaceChildren(guideView(progress, zones, status)))
      .catch((err) => !off && guideBox.replaceChildren(notice(err)));
    return () => {
      off = true;
    };
  },
};

export function mount(root) {
  let off = false;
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
      firstUseBlock(() => off),
      heading,
      el('p', { class: 'lede' }, 'This is Kavio, running on this computer. What it learns stays here.'),
      forward,
      el('div', { class: 'grid-2' }, coreCard(), waitingCard()),
      fieldPanel(),
      chatPanel(),
    ),
  );
  return () => {
    off = true;
  };
}
