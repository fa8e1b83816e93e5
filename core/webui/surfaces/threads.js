// Threads: every matter Kavio acted on, grouped by what waits on the owner,
// one thread opened in full with his taps on it, and what he tells Kavio to
// take on in his own words. An instruction is queued for the assistant's
// next look at the matter; it is never carried out here. One request
// identity per typed instruction or input, so a retry or a double press
// queues it once. The text stays in the page only.
import { api, el, empty, fill, notice } from '/kit/api.js';
import { moveReceipt, threadPage } from '/surfaces/thread-viewer.js';
import { groupIcon } from '/surfaces/thread-icons.js';

export const title = 'Threads';
export const styles = ['/surfaces/threads.css'];

const TEXT_LIMIT = 4000;

function requestKey() {
  return `window-${crypto.randomUUID()}`;
}

function areaChoice(catalogue) {
  const modules = ((catalogue && catalogue.modules) || []).filter((m) => m && typeof m.id === 'string');
  const select = el(
    'select',
    { id: 'instruct-module', name: 'module' },
    el('option', { value: '' }, 'Let Kavio decide'),
    modules.map((m) => el('option', { value: m.id }, typeof m.label === 'string' && m.label ? m.label : m.id)),
  );
  return el('div', { class: 'field' }, el('label', { for: 'instruct-module' }, 'Work area (optional)'), select);
}

function instructForm(flash, problem) {
  const text = el('textarea', {
    id: 'instruct-text',
    name: 'text',
    rows: '4',
    maxlength: String(TEXT_LIMIT),
    spellcheck: 'true',
  });
  const areaSlot = el('div', { class: 'instruct-area' });
  const send = el('button', { type: 'submit', class: 'button primary' }, 'Queue the instruction');
  let key = requestKey();
  let busy = false;
  // A changed text is a new instruction; the same text keeps its identity.
  text.addEventListener('input', () => {
    key = requestKey();
  });

  const form = el(
    'form',
    {
      class: 'instruct-form',
      'aria-labelledby': 'instruct-title',
      // The core words every refusal; the browser's own checks would hide them.
      novalidate: true,
      onsubmit: async (event) => {
        event.preventDefault();
        if (busy) return;
        busy = true;
        send.disabled = true;
        flash.textContent = '';
        problem.replaceChildren();
        const select = form.querySelector('#instruct-module');
        const body = { request_key: key, text: text.value };
        if (select && select.value) body.module = select.value;
        try {
          const reply = await api('/api/threads/instruct', { body });
          flash.textContent = reply && typeof reply.status === 'string' ? reply.status : 'Queued for consideration';
          text.value = '';
          key = requestKey();
        } catch (err) {
          problem.replaceChildren(notice(err));
        } finally {
          busy = false;
          send.disabled = false;
        }
      },
    },
    el('div', { class: 'field' }, el('label', { for: 'instruct-text' }, 'What should Kavio take on?'), text),
    areaSlot,
    el('div', { class: 'form-actions' }, send),
  );
  fill(areaSlot, () => api('/api/modules'), areaChoice);
  return form;
}

const STATES = [
  ['open', 'Open'],
  ['recent', 'Recent'],
  ['closed', 'Closed'],
  ['all', 'All'],
  ['trash', 'Bin'],
  ['iced', 'On ice'],
];
const GROUP_TITLES = { ready: 'Ready for you', question: 'Asking you', quiet: 'Nothing waiting', closed: 'Ended' };

function text(v) {
  return typeof v === 'string' ? v : '';
}

// ---- the list ----

function threadRow(row, open) {
  const ask = row.ask && typeof row.ask === 'object' ? row.ask : null;
  return el(
    'li',
    { class: 'thread-row', 'data-thread': String(row.node_id), 'data-group': text(row.group), 'data-changed': row.changed ? 'true' : 'false' },
    el('button', { type: 'button', class: 'thread-open link', onclick: () => open(row.node_id) }, text(row.display_title) || text(row.title)),
    el('p', { class: 'thread-lead' }, text(row.lead)),
    el('p', { class: 'thread-status' }, text(row.status)),
    ask ? el('button', { type: 'button', class: 'button thread-ask', onclick: () => open(row.node_id) }, text(ask.label) || 'Open') : null,
  );
}

