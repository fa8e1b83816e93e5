// The first-use surface (?surface=welcome): what Kavio can already tell
// from this machine, scanned afresh on each visit, and the last onboarding
// step: one real thing the owner wants help with, saved as an instruction
// whose honest state is shown as it moves. The scan's values stay on this
// page; nothing of it goes to a model.
import { api, el, loading, notice } from '/living-state.js';
import { factView } from '/user-insights.js';

export const title = 'Welcome';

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
  if (work.reset_at) box.append(el('p', { class: 'item-meta' }, `The allowance resets at ${work.reset_at}.`));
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

// The three-step setup guide: confirm the time zone (the machine's own zone
// listed first), optionally fill a fresh profile with the demo, then the
// first request below. Progress is stored by the core after every step.
function guideView(progress, zones, status) {
  const section = el('section', { class: 'card setup-guide', 'aria-labelledby': 'setup-guide-title' });
  const save = async (next) => {
    const saved = await api('/api/onboarding/welcome', { body: next });
    render(saved);
  };
  const render = (p) => {
    if (p.hidden) {
      section.replaceChildren();
      section.hidden = true;
      return;
    }
    const head = el('h2', { id: 'setup-guide-title' }, `Step ${p.step + 1} of ${GUIDE_STEPS.length}: ${GUIDE_STEPS[p.step]}`);
    const status_ = el('div', { class: 'setup-guide-status' });
    const body = el('div', { class: 'setup-guide-step', 'data-step': String(p.step) });
    if (p.step === 0) {
      const ordered = [zones.system, ...zones.zones.filter((z) => z !== zones.system)];
      const select = el('select', { name: 'timezone', 'aria-label': 'Time zone' },
        ...ordered.map((z) => el('option', { value: z, selected: z === zones.current ? true : undefined }, z)));
      const form = el('form', { class: 'setup-guide-timezone' }, select,
        el('button', { type: 'submit', class: 'button' }, 'Use this time zone'));
      form.addEventListener('submit', async (e) => {
        e.preventDefault();
        try {
          await api('/api/onboarding/timezone', { body: { timezone: select.value } });
          await save({ step: 1, hidden: false, completed: false });
        } catch (err) {
          status_.replaceChildren(notice(err));
        }
      });
      body.append(el('p', {}, 'Kavio plans your days in this zone.'), form);
    } else if (p.step === 1) {
      if (status.first_run || status.first_use_started) {
        body.append(
          el('p', {}, 'Want to see Kavio with a fictional week first? The demo never touches real messages.'),
          el('button', {
            type: 'button', class: 'button setup-guide-demo',
            onclick: async () => {
              try {
                await api('/api/onboarding/demo', { body: {} });
                await save({ step: 2, hidden: false, completed: false });
              } catch (err) {
                status_.replaceChildren(notice(err));
              }
            },
          }, 'Show me the demo'),
        );
      }
      body.append(el('button', {
        type: 'button', class: 'button setup-guide-next',
        onclick: () => save({ step: 2, hidden: false, completed: false }).catch((err) => status_.replaceChildren(notice(err))),
      }, 'Continue'));
    } else {
      body.append(
        el('p', {}, 'Tell Kavio one thing you want help with, below.'),
        el('button', {
          type: 'button', class: 'button setup-guide-done',
          onclick: () => save({ step: 2, hidden: true, completed: true }).catch((err) => status_.replaceChildren(notice(err))),
        }, 'Finish setup'),
      );
    }
    section.replaceChildren(head, body, status_);
  };
  render(progress);
  return section;
}

export function mount(root) {
  const guideBox = el('div', {});
  const scanBox = el('div', {}, loading('Looking at what is already here…'));
  const helpBox = el('div', {}, loading());
  root.replaceChildren(el('div', { class: 'first-use' }, guideBox, scanBox, helpBox));
  let gone = false;
  Promise.all([api('/api/onboarding/welcome'), api('/api/onboarding/timezone'), api('/api/onboarding/status')])
    .then(([progress, zones, status]) => !gone && guideBox.replaceChildren(guideView(progress, zones, status)))
    .catch((err) => !gone && guideBox.replaceChildren(notice(err)));
  const loadScan = () =>
    api('/api/first-scan')
      .then((scan) => !gone && scanBox.replaceChildren(scanView(scan, decide)))
      .catch((err) => !gone && scanBox.replaceChildren(notice(err)));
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
    .then((snap) => !gone && helpBox.replaceChildren(helpView(snap)))
    .catch((err) => !gone && helpBox.replaceChildren(notice(err)));
  return () => {
    gone = true;
  };
}
