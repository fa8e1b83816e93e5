// Prepared drafts: the documents Kavio wrote for the owner, newest first,
// each waiting for his word (use it, use it with his changes, go ahead with
// the next step, not now, not useful). Draft texts are shown as text and
// kept in the page only: never in the address, storage or the console.
import { add, api, ApiError, el, empty, loading, notice } from '/kit/api.js';
import { DONE_TEXT, REASONS, metaLine, settledLine } from '/surfaces/handover-data.js';

export const title = 'Prepared drafts';

const BODY_LIMIT = 20000;

function textList(label, items) {
  const texts = (Array.isArray(items) ? items : []).filter((t) => typeof t === 'string' && t);
  if (!texts.length) return null;
  return el('div', {}, el('p', { class: 'item-meta' }, label), el('ul', { class: 'plain' }, texts.map((t) => el('li', {}, t))));
}

// The decisions of one waiting draft. `decide(body, doneText)` sends one
// request; the caller disables the item meanwhile.
function decisionControls(d, decide) {
  const area = el('div', { class: 'draft-choice' });
  const buttons = el('div', { class: 'actions' });
  let opener = null;
  const close = () => {
    area.replaceChildren();
    buttons.hidden = false;
    if (opener) opener.focus();
  };
  const open = (form, from) => {
    opener = from;
    buttons.hidden = true;
    form.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !form.querySelector(':disabled')) close();
    });
    area.replaceChildren(form);
    const first = form.querySelector('textarea, input');
    if (first) first.focus();
  };

  const editor = () => {
    const id = `draft-edit-${d.id}`;
    const text = el('textarea', { id, rows: '10', maxlength: String(BODY_LIMIT), spellcheck: 'true' });
    text.value = typeof d.body === 'string' ? d.body : '';
    const hint = el('p', { class: 'form-status', role: 'status' });
    return el(
      'form',
      {
        class: 'draft-editor',
        onsubmit: (event) => {
          event.preventDefault();
          if (!text.value.trim()) {
            hint.replaceChildren('Write your version first.');
            text.focus();
            return;
          }
          decide({ id: d.id, decision: 'use_with_changes', body: text.value }, null);
        },
      },
      el('div', { class: 'field' }, el('label', { for: id }, 'Your version'), text),
      hint,
      el(
        'div',
        { class: 'actions' },
        el('button', { type: 'submit', class: 'button primary' }, 'Use my version'),
        el('button', { type: 'button', class: 'button', onclick: close }, 'Cancel'),
      ),
    );
  };

  const reasons = () => {
    const name = `draft-reason-${d.id}`;
    const choices = REASONS.map(([code, label]) =>
      el('li', {}, el('label', {}, el('input', { type: 'radio', name, value: code }), ' ', label)),
    );
    return el(
      'form',
      {
        class: 'draft-reasons',
        onsubmit: (event) => {
          event.preventDefault();
          const picked = event.currentTarget.querySelector(`input[name="${name}"]:checked`);
          const body = { id: d.id, decision: 'not_useful' };
          if (picked) body.reason = picked.value;
          decide(body, DONE_TEXT.not_useful);
        },
      },
      el('fieldset', { class: 'sources' }, el('legend', {}, 'Why was it not useful? (optional)'), el('ul', { class: 'plain' }, choices)),
      el(
        'div',
        { class: 'actions' },
        el('button', { type: 'submit', class: 'button primary' }, 'Not useful'),
        el('button', { type: 'button', class: 'button', onclick: close }, 'Cancel'),
      ),
    );
  };

  const button = (label, decision, onclick, primary = false) =>
    el('button', { type: 'button', class: `button${primary ? ' primary' : ''}`, 'data-decision': decision, onclick }, label);
  add(
    buttons,
    d.can_approve
      ? button('Go ahead with the next step', 'approve', () => decide({ id: d.id, decision: 'approve' }, DONE_TEXT.approve), true)
      : null,
    button('Use it', 'use', () => decide({ id: d.id, decision: 'use' }, DONE_TEXT.use), !d.can_approve),
    button('Use with changes', 'use_with_changes', (event) => open(editor(), event.currentTarget)),
    button('Not now', 'not_now', () => decide({ id: d.id, decision: 'not_now' }, DONE_TEXT.not_now)),
    button('Not useful', 'not_useful', (event) => open(reasons(), event.currentTarget)),
  );
  return el('div', {}, buttons, area);
}

