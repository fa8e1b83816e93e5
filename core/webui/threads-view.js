// Threads: every matter Kavio acted on, grouped by what waits on the owner,
// one thread opened in full with his taps on it, and what he tells Kavio to
// take on in his own words. An instruction is queued for the assistant's
// next look at the matter; it is never carried out here. One request
// identity per typed instruction or input, so a retry or a double press
// queues it once. The text stays in the page only.
import { api, el, empty, fill, notice } from '/living-state.js';

export const title = 'Threads';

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
const INPUT_KINDS = ['note', 'link', 'person', 'date', 'amount', 'reference', 'place'];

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
  const items = (page && Array.isArray(page.items) ? page.items : []);
  if (!items.length) return empty('No threads here.');
  const parts = [];
  for (const group of ['ready', 'question', 'quiet', 'closed']) {
    const rows = items.filter((r) => r.group === group);
    if (!rows.length) continue;
    parts.push(
      el(
        'section',
        { class: 'thread-group', 'data-group': group },
        el('h3', {}, GROUP_TITLES[group]),
        el('ul', { class: 'thread-rows' }, rows.map((r) => threadRow(r, open))),
      ),
    );
  }
  const total = typeof page.total === 'number' ? page.total : items.length;
  parts.push(el('p', { class: 'thread-total' }, `${total} ${total === 1 ? 'thread' : 'threads'}`));
  return parts;
}

// ---- one thread ----

function opButton(label, operation, act, extra = {}) {
  return el('button', { type: 'button', class: 'button', 'data-op': operation, onclick: () => act(operation, extra) }, label);
}

function operations(detail, act, catalogue) {
  const box = el('div', { class: 'thread-ops' });
  const closed = detail.closed === true;
  box.append(closed ? opButton('Reopen', 'reopen', act) : opButton('Close', 'close', act));
  box.append(detail.trashed ? opButton('Restore', 'restore', act) : opButton('Bin', 'trash', act));
  if (detail.iced) box.append(opButton('Take off ice', 'unfreeze', act));
  else {
    const ice = el('span', { class: 'thread-ice' }, 'Put on ice: ');
    ice.append(opButton('a day', 'ice', act, { level: 1 }), opButton('a week', 'ice', act, { level: 2 }), opButton('a month', 'ice', act, { level: 3 }));
    box.append(ice);
  }
  box.append(opButton('Mark seen', 'seen', act, { revision: detail.revision }));
  const modules = ((catalogue && catalogue.modules) || []).filter((m) => m && typeof m.id === 'string' && m.enabled !== false);
  if (modules.length) {
    const select = el('select', { class: 'thread-move', 'aria-label': 'Work area' }, modules.map((m) => el('option', { value: m.id }, text(m.label) || m.id)));
    if (typeof detail.primary_module === 'string') select.value = detail.primary_module;
    box.append(select, el('button', { type: 'button', class: 'button', 'data-op': 'move', onclick: () => act('move', { modules: [select.value] }) }, 'Move'));
  }
  if (detail.source_type === 'obligation' && !closed) box.append(opButton('No commitment was made', 'no_commitment', act));
  return box;
}

// What a move did: the work area, and the pending actions it withdrew and
// proposed again under it.
function moveReceipt(answer, catalogue) {
  const label = (id) => {
    const m = ((catalogue && catalogue.modules) || []).find((x) => x && x.id === id);
    return (m && text(m.label)) || text(id);
  };
  const ids = (list) => (Array.isArray(list) ? list.filter((n) => Number.isInteger(n)) : []);
  const withdrawn = ids(answer.withdrawn);
  const proposed = ids(answer.proposed);
  const related = Array.isArray(answer.related_modules) ? answer.related_modules.map(label).filter(Boolean) : [];
  return el(
    'div',
    { class: 'thread-moved', 'aria-live': 'polite', 'data-move': String(answer.move_id ?? '') },
    el('p', {}, `Moved to ${label(answer.module)}${related.length ? ` (also ${related.join(', ')})` : ''}.`),
    withdrawn.length
      ? el('p', { class: 'thread-withdrawn' }, `Withdrawn: ${withdrawn.map((n) => `action ${n}`).join(', ')}`)
      : null,
    proposed.length
      ? el('p', { class: 'thread-proposed' }, `Proposed again: ${proposed.map((n) => `action ${n}`).join(', ')}`)
      : null,
  );
}

function readingControls(detail, act) {
  const refs = [];
  const begin = detail.beginning && typeof detail.beginning === 'object' ? detail.beginning : null;
  // Only the owner's words that were read can have their reading corrected.
  const ref = begin && begin.reading && typeof begin.ref === 'string' ? begin.ref : '';
  const m = /^messages?:(\d+)$/.exec(ref);
  if (!m) return null;
  const id = Number(m[1]);
  refs.push(
    el('span', {}, 'Your words were: '),
    el('button', { type: 'button', class: 'button', 'data-op': 'reading-commitment', onclick: () => act('reading', { message_id: id, verdict: 'commitment' }) }, 'A commitment'),
    el('button', { type: 'button', class: 'button', 'data-op': 'reading-not', onclick: () => act('reading', { message_id: id, verdict: 'not_commitment' }) }, 'Not a commitment'),
  );
  return el('div', { class: 'thread-reading' }, refs);
}

