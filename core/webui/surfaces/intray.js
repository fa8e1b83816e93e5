// The in-tray: the questions Kavio holds for the owner, each answered with
// one tap, the work that waits for the owner's word on what happened (reply
// options among it), and the day's work digest.
import { add, api, el, empty, fill, notice } from '/kit/api.js';
import { receiptFor, replyItem } from '/surfaces/tray.js';
import { OUTCOME_BUTTONS, WORK_GROUPS, workLines } from '/kit/inbox-model.js';

export const title = 'In-tray';

function flash(section, text) {
  const old = section.querySelector('.flash');
  if (old) old.remove();
  section.querySelector('h2').after(el('p', { class: 'flash', role: 'status' }, text));
}

function questionItem(q, section, reload) {
  const status = el('p', { class: 'form-status', role: 'status' });
  const busy = (on) => {
    for (const b of item.querySelectorAll('button')) b.disabled = on;
  };
  const send = async (path, body, done) => {
    busy(true);
    try {
      await api(path, { body });
      await reload();
      flash(section, done);
    } catch (err) {
      busy(false);
      status.replaceChildren(notice(err));
    }
  };
  const choices = el(
    'div',
    { class: 'actions' },
    q.choices.map((label, i) =>
      el(
        'button',
        {
          type: 'button',
          class: 'button primary',
          'aria-label': `Answer "${q.question}" with ${label}`,
          onclick: () => send('/api/inbox/answer', { id: q.id, choice: i }, `Answered: ${label}.`),
        },
        label,
      ),
    ),
    el(
      'button',
      {
        type: 'button',
        class: 'button',
        onclick: () => send('/api/inbox/withdraw', { id: q.id }, 'The question was put away; the earlier reading stands.'),
      },
      'Not needed',
    ),
  );
  const item = el(
    'li',
    { 'data-question': q.id },
    el('p', { class: 'item-title' }, q.question),
    el('p', { class: 'item-meta' }, `Until you answer: ${q.default_reading}`, q.age ? ` · asked ${q.age}` : ''),
    choices,
    status,
  );
  return item;
}

// What an intake question asks about: the message, its sender and subject,
// shown as text.
function askedMessage(m) {
  if (!m || typeof m !== 'object') return null;
  const meta = [`From ${m.from || 'Unknown sender'}`];
  if (typeof m.subject === 'string' && m.subject) meta.push(m.subject);
  return el(
    'blockquote',
    { class: 'asked-message', 'aria-label': 'The message it asks about' },
    el('p', { class: 'item-meta' }, meta.join(' · ')),
    typeof m.excerpt === 'string' && m.excerpt ? el('p', { class: 'reply-text' }, m.excerpt) : null,
  );
}

// A question Kavio's reading of a message left open, settled with the
// intake's two answers.
function messageQuestionItem(d, section, reload) {
  const status = el('p', { class: 'form-status', role: 'status' });
  const decide = async (action, done) => {
    for (const b of item.querySelectorAll('button')) b.disabled = true;
    try {
      await api('/api/intake/decide', { body: { id: d.decision_id, action } });
      await reload();
      flash(section, done);
    } catch (err) {
      for (const b of item.querySelectorAll('button')) b.disabled = false;
      status.replaceChildren(notice(err));
    }
  };
  const item = el(
    'li',
    { 'data-intake-question': d.decision_id },
    el('p', { class: 'item-meta' }, d.kind),
    el('p', { class: 'item-title' }, d.question),
    askedMessage(d.message),
    el('p', { class: 'item-meta' }, d.waiting_because),
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'button', class: 'button primary', onclick: () => decide('got_it', `${d.got_it_label}.`) },
        d.got_it_label),
      el('button', { type: 'button', class: 'button', onclick: () => decide('ignore', `${d.ignore_label}.`) },
        d.ignore_label),
    ),
    status,
  );
  return item;
}

function questionsView(data, section, reload) {
  const counts = data.counts || {};
  const parts = [];
  const asks = Array.isArray(data.message_questions) ? data.message_questions : [];
  if (!data.questions.length && !asks.length) parts.push(empty('No question is waiting for you.'));
  else {
    parts.push(
      el('ul', { class: 'items' }, [
        ...data.questions.map((q) => questionItem(q, section, reload)),
        ...asks.map((d) => messageQuestionItem(d, section, reload)),
      ]),
    );
  }
  parts.push(
    el(
      'p',
      { class: 'item-meta' },
      `This week: ${counts.answered || 0} answered, ${counts.withdrawn || 0} put away, ${counts.expired || 0} expired.`,
    ),
  );
  return parts;
}