function draftItem(d, decide) {
  const waiting = d.disposition === 'draft';
  const item = el('li', { 'data-draft': d.id, 'data-disposition': d.disposition || '' });
  const head = el('div', { class: 'item-head' }, el('p', { class: 'item-title' }, d.title || 'Untitled draft'));
  if (waiting) head.append(el('span', { class: 'badge' }, 'Waiting for you'));
  if (waiting && d.stale === true) head.append(el('span', { class: 'badge is-bad', 'data-stale': '' }, 'Written from older information'));
  const status = el('div', { class: 'form-status', role: 'status' });
  add(
    item,
    head,
    metaLine(d),
    waiting && d.stale === true
      ? el('p', { class: 'item-meta' }, 'What this draft was written from has changed since. Check it before you rely on it.')
      : null,
    d.rationale ? el('p', { class: 'item-body' }, `Why: ${d.rationale}`) : null,
    d.presentation === 'unsupported'
      ? el('p', { class: 'item-meta' }, 'This draft is not in a form Kavio can show as a finished document.')
      : null,
    typeof d.body === 'string' && d.body ? el('div', { class: 'draft-body' }, d.body) : null,
    d.next_step ? el('p', { class: 'item-body' }, `Next step: ${d.next_step}`) : null,
    textList('Still missing', d.missing),
    waiting ? decisionControls(d, (body, doneText) => decide(item, status, body, doneText)) : settledLine(d),
    status,
  );
  return item;
}

export function mount(root) {
  let gone = false;
  let sending = false;
  const flash = el('p', { class: 'flash', role: 'status' });
  const refused = el('div');
  const list = el('div');
  root.append(
    el('h1', {}, 'Prepared drafts'),
    el('p', { class: 'lede' }, 'Documents Kavio prepared for you. Use them, change them, or tell Kavio they did not help.'),
    flash,
    refused,
    list,
  );

  // One read at a time: the core answers a second concurrent read with 503.
  // A load asked for during a read runs once after it, so what a decision
  // changed is always read afresh.
  let reading = null;
  let queued = null;
  function load() {
    if (!reading) {
      reading = read().finally(() => {
        reading = null;
      });
      return reading;
    }
    if (!queued) {
      queued = reading.then(() => {
        queued = null;
        return load();
      });
    }
    return queued;
  }
  async function read() {
    if (!list.firstChild) list.replaceChildren(loading());
    try {
      const data = await api('/api/drafts');
      if (gone) return;
      render(Array.isArray(data && data.drafts) ? data.drafts : []);
    } catch (err) {
      if (!gone) list.replaceChildren(notice(err, load));
    }
  }

  function render(drafts) {
    if (!drafts.length) {
      list.replaceChildren(empty('No prepared draft yet. When Kavio prepares a document for you, it shows here.'));
      return;
    }
    list.replaceChildren(el('ul', { class: 'list', 'aria-label': 'Prepared drafts' }, drafts.map((d) => draftItem(d, decide))));
  }

  async function decide(item, status, body, doneText) {
    // A second tap while a decision is on its way sends nothing.
    if (sending) return;
    sending = true;
    const controls = [...item.querySelectorAll('button, input, textarea')];
    for (const c of controls) c.disabled = true;
    status.replaceChildren();
    flash.replaceChildren();
    refused.replaceChildren();
    try {
      const answer = await api('/api/drafts/decide', { body });
      if (gone) return;
      const edited = answer && answer.edited_draft_id;
      flash.replaceChildren(edited ? 'Your version is saved and marked as used.' : doneText || 'Done.');
      await load();
      if (edited) {
        const fresh = list.querySelector(`li[data-draft="${Number(edited)}"]`);
        if (fresh) fresh.scrollIntoView({ block: 'nearest' });
      }
    } catch (err) {
      if (gone) return;
      // The draft moved on elsewhere: show it as it stands now, the
      // refusal kept above the list.
      if (err instanceof ApiError && err.status === 409) {
        refused.replaceChildren(notice(err));
        await load();
      } else {
        for (const c of controls) c.disabled = false;
        status.replaceChildren(notice(err));
      }
    } finally {
      sending = false;
    }
  }

  load();
  return () => {
    gone = true;
  };
}
