// Waiting actions: what Kavio has staged and waits for the owner's OK on,
// what already happened and why, what each kind of action may do on its own,
// and the quiet intake pile. Every text is the core's own and goes in as text.
import { add, api, ApiError, el, empty, loading, notice } from '/kit/api.js';
import { timeElement } from '/kit/owner-time.js';

export const title = 'Waiting actions';

// The reasons a "Leave it" may carry, in the order the core lists them.
const LEAVE_REASONS = [
  ['not_needed', 'It is not needed'],
  ['mine', 'I will do it myself'],
  ['wrong_kind', 'Not the kind of thing I want'],
  ['already_done', 'It is already done'],
];

function text(value) {
  return typeof value === 'string' ? value : '';
}

function flash(section, words) {
  const old = section.querySelector('.flash');
  if (old) old.remove();
  section.querySelector('h2').after(el('p', { class: 'flash', role: 'status' }, words));
}

// Runs one request for an item at a time: every control of the item is off
// until the answer is in, so a second tap sends nothing.
function guarded(item, status) {
  let busy = false;
  return async (work) => {
    if (busy) return;
    busy = true;
    for (const c of item.querySelectorAll('button, input')) c.disabled = true;
    status.replaceChildren();
    try {
      await work();
    } catch (err) {
      status.replaceChildren(notice(err));
      for (const c of item.querySelectorAll('button, input')) c.disabled = false;
    } finally {
      busy = false;
    }
  };
}

function previewView(preview) {
  if (!preview || typeof preview !== 'object') return null;
  const box = el('div', { class: 'stage-preview' });
  const originals = Array.isArray(preview.original_messages) ? preview.original_messages : [];
  if (originals.length) {
    box.append(
      el('p', { class: 'item-meta' }, 'In reply to'),
      ...originals.map((m) =>
        el('blockquote', { class: 'stage-original' }, el('p', { class: 'item-meta' }, text(m.speaker)), el('p', {}, text(m.body))),
      ),
    );
  }
  // A message's subject and body are shown whole below, not again as fields.
  const shownWhole = new Set([text(preview.subject), text(preview.body)].filter(Boolean));
  const fields = (Array.isArray(preview.fields) ? preview.fields : []).filter((f) => !shownWhole.has(text(f.value)));
  if (fields.length) {
    box.append(el('dl', { class: 'facts' }, fields.flatMap((f) => [el('dt', {}, text(f.label)), el('dd', {}, text(f.value))])));
  }
  if (text(preview.subject)) box.append(el('p', { class: 'stage-subject' }, text(preview.subject)));
  if (text(preview.body)) box.append(el('blockquote', { class: 'stage-body' }, text(preview.body)));
  // A code change's diff, exactly as tested: text in a scrollable monospace box.
  if (text(preview.diff)) box.append(el('pre', { class: 'stage-diff', tabindex: '0' }, text(preview.diff)));
  return box.childNodes.length ? box : null;
}

function evidenceView(evidence) {
  if (!evidence || typeof evidence !== 'object') return null;
  const sources = Array.isArray(evidence.sources) ? evidence.sources : [];
  const parts = [];
  if (text(evidence.reason)) parts.push(el('p', {}, text(evidence.reason)));
  if (sources.length) {
    parts.push(
      el(
        'ul',
        { class: 'plain stage-sources', 'aria-label': 'Where this came from' },
        sources.map((s) =>
          el(
            'li',
            {},
            el('p', { class: 'item-meta' }, [text(s.from), text(s.channel), text(s.at)].filter(Boolean).join(' · ')),
            el('p', {}, text(s.text)),
          ),
        ),
      ),
    );
  }
  if (text(evidence.effect)) parts.push(el('p', { class: 'item-meta' }, text(evidence.effect)));
  if (!parts.length) return null;
  return el('details', { class: 'stage-evidence' }, el('summary', {}, 'Why Kavio suggests this'), parts);
}

function leaveChooser(a, name, onLeave, onCancel) {
  const choices = LEAVE_REASONS.map(([code, label]) => {
    const id = `${name}-${code}`;
    return el(
      'span',
      { class: 'stage-reason' },
      el('input', { type: 'radio', name, id, value: code }),
      el('label', { for: id }, label),
    );
  });
  const form = el(
    'form',
    {
      class: 'stage-leave',
      onsubmit: (event) => {
        event.preventDefault();
        const picked = form.querySelector('input:checked');
        onLeave(picked ? picked.value : null);
      },
    },
    el('fieldset', {}, el('legend', {}, 'Why leave it? (you may skip this)'), choices),
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'submit', class: 'button primary', 'data-role': 'confirm-leave' }, text(a.leave_it_label) || 'Leave it'),
      el('button', { type: 'button', class: 'button', onclick: onCancel }, 'Keep waiting'),
    ),
  );
  return form;
}

