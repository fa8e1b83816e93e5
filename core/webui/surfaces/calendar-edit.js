// The calendar entry form: a new entry, or one entry of the Calendar page
// opened by its ref. The core says whether the entry can be written and
// why not; each opening of the form gets its own request id, which a retry
// of the same submit reuses, so a repeated tap makes one calendar change.
import { api, el, notice } from '/kit/api.js';

function field(label, input) {
  return el('label', { class: 'calendar-edit-field' }, el('span', {}, label), input);
}

// Opens the form inside `root`; `onDone` runs after a saved change or a close.
export async function openEditor(root, { eventRef = null, onDone = () => {} } = {}) {
  const requestId = crypto.randomUUID();
  const status = el('p', { class: 'calendar-edit-status', 'aria-live': 'polite' });
  root.replaceChildren(el('p', {}, 'Opening…'));
  let form;
  try {
    const q = eventRef ? `?${new URLSearchParams({ event_ref: eventRef })}` : '';
    form = await api(`/api/calendar/edit${q}`);
  } catch (err) {
    root.replaceChildren(el('div', { class: 'calendar-edit-error' }, notice(err, () => openEditor(root, { eventRef, onDone }))));
    return;
  }
  // An entry Kavio cannot write is shown read-only, with the reason.
  const readonly = !form.writable;
  const title = el('input', { name: 'title', maxlength: '240', value: form.fields.title, readonly });
  const start = el('input', { name: 'start', type: 'datetime-local', value: form.fields.start, readonly });
  const end = el('input', { name: 'end', type: 'datetime-local', value: form.fields.end, readonly });
  const location = el('input', { name: 'location', maxlength: '500', value: form.fields.location, readonly });
  const buttons = [];

  async function send(operation) {
    const body = { operation, request_id: requestId };
    if (eventRef) Object.assign(body, { event_ref: eventRef, stale_token: form.stale_token });
    if (operation !== 'cancel') Object.assign(body, { title: title.value, start: start.value, end: end.value, location: location.value });
    for (const b of buttons) b.disabled = true;
    status.replaceChildren('Saving…');
    try {
      const receipt = await api('/api/calendar/edit', { body });
      const parts = [el('span', { class: 'calendar-edit-result' }, receipt.result)];
      if (receipt.review_url) parts.push(' ', el('a', { href: receipt.review_url }, 'Open Review'));
      status.replaceChildren(...parts);
      if (receipt.status === 'executed') onDone(receipt);
    } catch (err) {
      status.replaceChildren(el('span', { class: 'calendar-edit-error' }, err.message));
    } finally {
      for (const b of buttons) b.disabled = !form.writable;
    }
  }

  const save = el('button', { type: 'submit', class: 'button' }, 'Save');
  buttons.push(save);
  const close = el('button', { type: 'button', class: 'button', onclick: () => { root.replaceChildren(); onDone(null); } }, 'Close');
  const actions = [save];
  if (eventRef) {
    const remove = el('button', { type: 'button', class: 'button', onclick: () => send('cancel') }, 'Delete');
    buttons.push(remove);
    actions.push(remove);
  }
  actions.push(close);
  for (const b of buttons) b.disabled = !form.writable;
  root.replaceChildren(
    el(
      'form',
      { class: 'calendar-edit', 'data-writable': String(form.writable), onsubmit: (ev) => { ev.preventDefault(); send(eventRef ? 'update' : 'create'); } },
      el('h2', {}, eventRef ? 'Change entry' : 'New entry'),
      el('p', { class: 'calendar-edit-calendar' }, form.calendar ? `Calendar: ${form.calendar} (${form.timezone})` : `Time zone: ${form.timezone}`),
      form.writable ? null : el('p', { class: 'calendar-edit-reason' }, form.reason),
      field('Title', title),
      field('Start', start),
      field('End', end),
      field('Location', location),
      el('div', { class: 'calendar-edit-actions' }, actions),
      status,
    ),
  );
}
