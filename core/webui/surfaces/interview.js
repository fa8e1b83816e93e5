// The life interview: one question at a time with its reason, an answer
// typed by the question's kind or a skip, and the onboarding gate's
// progress; the question Kavio pushed today shows first. Answers are typed
// by the owner and stored as confirmed beliefs; no model takes part.
import { api, el, notice } from '/kit/api.js';

export const title = 'Interview';

function progressLine(p) {
  const gate = p.gate_complete ? 'Kavio has the essentials' : `Essentials: ${p.gate_done} of ${p.gate_total}`;
  return el(
    'p',
    { class: 'item-meta interview-progress', 'data-answered': p.answered, 'data-gate-done': p.gate_done },
    `${gate} · ${p.answered} answered`,
  );
}

function answerInputs(q, submit) {
  if (q.kind === 'bool') {
    return [
      el('button', { type: 'button', class: 'button primary', 'data-value': 'yes', onclick: () => submit('yes') }, 'Yes'),
      el('button', { type: 'button', class: 'button', 'data-value': 'no', onclick: () => submit('no') }, 'No'),
    ];
  }
  if (q.kind === 'choice' && q.options.length) {
    return q.options.map((o) => el('button', { type: 'button', class: 'button', 'data-value': o, onclick: () => submit(o) }, o));
  }
  const numeric = q.kind === 'int' || q.kind === 'minutes';
  const input = el('input', {
    type: 'text',
    class: 'interview-input',
    inputmode: numeric ? 'numeric' : null,
    'aria-label': q.question,
    placeholder: q.kind === 'minutes' ? 'minutes' : null,
  });
  const form = el(
    'form',
    { class: 'interview-form' },
    input,
    ' ',
    el('button', { type: 'submit', class: 'button primary' }, 'Save'),
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submit(input.value);
  });
  return [form];
}

// The panel the interview page and the Mind page share.
export function interviewPanel() {
  const box = el('section', { class: 'card interview-panel', 'aria-labelledby': 'interview-title' });
  const status = el('div', { class: 'interview-status', 'aria-live': 'polite' });
  let spotlight = null;

  function render(state) {
    const q = state.question;
    const parts = [el('h2', { id: 'interview-title' }, 'Questions from Kavio'), progressLine(state.progress)];
    if (!q) {
      parts.push(el('p', { class: 'state state-empty interview-done' }, 'Nothing to ask right now. Kavio will ask when it needs to know more.'));
    } else {
      const submit = (value) => send({ id: q.id, value });
      parts.push(
        el(
          'div',
          { class: 'interview-question', 'data-qid': q.id, 'data-node': q.node_id, 'data-kind': q.kind },
          spotlight && spotlight === q.id ? el('p', { class: 'badge' }, 'Asked today') : null,
          el('p', { class: 'item-title' }, q.question),
          q.why ? el('p', { class: 'item-meta' }, `Why: ${q.why}`) : null,
          el('div', { class: 'actions' }, ...answerInputs(q, submit),
            el('button', { type: 'button', class: 'button', 'data-action': 'skip', onclick: () => send({ id: q.id, skip: true }) }, 'Skip')),
        ),
      );
    }
    parts.push(status);
    box.replaceChildren(...parts);
  }

  async function send(body) {
    status.replaceChildren();
    if (body.value !== undefined && !String(body.value).trim()) {
      status.replaceChildren(el('p', { class: 'notice', role: 'alert' }, 'Type an answer, or skip the question.'));
      return;
    }
    try {
      render(await api('/api/interview/answer', { body }));
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  }

  async function load() {
    try {
      const spot = await api('/api/interview/spotlight');
      spotlight = spot && Number.isInteger(spot.qid) ? spot.qid : null;
      const state = await api(`/api/interview/pending${spotlight ? `?qid=${spotlight}` : ''}`);
      render(state);
    } catch (err) {
      box.replaceChildren(notice(err, load));
    }
  }
  load();
  return box;
}

export function mount(root) {
  root.append(
    el('h1', {}, 'Interview'),
    el('p', { class: 'lede' }, 'A few facts of your life that no sensor supplies. Answer what you like; skip the rest.'),
    interviewPanel(),
  );
}