function threadList(page, open) {
  // A reply without its list is a fault, shown as one, never as "no threads".
  if (!page || !Array.isArray(page.items)) throw new Error('unexpected threads reply');
  const items = page.items;
  if (!items.length) return empty('No threads here.');
  const parts = [];
  for (const group of ['ready', 'question', 'quiet', 'closed']) {
    const rows = items.filter((r) => r.group === group);
    if (!rows.length) continue;
    parts.push(
      el(
        'section',
        { class: 'thread-group', 'data-group': group },
        el('h3', {}, groupIcon(group), GROUP_TITLES[group]),
        el('ul', { class: 'thread-rows' }, rows.map((r) => threadRow(r, open))),
      ),
    );
  }
  const total = typeof page.total === 'number' ? page.total : items.length;
  parts.push(el('p', { class: 'thread-total' }, `${total} ${total === 1 ? 'thread' : 'threads'}`));
  return parts;
}

function threadsSection() {
  const section = el('section', { class: 'card threads', 'aria-labelledby': 'threads-title' });
  const body = el('div', { class: 'threads-body' });
  const tabs = el('div', { class: 'thread-tabs', role: 'tablist' });
  const moduleSelect = el('select', { class: 'thread-module', 'aria-label': 'Work area' }, el('option', { value: '' }, 'All areas'));
  const search = el('input', { type: 'search', class: 'thread-search', 'aria-label': 'Search threads', maxlength: '200' });
  let state = 'open';
  let catalogue = null;
  const query = () => {
    const q = new URLSearchParams({ state });
    if (moduleSelect.value) q.set('module', moduleSelect.value);
    if (search.value.trim()) q.set('q', search.value.trim());
    return `/api/threads?${q}`;
  };
  const list = () => {
    section.querySelector('.thread-controls').hidden = false;
    return fill(body, () => api(query()), (page) => threadList(page, open));
  };
  // The answer of a move, shown once on the reloaded page.
  let moved = null;
  const open = (node) => {
    section.querySelector('.thread-controls').hidden = true;
    const reload = () => open(node);
    const act = async (operation, extra, problem) => {
      problem.replaceChildren();
      try {
        const answer = await api('/api/threads/update', { body: { node_id: node, operation, ...extra } });
        moved = operation === 'move' && answer && typeof answer === 'object' ? answer : null;
        reload();
      } catch (err) {
        problem.replaceChildren(notice(err));
      }
    };
    const page = (d) => {
      const article = threadPage(d, act, list, reload, catalogue);
      if (moved) article.querySelector('.thread-ops').after(moveReceipt(moved, catalogue));
      moved = null;
      return article;
    };
    return fill(body, () => api(`/api/threads/detail?node_id=${encodeURIComponent(node)}`), page);
  };
  for (const [value, label] of STATES) {
    tabs.append(el('button', {
      type: 'button', role: 'tab', class: 'button thread-tab', 'data-state': value, 'aria-selected': value === state ? 'true' : 'false',
      onclick: (event) => {
        state = value;
        for (const t of tabs.children) t.setAttribute('aria-selected', t === event.currentTarget ? 'true' : 'false');
        list();
      },
    }, label));
  }
  moduleSelect.addEventListener('change', list);
  search.addEventListener('change', list);
  section.append(
    el('h2', { id: 'threads-title' }, 'Your threads'),
    el('div', { class: 'thread-controls' }, tabs, moduleSelect, search),
    body,
  );
  api('/api/modules').then((c) => {
    catalogue = c;
    for (const m of (c && c.modules) || []) if (m && typeof m.id === 'string') moduleSelect.append(el('option', { value: m.id }, text(m.label) || m.id));
  }).catch(() => {});
  list();
  return section;
}

export function mount(root) {
  const flash = el('p', { class: 'flash', role: 'status', 'aria-live': 'polite' });
  const problem = el('div', { class: 'instruct-problem', 'aria-live': 'polite' });
  root.append(
    el('h1', {}, 'Threads'),
    threadsSection(),
    el(
      'section',
      { class: 'card instruct', 'aria-labelledby': 'instruct-title' },
      el('h2', { id: 'instruct-title' }, 'Give Kavio an instruction'),
      el(
        'p',
        {},
        'Say in your own words what you want done about something, even if Kavio has not seen it yet. It is queued for Kavio to consider at its next look; this page does not act on it.',
      ),
      flash,
      problem,
      instructForm(flash, problem),
    ),
  );
}
