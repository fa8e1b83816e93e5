// Threads: what the owner tells Kavio to take on, in his own words. An
// instruction is queued for the assistant's next look at the matter; it is
// never carried out here. One request identity per typed instruction, so a
// retry or a double press queues it once. The text stays in the page only.
import { api, el, fill, notice } from '/living-state.js';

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

export function mount(root) {
  const flash = el('p', { class: 'flash', role: 'status', 'aria-live': 'polite' });
  const problem = el('div', { class: 'instruct-problem', 'aria-live': 'polite' });
  root.append(
    el('h1', {}, 'Threads'),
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