function caseItem(c, section, reload) {
  const status = el('p', { class: 'form-status', role: 'status' });
  const send = async (outcome, detail) => {
    for (const b of item.querySelectorAll('button, input')) b.disabled = true;
    try {
      await api('/api/responsibilities/observe', { body: { id: c.id, outcome, detail } });
      await reload();
      flash(section, 'Kavio has your word on it.');
    } catch (err) {
      for (const b of item.querySelectorAll('button, input')) b.disabled = false;
      status.replaceChildren(notice(err));
    }
  };
  let controls;
  if (c.can_answer) {
    const id = `answer-${c.id}`;
    const input = el('input', { type: 'text', id, maxlength: '500' });
    controls = el(
      'form',
      {
        class: 'actions',
        onsubmit: (event) => {
          event.preventDefault();
          const text = input.value.trim();
          if (!text) {
            status.replaceChildren('Write your answer first.');
            input.focus();
            return;
          }
          send('retry', text);
        },
      },
      el('label', { for: id }, 'Your answer'),
      input,
      el('button', { type: 'submit', class: 'button primary' }, 'Answer'),
    );
  } else {
    controls = el(
      'div',
      { class: 'actions' },
      OUTCOME_BUTTONS.map(([outcome, label]) =>
        el('button', { type: 'button', class: 'button', onclick: () => send(outcome, '') }, label),
      ),
    );
  }
  const item = el('li', { 'data-case': c.id });
  add(
    item,
    el('p', { class: 'item-meta' }, c.kind),
    el('p', { class: 'item-title' }, c.title),
    c.why ? el('p', {}, c.why) : null,
    c.prompt ? el('p', { class: 'item-prompt' }, c.prompt) : null,
    el('p', { class: 'item-meta' }, `Waiting for ${c.waiting_for}`),
    receiptFor(c.id),
    controls,
    status,
  );
  return item;
}

function casesView(data, section, reload, replies) {
  if (!data.pending.length) return empty('Nothing is waiting for your word.');
  return el(
    'ul',
    { class: 'items' },
    data.pending.map((c) =>
      c.reply && typeof c.reply === 'object' ? replyItem(c, replies) : caseItem(c, section, reload),
    ),
  );
}

// One line of the day's work: the words come from the core as they stand.
function workItem(group, w) {
  const { title, meta, outcome, waiting } = workLines(group, w);
  const key = w.id !== undefined ? { 'data-work-case': w.id } : { 'data-work-action': w.action_id };
  return el(
    'li',
    key,
    el('p', { class: 'item-title' }, title),
    meta.length ? el('p', { class: 'item-meta' }, meta.join(' · ')) : null,
    outcome ? el('p', { class: 'item-meta' }, outcome) : null,
    waiting ? el('p', { class: 'item-meta' }, waiting) : null,
  );
}

function workView(data) {
  const parts = [el('p', { class: 'item-meta', 'data-work-summary': '' }, data.summary)];
  for (const [group, label] of WORK_GROUPS) {
    const items = data[group] || [];
    if (!items.length) continue;
    parts.push(
      el('h3', {}, label),
      el('ul', { class: 'items', 'data-work-group': group }, items.map((w) => workItem(group, w))),
    );
  }
  return parts;
}

export function mount(root) {
  const questions = el('section', { id: 'questions', 'aria-labelledby': 'questions-title' },
    el('h2', { id: 'questions-title', tabindex: '-1' }, 'Questions for you'));
  const qBody = el('div');
  questions.append(qBody);
  const cases = el('section', { id: 'waiting', 'aria-labelledby': 'waiting-title' },
    el('h2', { id: 'waiting-title', tabindex: '-1' }, 'Waiting on your word'));
  const cBody = el('div');
  cases.append(cBody);
  const work = el('section', { id: 'today-work', 'aria-labelledby': 'today-work-title' },
    el('h2', { id: 'today-work-title', tabindex: '-1' }, "Today's work"));
  const wBody = el('div');
  work.append(wBody);
  // An answer can move a case and a case can drop a question: both reload.
  // One read at a time: the core answers a second concurrent read with 503.
  // A reply decision moves its own case and the day's work, not the questions.
  const replies = {
    reload: async () => {
      await fill(cBody, () => api('/api/responsibilities'), (d) => casesView(d, cases, reload, replies));
      await fill(wBody, () => api('/api/day/work'), workView);
    },
    find: (id) => cBody.querySelector(`li[data-case="${Number(id)}"]`),
    flash: (text) => flash(cases, text),
  };
  const reload = async () => {
    await fill(qBody, () => api('/api/inbox'), (d) => questionsView(d, questions, reload));
    await replies.reload();
  };
  root.append(el('h1', {}, 'In-tray'), questions, cases, work);
  reload();
}