function timeline(detail) {
  const nodes = Array.isArray(detail.timeline) ? detail.timeline : [];
  return el('ol', { class: 'thread-timeline' }, nodes.map((n) => el('li', { 'data-kind': text(n.kind) }, text(n.text) || text(n.title))));
}

function records(detail) {
  const list = Array.isArray(detail.records) ? detail.records : [];
  if (!list.length) return null;
  return el(
    'section',
    { class: 'thread-records' },
    el('h3', {}, 'Work on it'),
    el(
      'ul',
      {},
      list.map((r) =>
        el(
          'li',
          { 'data-case': String(r.id) },
          el('p', {}, text(r.title)),
          (Array.isArray(r.questions) ? r.questions : []).map((q) => el('p', { class: 'thread-question' }, text(q.question))),
          r.pending_action ? el('p', { class: 'thread-approval' }, text(r.pending_action.summary)) : null,
        ),
      ),
    ),
  );
}

function drafts(detail) {
  const listing = detail.drafts;
  const items = Array.isArray(listing) ? listing : listing && Array.isArray(listing.items) ? listing.items : [];
  if (!items.length) return null;
  return el('section', { class: 'thread-drafts' }, el('h3', {}, 'Prepared'), el('ul', {}, items.map((d) => el('li', {}, text(d.title) || 'A prepared draft'))));
}

function comparisons(detail) {
  const list = Array.isArray(detail.comparisons) ? detail.comparisons : [];
  if (!list.length) return null;
  return el('section', { class: 'thread-comparisons' }, el('h3', {}, 'Options weighed'), el('ul', {}, list.map((c) => el('li', {}, text(c.chosen) || text(c.summary) || 'A comparison'))));
}

function inputs(detail, reload, problem) {
  const node = detail.node_id;
  const listing = detail.inputs && Array.isArray(detail.inputs.items) ? detail.inputs.items : Array.isArray(detail.inputs) ? detail.inputs : [];
  const space = detail.threadspace && typeof detail.threadspace === 'object' ? detail.threadspace : {};
  const kinds = Array.isArray(space.adds) ? space.adds.map((a) => a && a.kind).filter((k) => INPUT_KINDS.includes(k)) : INPUT_KINDS;
  const kind = el('select', { class: 'input-kind', 'aria-label': 'Kind' }, (kinds.length ? kinds : INPUT_KINDS).map((k) => el('option', { value: k }, k)));
  const title = el('input', { class: 'input-title', 'aria-label': 'Title', maxlength: '200' });
  let key = `window-${crypto.randomUUID()}`;
  title.addEventListener('input', () => {
    key = `window-${crypto.randomUUID()}`;
  });
  const add = el('button', {
    type: 'button', class: 'button', 'data-op': 'add-input', onclick: async () => {
      problem.replaceChildren();
      try {
        await api('/api/threads/inputs', { body: { request_key: key, node_id: node, kind: kind.value, title: title.value } });
        reload();
      } catch (err) {
        problem.replaceChildren(notice(err));
      }
    },
  }, 'Add');
  const file = el('input', { type: 'file', class: 'input-file', 'aria-label': 'Add a file' });
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    if (!f) return;
    problem.replaceChildren();
    try {
      const response = await fetch(`/api/threads/files?node_id=${encodeURIComponent(node)}`, {
        method: 'POST', credentials: 'same-origin', body: f,
        headers: { 'X-File-Name': encodeURIComponent(f.name), 'X-Request-Key': `window-${crypto.randomUUID()}`, 'Content-Type': f.type || 'application/octet-stream' },
      });
      if (!response.ok) throw new Error('upload');
      reload();
    } catch (err) {
      problem.replaceChildren(notice(err));
    }
  });
  return el(
    'section',
    { class: 'thread-inputs' },
    el('h3', {}, text(space.label) || 'What you added'),
    el('ul', {}, listing.map((i) => el('li', { 'data-input': String(i.id) },
      i.kind === 'file' && typeof i.id === 'number' ? el('a', { href: `/api/threads/files/${i.id}` }, text(i.title)) : text(i.title),
      el('button', { type: 'button', class: 'button', onclick: async () => {
        try { await api('/api/threads/inputs/remove', { body: { node_id: node, id: i.id } }); reload(); } catch (err) { problem.replaceChildren(notice(err)); }
      } }, 'Remove')))),
    el('div', { class: 'input-add' }, kind, title, add, file),
  );
}

function threadPage(detail, act, back, reload, catalogue) {
  const problem = el('div', { class: 'thread-problem', 'aria-live': 'polite' });
  const resolution = detail.resolution && typeof detail.resolution === 'object' ? text(detail.resolution.text) : '';
  return el(
    'article',
    { class: 'card thread-page', 'data-thread': String(detail.node_id), 'data-state': text(detail.state) },
    el('button', { type: 'button', class: 'link thread-back', onclick: back }, 'All threads'),
    el('h2', { class: 'thread-title' }, text(detail.title)),
    el('p', { class: 'thread-resolution' }, text(detail.current_state) || resolution),
    problem,
    operations(detail, (op, extra) => act(op, extra, problem), catalogue),
    readingControls(detail, (op, extra) => act(op, extra, problem)),
    timeline(detail),
    records(detail),
    drafts(detail),
    comparisons(detail),
    inputs(detail, reload, problem),
  );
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