// The owner's words for each kind of action: the policies' labels of the same page.
let kindLabels = new Map();

function pendingItem(a, section, reload) {
  const status = el('div', { class: 'form-status', 'aria-live': 'polite' });
  const item = el('li', { class: 'card', 'data-action': a.action_id });
  const run = guarded(item, status);
  const decide = (decision, reason) =>
    run(async () => {
      const body = { action_id: a.action_id, decision };
      if (reason) body.reason = reason;
      await api('/api/agency/decide', { body });
      await reload();
      flash(section, decision === 'approve' ? 'Done as you said.' : 'Left as you said.');
    });
  const controls = el('div', { class: 'actions' });
  const showButtons = () =>
    controls.replaceChildren(
      el('button', { type: 'button', class: 'button primary', 'data-role': 'do-it', onclick: () => decide('approve') }, text(a.do_it_label) || 'Do it'),
      el('button', { type: 'button', class: 'button', 'data-role': 'leave-it', onclick: () => {
        controls.replaceChildren(leaveChooser(a, `leave-${a.action_id}`, (reason) => decide('reject', reason), showButtons));
        const first = controls.querySelector('input');
        if (first) first.focus();
      } }, text(a.leave_it_label) || 'Leave it'),
    );
  showButtons();
  let grant = null;
  const offer = a.standing_grant;
  if (offer && typeof offer === 'object' && text(offer.token)) {
    grant = el(
      'div',
      { class: 'stage-grant' },
      el('p', {}, text(offer.scope_label)),
      el('button', {
        type: 'button',
        class: 'button',
        'data-role': 'grant',
        onclick: () =>
          run(async () => {
            try {
              const reply = await api('/api/agency/grant', { body: { action_id: a.action_id, token: offer.token } });
              await reload();
              flash(section, `Allowed from now on: ${text(reply && reply.scope_label) || text(offer.scope_label)}.`);
            } catch (err) {
              // A changed offer is shown afresh beside the core's words.
              if (err instanceof ApiError && err.status === 409) {
                await reload();
                flash(section, err.message);
                return;
              }
              throw err;
            }
          }),
      }, 'Allow this from now on'),
    );
  }
  add(
    item,
    el('p', { class: 'item-title' }, text(a.summary)),
    el('p', { class: 'item-meta' }, kindLabels.get(text(a.kind)) || '',
      text(a.requested_at) ? [kindLabels.has(text(a.kind)) ? ' · ' : '', timeElement(text(a.requested_at))] : null),
    el('p', { class: 'stage-why' }, text(a.waiting_because)),
    text(a.cannot_auto_run_because) && a.cannot_auto_run_because !== a.waiting_because
      ? el('p', { class: 'item-meta' }, text(a.cannot_auto_run_because))
      : null,
    previewView(a.preview),
    evidenceView(a.evidence),
    controls,
    grant,
    status,
  );
  return item;
}

// A row a crash interrupted carries its code; its words are a status, and
// the owner, having checked, settles it: it happened, or it did not.
function recentItem(r, section, reload) {
  const code = text(r.code);
  const item = el('li', { 'data-action': r.action_id, 'data-code': code || null });
  let controls = null;
  let status = null;
  if (code === 'interrupted_uncertain') {
    status = el('div', { class: 'form-status', 'aria-live': 'polite' });
    const run = guarded(item, status);
    const settle = (decision, done) =>
      run(async () => {
        await api('/api/agency/decide', { body: { action_id: r.action_id, decision } });
        await reload();
        flash(section, done);
      });
    controls = el(
      'div',
      { class: 'actions' },
      el('button', { type: 'button', class: 'button', 'data-role': 'happened', onclick: () => settle('happened', 'Noted: it happened.') },
        'It happened'),
      el('button', { type: 'button', class: 'button', 'data-role': 'not-happened', onclick: () => settle('not_happened', 'Noted: it did not happen.') },
        'It did not happen'),
    );
  }
  return add(
    item,
    el('p', { class: 'item-title' }, text(r.summary)),
    el('p', code ? { role: 'status' } : {}, text(r.what_happened)),
    text(r.why) ? el('p', { class: 'item-meta' }, text(r.why)) : null,
    text(r.when) ? el('p', { class: 'item-meta' }, timeElement(text(r.when))) : null,
    controls,
    status,
  );
}

