// The State box: what Kavio deduces about the owner right now, as twelve
// readouts with a confidence, the evidence they rest on and what would help.
// The owner marks an answer right, or wrong with what is true instead; the
// core checks it against a fresh reading, never against this page's copy.
import { api, el, fill, notice } from '/living-state.js';

export const title = 'State';

const UNKNOWN = 'Not known';

function percent(confidence) {
  return `${Math.round(Number(confidence || 0) * 100)}% sure`;
}

function accuracyLine(acc) {
  if (!acc || !acc.checks) return 'No checks today yet.';
  const checks = `${acc.checks} check${acc.checks === 1 ? '' : 's'} today`;
  if (acc.accuracy === null || acc.accuracy === undefined) return `${checks}; none judged yet.`;
  return `${checks}; ${Math.round(acc.accuracy * 100)}% right of ${acc.judged} judged.`;
}

function lines(label, items, cls) {
  if (!Array.isArray(items) || !items.filter(Boolean).length) return null;
  return el(
    'div',
    { class: cls },
    el('p', { class: 'item-meta' }, label),
    el('ul', {}, items.filter(Boolean).map((t) => el('li', {}, t))),
  );
}

function readoutView(r, send) {
  const status = el('p', { class: 'readout-status', 'aria-live': 'polite' });
  const truth = el('input', { type: 'text', name: 'truth', maxlength: '200', 'aria-label': `What is true: ${r.label}` });
  const form = el(
    'form',
    { class: 'readout-correction', hidden: true },
    el('label', {}, 'What is true instead? ', truth),
    el('button', { type: 'submit', class: 'button' }, 'Send'),
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send(r.key, 'wrong', truth.value, status, form);
  });
  const known = r.value !== UNKNOWN;
  return el(
    'li',
    { class: 'card state-readout', 'data-key': r.key, 'data-known': known ? 'true' : 'false' },
    el('p', { class: 'item-title' }, el('span', { class: 'readout-label' }, r.label), ' · ', el('span', { class: 'readout-question' }, r.question)),
    el('p', { class: 'readout-value' }, r.value),
    known ? el('p', { class: 'item-meta readout-confidence' }, percent(r.confidence)) : null,
    lines('Because', r.because, 'readout-because'),
    lines('Would help', r.needs, 'readout-needs'),
    el(
      'div',
      { class: 'readout-actions' },
      known
        ? el('button', { type: 'button', class: 'button', 'data-verdict': 'right', onclick: () => send(r.key, 'right', '', status, form) }, 'Right')
        : null,
      el(
        'button',
        {
          type: 'button',
          class: 'button',
          'data-verdict': 'wrong',
          onclick: () => {
            form.hidden = false;
            truth.focus();
          },
        },
        'Wrong',
      ),
    ),
    form,
    status,
  );
}

export function mount(root) {
  const summary = el('p', { class: 'state-accuracy' });
  const list = el('div');
  root.append(
    el('h1', {}, 'State'),
    el('p', {}, 'What Kavio makes of you right now, from your own data only. Tell it when it is wrong.'),
    summary,
    list,
  );

  async function send(key, verdict, truth, status, form) {
    status.replaceChildren();
    try {
      const reply = await api('/api/states/check', { body: { key, verdict, truth } });
      form.hidden = true;
      status.replaceChildren(verdict === 'right' ? 'Thanks \u2014 marked right.' : 'Thanks \u2014 Kavio noted what is true.');
      summary.replaceChildren(accuracyLine(reply.accuracy));
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  }

  fill(
    list,
    () => api('/api/states/derived'),
    (data) => {
      summary.replaceChildren(accuracyLine(data.accuracy));
      return el('ul', { class: 'list state-readouts', 'aria-label': 'State readouts' }, (data.readouts || []).map((r) => readoutView(r, send)));
    },
  );
}
