// The window's form kit: labelled fields, a form's one write at a time, and
// controls that each save one key of the settings view on change (a refusal
// shows beside the control and puts back the value on file).
import { api, el, notice } from '/kit/api.js';

export function facts(pairs) {
  return el(
    'dl',
    { class: 'facts' },
    pairs.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value)]),
  );
}

let fieldCount = 0;
export function fieldId(name) {
  fieldCount += 1;
  return `${name}-${fieldCount}`;
}

// A labelled field for the small forms below.
export function field(label, input) {
  input.id = input.id || fieldId('field');
  return el('div', { class: 'field' }, el('label', { for: input.id }, label), input);
}

// Runs one write from a form: controls off while it runs, the refusal in the
// form's status line, the controls back on after a refusal.
export async function submitting(form, status, write) {
  const controls = [...form.querySelectorAll('button, input')];
  for (const c of controls) c.disabled = true;
  status.replaceChildren();
  try {
    await write();
    return true;
  } catch (err) {
    status.replaceChildren(notice(err));
    return false;
  } finally {
    for (const c of controls) if (c.isConnected) c.disabled = false;
  }
}

// One labelled control that saves its key on change; the answer or the
// refusal shows beside it.
export function keyRow(label, control, key, valueOf, extra) {
  const status = el('span', { class: 'form-status', role: 'status' });
  control.id = control.id || fieldId(key.replace(/[^a-z0-9]+/gi, '-'));
  control.dataset.key = key;
  control.dataset.setting = key;
  // The value as the file holds it: shown again when a write is refused.
  const shown = () => (control.type === 'checkbox' ? control.checked : control.value);
  let held = control.dataset.clearAfterSave ? '' : shown();
  const restore = () => {
    if (control.type === 'checkbox') control.checked = held;
    else control.value = held;
  };
  const save = async () => {
    status.replaceChildren();
    control.disabled = true;
    try {
      const answer = await api('/api/settings', { body: { key, value: valueOf(control), ...(extra ? extra() : {}) } });
      status.replaceChildren(control.savedText ? control.savedText(answer) : 'Saved.');
      if (control.dataset.clearAfterSave) control.value = '';
      held = control.dataset.clearAfterSave ? '' : shown();
      if (control.onsaved) control.onsaved(answer);
    } catch (err) {
      restore();
      if (control.onrefused) control.onrefused();
      status.replaceChildren(notice(err));
    } finally {
      control.disabled = false;
    }
  };
  control.addEventListener('change', save);
  const caption = el('label', { for: control.id }, label);
  if (control.type === 'checkbox') return el('div', { class: 'field field-toggle' }, control, caption, status);
  return el('div', { class: 'field' }, caption, control, status);
}

export const checked = (c) => (c.checked ? '1' : '0');
export const text = (c) => c.value;

export function toggle(label, key, on) {
  return keyRow(label, el('input', { type: 'checkbox', checked: Boolean(on) }), key, checked);
}

export function choice(label, key, options, current) {
  const select = el(
    'select',
    {},
    Object.entries(options).map(([value, name]) => el('option', { value, selected: value === current }, name)),
  );
  return keyRow(label, select, key, text);
}

export function line(label, key, value, attrs = {}) {
  return keyRow(label, el('input', { type: 'text', value: value || '', ...attrs }), key, text);
}

// A group of inputs that together write one key (the two quiet hours, the
// browsers, a calendar's defaults): the group carries the key, any change
// saves the whole value, and a refusal puts every input back as the file holds it.
// `layout` places the inputs when they need labels of their own.
export function groupRow(legend, key, inputs, valueOf, layout = inputs) {
  const status = el('span', { class: 'form-status', role: 'status' });
  const box = el('fieldset', { class: 'field field-group-control', 'data-setting': key }, el('legend', {}, legend), ...layout, status);
  const shown = () => inputs.map((c) => (c.type === 'checkbox' ? c.checked : c.value));
  let held = shown();
  box.addEventListener('change', async (event) => {
    if (!inputs.includes(event.target)) return;
    status.replaceChildren();
    for (const c of inputs) c.disabled = true;
    try {
      await api('/api/settings', { body: { key, value: valueOf(inputs) } });
      held = shown();
      status.replaceChildren('Saved.');
    } catch (err) {
      inputs.forEach((c, i) => {
        if (c.type === 'checkbox') c.checked = held[i];
        else c.value = held[i];
      });
      status.replaceChildren(notice(err));
    } finally {
      for (const c of inputs) if (c.isConnected) c.disabled = false;
    }
  });
  return box;
}