function policyItem(p) {
  return el(
    'li',
    { 'data-type': text(p.action_type) },
    el('span', { class: 'item-title' }, text(p.label)),
    ' ',
    el('span', { class: 'item-meta' }, text(p.how_it_works)),
  );
}

function pileItem(d, section, reload) {
  const status = el('div', { class: 'form-status', 'aria-live': 'polite' });
  const item = el('li', { class: 'pile-item', 'data-decision': d.decision_id });
  const run = guarded(item, status);
  const settle = (action, done) =>
    run(async () => {
      await api('/api/intake/decide', { body: { id: d.decision_id, action } });
      await reload();
      flash(section, done);
    });
  add(
    item,
    el('p', { class: 'item-meta' }, [text(d.kind), text(d.where_from)].filter(Boolean).join(' · '),
      text(d.noticed_at) ? [' · ', timeElement(text(d.noticed_at))] : null),
    el('p', { class: 'item-title' }, text(d.summary)),
    el('p', {}, text(d.waiting_because)),
    text(d.cannot_auto_run_because) ? el('p', { class: 'item-meta' }, text(d.cannot_auto_run_because)) : null,
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'button', class: 'button primary', 'data-role': 'got-it', onclick: () => settle('got_it', 'Noted: it mattered.') },
        text(d.got_it_label) || 'Got it'),
      el('button', { type: 'button', class: 'button', 'data-role': 'ignore-it', onclick: () => settle('ignore', 'Put aside.') },
        text(d.ignore_label) || 'Ignore it'),
    ),
    status,
  );
  return item;
}

function section(id, heading) {
  const body = el('div');
  const box = el('section', { id, 'aria-labelledby': `${id}-title` }, el('h2', { id: `${id}-title`, tabindex: '-1' }, heading), body);
  return { box, body };
}

function listOrEmpty(items, label, render, emptyText) {
  if (!Array.isArray(items) || !items.length) return empty(emptyText);
  return el('ul', { class: 'list', 'aria-label': label }, items.map(render));
}

export function mount(root) {
  const waiting = section('stage-waiting', 'Waiting for your OK');
  const recent = section('stage-recent', 'What happened lately');
  const pile = section('stage-pile', 'Noticed in your messages');
  const policies = section('stage-policies', 'What Kavio may do');
  pile.box.classList.add('pile');
  root.append(
    el('h1', {}, 'Waiting actions'),
    el('p', { class: 'lede' }, 'What Kavio would do for you once you say so, and what it did.'),
    waiting.box,
    recent.box,
    pile.box,
    policies.box,
  );
  let stopped = false;

  // One read at a time: the core answers a second concurrent read with 503.
  async function reload() {
    for (const s of [waiting, recent, policies, pile]) if (!s.body.childNodes.length) s.body.append(loading());
    try {
      const page = await api('/api/agency');
      if (stopped) return;
      kindLabels = new Map((page.policies || []).map((p) => [text(p.action_type), text(p.label)]));
      waiting.body.replaceChildren(
        listOrEmpty(page.pending, 'Actions waiting for your OK', (a) => pendingItem(a, waiting.box, reload), 'Nothing is waiting for your OK.'),
      );
      recent.body.replaceChildren(
        listOrEmpty(page.recent, 'Recent outcomes', (r) => recentItem(r, recent.box, reload), 'Nothing was done or left in the last two weeks.'),
      );
      policies.body.replaceChildren(
        listOrEmpty(page.policies, 'What each kind of action may do', policyItem, 'No kind of action is set up.'),
      );
    } catch (err) {
      if (stopped) return;
      for (const s of [waiting, recent, policies]) s.body.replaceChildren();
      waiting.body.append(notice(err, reload));
    }
    try {
      const intake = await api('/api/intake/pending');
      if (stopped) return;
      pile.body.replaceChildren(
        listOrEmpty(intake.pending, 'Noticed in your messages', (d) => pileItem(d, pile.box, reload), 'Nothing noticed is waiting for you.'),
      );
    } catch (err) {
      if (stopped) return;
      pile.body.replaceChildren(notice(err, reload));
    }
  }

  reload();
  return () => {
    stopped = true;
  };
}
