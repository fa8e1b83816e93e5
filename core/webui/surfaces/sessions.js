// The guided sessions: shelves of closed-question sessions with their
// progress, one session's questions with single, multi and text answers,
// and the onboarding playlist first while it is unfinished. Answers are the
// owner's own words; nothing of this page goes to a model.
import { api, el, empty, loading, notice } from '/kit/api.js';

export const title = 'Sessions';

const SHELVES = [
  ['foundation', 'Foundations'],
  ['practical', 'Practical'],
  ['reflective', 'Reflective'],
];

function progressText(p) {
  return `${p.answered} of ${p.total} answered · ${p.percent}%`;
}

function progressView(p) {
  return el(
    'p',
    { class: 'item-meta session-progress', 'data-answered': p.answered, 'data-percent': p.percent },
    progressText(p),
  );
}

function sessionLink(id, text) {
  return el('a', { href: `/?surface=sessions&session=${encodeURIComponent(id)}`, class: 'button' }, text);
}

function sessionCard(s) {
  return el(
    'li',
    { class: 'session-card', 'data-session': s.id },
    el('p', { class: 'item-title' }, s.title),
    el('p', { class: 'item-body' }, s.summary),
    el('p', { class: 'item-meta' }, `About ${s.minutes} minutes`),
    progressView(s.progress),
    el('div', { class: 'actions' }, sessionLink(s.id, s.progress.answered ? 'Continue' : 'Start')),
  );
}

function playlistCard(o) {
  return el(
    'section',
    { class: 'card session-playlist', 'data-session': o.id, 'aria-labelledby': 'playlist-title' },
    el('h2', { id: 'playlist-title' }, o.title),
    el('p', {}, o.summary),
    progressView(o.progress),
    el('div', { class: 'actions' }, sessionLink(o.id, o.progress.answered ? 'Continue' : 'Begin here')),
  );
}

function catalogue(data) {
  const parts = [];
  const playlist = playlistCard(data.onboarding);
  const fresh = !data.onboarding.progress.complete;
  if (fresh) parts.push(playlist);
  for (const [shelf, label] of SHELVES) {
    const sessions = data.sessions.filter((s) => s.shelf === shelf);
    if (!sessions.length) continue;
    parts.push(
      el(
        'section',
        { class: 'session-shelf', 'data-shelf': shelf },
        el('h2', {}, label),
        el('ul', { class: 'list' }, sessions.map(sessionCard)),
      ),
    );
  }
  if (!fresh) parts.push(playlist);
  return parts;
}

function chosen(form, q) {
  if (q.kind === 'text') return form.querySelector('textarea').value;
  if (q.kind === 'single') {
    const picked = form.querySelector('input:checked');
    return picked ? picked.value : null;
  }
  return [...form.querySelectorAll('input:checked')].map((i) => i.value);
}

function questionView(q, sessionId, saved) {
  const name = `q-${q.id}`;
  const status = el('p', { class: 'item-meta question-status', 'aria-live': 'polite' });
  const inputs = [];
  if (q.kind === 'text') {
    inputs.push(
      el('textarea', { rows: 4, placeholder: q.placeholder || null, 'aria-label': q.prompt }, typeof q.answer === 'string' ? q.answer : ''),
    );
  } else {
    const current = q.kind === 'multi' ? (Array.isArray(q.answer) ? q.answer : []) : [q.answer];
    if (q.kind === 'multi' && q.max_selections) inputs.push(el('p', { class: 'item-meta' }, `Choose up to ${q.max_selections}.`));
    for (const option of q.options) {
      inputs.push(
        el(
          'label',
          { class: 'choice' },
          el('input', {
            type: q.kind === 'single' ? 'radio' : 'checkbox',
            name,
            value: option.id,
            checked: current.includes(option.id),
          }),
          ' ',
          option.label,
        ),
      );
    }
  }
  const form = el(
    'form',
    { class: 'question-form' },
    el('fieldset', {}, el('legend', { class: 'item-title' }, q.prompt), el('p', { class: 'item-meta question-why' }, q.why), ...inputs),
  );
  const save = el('button', { type: 'submit', class: 'button primary' }, 'Save');
  form.append(el('div', { class: 'actions' }, save, status));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = chosen(form, q);
    status.replaceChildren();
    save.disabled = true;
    try {
      const reply = await api('/api/guided-sessions/answer', {
        body: { question_id: q.id, source_session_id: sessionId, answer },
      });
      item.dataset.answered = 'true';
      status.replaceChildren('Saved.');
      await saved(reply.question);
    } catch (err) {
      status.replaceChildren(notice(err));
    } finally {
      save.disabled = false;
    }
  });
  const item = el(
    'li',
    { class: 'guided-question', 'data-question': q.id, 'data-kind': q.kind, 'data-answered': q.answer === null ? 'false' : 'true' },
    form,
  );
  return item;
}

function sessionView(data) {
  const progress = el('div', { class: 'session-progress-box' }, progressView(data.progress));
  const saved = async () => {
    const fresh = await api(`/api/guided-sessions/session?id=${encodeURIComponent(data.id)}`);
    progress.replaceChildren(progressView(fresh.progress));
  };
  return [
    el('p', {}, el('a', { href: '/?surface=sessions' }, '← All sessions')),
    el('h2', { class: 'session-title' }, data.title),
    el('p', { class: 'lede' }, data.summary),
    el('p', { class: 'item-meta' }, `About ${data.minutes} minutes`),
    progress,
    data.questions.length
      ? el('ol', { class: 'list guided-questions' }, data.questions.map((q) => questionView(q, data.id, saved)))
      : empty('This session has no questions.'),
  ];
}

export function mount(root, params) {
  const body = el('div', { class: 'sessions-body' });
  root.append(
    el('h1', {}, 'Sessions'),
    el('p', { class: 'lede' }, 'Short sets of closed questions. Your answers become what Kavio knows for sure about your life.'),
    body,
  );
  const sessionId = params && params.get('session');
  let gone = false;
  async function load() {
    body.replaceChildren(loading());
    try {
      if (sessionId) {
        const data = await api(`/api/guided-sessions/session?id=${encodeURIComponent(sessionId)}`);
        if (!gone) body.replaceChildren(...sessionView(data));
      } else {
        const data = await api('/api/guided-sessions');
        if (!gone) body.replaceChildren(...catalogue(data));
      }
    } catch (err) {
      if (!gone) body.replaceChildren(notice(err, load));
    }
  }
  load();
  return () => {
    gone = true;
  };
}
