// One thread opened as a readable timeline: how it began, what happened
// (the small repeated steps folded), the work on it with its questions and
// answers, the line it resolved on, the owner's own additions with the
// thread's files as downloads, and its operations as buttons. A refusal of
// an operation shows as the route's notice above them.
import { api, el, empty, notice } from '/kit/api.js';
import { stepIcon } from '/surfaces/thread-icons.js';

const INPUT_KINDS = ['note', 'link', 'person', 'date', 'amount', 'reference', 'place'];

function text(v) {
  return typeof v === 'string' ? v : '';
}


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
export function moveReceipt(answer, catalogue) {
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

const KIND_WORDS = {
  beginning: 'Began',
  question: 'Asked you',
  action: 'Action',
  process: 'Steps',
  resolution: 'Resolved',
};

// The thread's line: each node with its time and words; a folded run of
// small steps opens to the texts it stands for; the resolution ends it.
function timeline(detail) {
  const nodes = Array.isArray(detail.timeline) ? detail.timeline : [];
  if (!nodes.length) return empty('Nothing has happened on this thread yet.');
  return el('ol', { class: 'thread-timeline', 'aria-label': 'What happened' }, nodes.map((n) => {
    const kind = text(n.kind);
    const words = text(n.text) || text(n.title);
    const when = text(n.at) ? el('time', { class: 'item-meta thread-at', datetime: text(n.at) }, text(n.at)) : null;
    const texts = Array.isArray(n.texts) ? n.texts.filter((t) => typeof t === 'string' && t) : [];
    const count = Number.isInteger(n.count) && n.count > 1 ? n.count : 0;
    const body = texts.length || count
      ? el('details', { class: 'thread-fold' },
        el('summary', {}, words, count ? ` (${count} times)` : ''),
        texts.length ? el('ul', {}, texts.map((t) => el('li', {}, t))) : null)
      : el('p', { class: 'thread-words' }, words);
    return el('li', { class: `thread-node kind-${kind}${n.minor ? ' is-minor' : ''}`, 'data-kind': kind, 'data-state': text(n.state) },
      stepIcon(kind), el('div', { class: 'thread-node-body' },
        el('span', { class: 'thread-kind' }, KIND_WORDS[kind] || ''), when, body,
        kind === 'beginning' && text(n.excerpt) ? el('blockquote', { class: 'thread-excerpt' }, text(n.excerpt)) : null));
  }));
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
          (Array.isArray(r.questions) ? r.questions : []).map((q) => el('div', { class: 'thread-qa' },
            el('p', { class: 'thread-question' }, text(q.question)),
            text(q.answer) ? el('p', { class: 'thread-answer' }, `Your answer: ${text(q.answer)}`) : null)),
          r.pending_action ? el('p', { class: 'thread-approval' }, text(r.pending_action.summary)) : null,
        ),
      ),
    ),
  );
}

// A thread file fetched on the owner's click and handed over as a download;
// a file the core no longer has says so in place.
async function download(id, name, problem) {
  problem.replaceChildren();
  try {
    const response = await fetch(`/api/threads/files/${id}`, { credentials: 'same-origin', cache: 'no-store' });
    if (response.status === 404) {
      problem.replaceChildren(el('div', { class: 'notice', role: 'alert' }, el('p', {}, 'File not found')));
      return;
    }
    if (!response.ok) throw new Error('download');
    const url = URL.createObjectURL(await response.blob());
    const link = el('a', { href: url, download: name || `file-${id}` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (err) {
    problem.replaceChildren(notice(err));
  }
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
      i.kind === 'file' && typeof i.id === 'number'
        ? el('a', { href: `/api/threads/files/${i.id}`, class: 'thread-file', 'data-file': String(i.id), onclick: (event) => {
          event.preventDefault();
          download(i.id, text(i.title), problem);
        } }, text(i.title))
        : text(i.title),
      el('button', { type: 'button', class: 'button', onclick: async () => {
        try { await api('/api/threads/inputs/remove', { body: { node_id: node, id: i.id } }); reload(); } catch (err) { problem.replaceChildren(notice(err)); }
      } }, 'Remove')))),
    el('div', { class: 'input-add' }, kind, title, add, file),
  );
}

export function threadPage(detail, act, back, reload, catalogue) {
  if (!detail || typeof detail !== 'object' || !Number.isInteger(detail.node_id)) throw new Error('unexpected thread reply');
  const problem = el('div', { class: 'thread-problem', 'aria-live': 'polite' });
  const resolution = detail.resolution && typeof detail.resolution === 'object' ? text(detail.resolution.text) : '';
  return el(
    'article',
    { class: 'card thread-page', 'data-thread': String(detail.node_id), 'data-state': text(detail.state) },
    el('button', { type: 'button', class: 'link thread-back', onclick: back }, 'All threads'),
    el('h2', { class: 'thread-title' }, text(detail.title)),
    el('p', { class: 'thread-resolution' }, text(detail.current_state) || resolution),
    resolution && text(detail.current_state) && resolution !== text(detail.current_state)
      ? el('p', { class: 'item-meta thread-resolution-line' }, resolution) : null,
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

