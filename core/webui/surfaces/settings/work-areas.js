// Work areas: what each reads, renamed or added, and what it reaches.
import { add, api, el, empty, fill, notice } from '/kit/api.js';
import { field, fieldId, submitting } from '/kit/form.js';
import { swatch, wingsView } from '/surfaces/module-connections.js';

// The switches of the sources one work area reads.
function sourceSwitches(block, reload) {
  if (!block || !block.sources || !block.sources.length) return null;
  const status = el('div', { class: 'row-status' });
  const items = block.sources.map((s) => {
    const box = el('input', { type: 'checkbox', id: fieldId(`src-${block.id}-${s.source}`), checked: !!s.on });
    box.addEventListener('change', async () => {
      box.disabled = true;
      status.replaceChildren();
      try {
        await api('/api/settings/modules', {
          body: { operation: 'source', module: block.id, source: s.source, enabled: box.checked },
        });
        await reload();
      } catch (err) {
        box.checked = !box.checked;
        box.disabled = false;
        status.replaceChildren(notice(err));
      }
    });
    return el('li', { 'data-source': s.source }, box, ' ', el('label', { for: box.id }, s.label));
  });
  return el(
    'fieldset',
    { class: 'sources' },
    el('legend', {}, 'Sources this work area reads'),
    el('ul', { class: 'plain switches' }, items),
    status,
  );
}

function moduleForm({ module, onSaved, onCancel }) {
  const label = el('input', { type: 'text', maxlength: '64', value: module ? module.label : '' });
  const description = el('input', {
    type: 'text',
    maxlength: '240',
    value: module ? module.description : '',
  });
  const color = el('input', { type: 'color', value: module ? module.color : '#829daa' });
  const status = el('div', { class: 'form-status', role: 'status' });
  const form = el(
    'form',
    {
      class: module ? 'module-form rename' : 'module-form create',
      novalidate: true,
      onsubmit: async (event) => {
        event.preventDefault();
        const body = { label: label.value, description: description.value, color: color.value };
        if (module) body.id = module.id;
        let answer;
        const ok = await submitting(form, status, async () => {
          answer = await api('/api/modules', { body });
        });
        if (ok) onSaved(answer);
      },
    },
    field('Name', label),
    field('What belongs here', description),
    field('Colour', color),
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'submit', class: 'button primary' }, module ? 'Save' : 'Add work area'),
      onCancel ? el('button', { type: 'button', class: 'button', onclick: onCancel }, 'Cancel') : null,
    ),
    status,
  );
  return form;
}

function moduleItem(m, block, reload) {
  const row = el('li', { id: `module-${m.id}`, 'data-module': m.id });
  const head = el(
    'div',
    { class: 'item-head' },
    swatch(m.color),
    el('span', { class: 'item-title' }, m.label),
    m.custom ? el('span', { class: 'item-meta' }, 'made by you') : null,
    m.enabled ? null : el('span', { class: 'badge' }, 'off'),
  );
  const wingsSlot = el('div', { class: 'wings-slot' });
  const actions = el('div', { class: 'actions' });
  const wingsButton = el('button', { type: 'button', class: 'button', 'aria-expanded': 'false' }, 'What it reaches');
  wingsButton.setAttribute('aria-label', `What ${m.label} reaches`);
  wingsButton.addEventListener('click', () => {
    const open = wingsButton.getAttribute('aria-expanded') === 'true';
    wingsButton.setAttribute('aria-expanded', String(!open));
    if (open) wingsSlot.replaceChildren();
    else fill(wingsSlot, () => api(`/api/modules/${encodeURIComponent(m.id)}/connections`), wingsView);
  });
  const renameButton = el('button', { type: 'button', class: 'button' }, 'Rename');
  renameButton.setAttribute('aria-label', `Rename ${m.label}`);
  renameButton.addEventListener('click', () => {
    const form = moduleForm({
      module: m,
      onSaved: () => reload(`module-${m.id}`),
      onCancel: () => {
        form.replaceWith(actions);
        renameButton.focus();
      },
    });
    actions.replaceWith(form);
    form.querySelector('input').focus();
  });
  actions.append(renameButton, wingsButton);
  return add(row, head, el('p', { class: 'item-body' }, m.description), sourceSwitches(block, () => reload(`module-${m.id}`)), actions, wingsSlot);
}

export function workAreasCard() {
  const body = el('div');
  const section = el(
    'section',
    { class: 'card', id: 'work-areas', 'aria-labelledby': 'work-areas-title' },
    el('h2', { id: 'work-areas-title' }, 'Work areas'),
    el(
      'p',
      {},
      'Work areas file threads, cases and actions by the part of life they belong to. Each reads only the sources switched on for it; a model still sees a message whole.',
    ),
    body,
  );
  // After a write the list is rebuilt; the keyboard returns to the changed row.
  const reload = (focusId) =>
    fill(
      body,
      async () => ({ catalogue: await api('/api/modules'), settings: await api('/api/settings/modules') }),
      ({ catalogue, settings }) => {
        const blocks = new Map(((settings && settings.modules) || []).map((b) => [b.id, b]));
        const modules = (catalogue && catalogue.modules) || [];
        const list = modules.length
          ? el('ul', { class: 'list modules', 'aria-label': 'Work areas' }, modules.map((m) => moduleItem(m, blocks.get(m.id), reload)))
          : empty('No work areas yet.');
        const allSlot = el('div', { class: 'wings-slot' });
        const allButton = el('button', { type: 'button', class: 'button', 'aria-expanded': 'false' }, 'What all work areas reach');
        allButton.addEventListener('click', () => {
          const open = allButton.getAttribute('aria-expanded') === 'true';
          allButton.setAttribute('aria-expanded', String(!open));
          if (open) allSlot.replaceChildren();
          else fill(allSlot, () => api('/api/modules/all/connections'), wingsView);
        });
        const adding = el('div', { class: 'spaced' }, el('h3', {}, 'New work area'), moduleForm({ module: null, onSaved: () => reload('work-areas-title') }));
        if (focusId) {
          queueMicrotask(() => {
            const target = document.getElementById(focusId);
            if (!target) return;
            target.setAttribute('tabindex', '-1');
            target.focus({ preventScroll: false });
          });
        }
        return [list, el('div', { class: 'actions' }, allButton), allSlot, adding];
      },
    );
  reload();
  return section;
}
