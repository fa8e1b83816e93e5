// The owner's taught preferences on the Mind surface: one sentence each,
// added, corrected in place and retired ("Forget"), each with what the core
// holds about it (confirmed by the owner, when it last changed, the fact it
// became in the graph). The correction and decision controls, and the
// graph's inspector, are the Mind surface's own, handed in.
import { api, el, empty, fill, loading, notice } from '/kit/api.js';
import { timeElement } from '/kit/owner-time.js';

// What the core holds about one preference, as a small list of facts.
function identityRows(p, inspect) {
  const rows = [
    el('div', { 'data-field': 'confirmed' }, el('dt', {}, 'Confirmed'), el('dd', {}, p.confirmed ? 'by you' : 'not yet')),
    el('div', { 'data-field': 'updated' }, el('dt', {}, 'Last changed'), el('dd', {}, timeElement(p.updated_at))),
  ];
  if (p.node_id !== null && p.node_id !== undefined) {
    const open = el('button', { type: 'button', class: 'button', 'data-node': String(p.node_id) }, 'Show it');
    open.setAttribute('aria-label', `Open the fact behind “${p.value}” in the graph`);
    open.addEventListener('click', () => inspect && inspect(p.node_id));
    rows.push(el('div', { 'data-field': 'node' }, el('dt', {}, 'In the graph'), el('dd', {}, inspect ? open : 'linked')));
  } else {
    rows.push(el('div', { 'data-field': 'node' }, el('dt', {}, 'In the graph'), el('dd', {}, 'not yet linked')));
  }
  return el('dl', { class: 'preference-identity' }, rows);
}

export function preferencesSection({ correctButton, decisionButton, inspect }) {
  const body = el('div', {}, loading());
  const status = el('p', { class: 'form-status', role: 'status' });
  let contextLimit = 8;
  const change = (operation) => api('/api/preferences', { body: operation });
  const reload = () =>
    fill(
      body,
      () => api('/api/preferences'),
      (data) => {
        contextLimit = data.context_limit;
        if (!data.preferences.length) return empty('You have not taught Kavio a preference yet.');
        return el(
          'ul',
          { class: 'list', 'aria-label': 'Taught preferences' },
          data.preferences.map((p) => {
            const actions = el('div', { class: 'actions' });
            actions.append(
              correctButton(actions, reload, {
                label: 'Preference',
                value: p.value,
                onSave: (text) => change({ operation: 'correct', id: p.id, text }),
              }),
              decisionButton('Forget', () => change({ operation: 'forget', id: p.id }), reload),
            );
            return el(
              'li',
              { 'data-preference': String(p.id), 'data-in-context': String(p.in_context) },
              el('span', { class: 'item-title' }, p.value),
              p.in_context ? el('span', { class: 'badge is-ok' }, 'in context') : el('span', { class: 'item-meta' }, ` · beyond the first ${contextLimit}`),
              identityRows(p, inspect),
              actions,
              el('div', { class: 'row-status' }),
            );
          }),
        );
      },
    );
  const input = el('input', { type: 'text', id: 'preference-new', maxlength: '500' });
  const form = el(
    'form',
    {
      class: 'actions',
      onsubmit: async (event) => {
        event.preventDefault();
        const text = input.value.trim();
        if (!text) {
          status.replaceChildren('Write the preference first.');
          input.focus();
          return;
        }
        input.disabled = true;
        try {
          await change({ operation: 'add', text });
          input.value = '';
          status.replaceChildren('Kavio will keep this in mind.');
          await reload();
        } catch (err) {
          status.replaceChildren(notice(err));
        } finally {
          input.disabled = false;
        }
      },
    },
    el('label', { for: 'preference-new' }, 'Teach a preference'),
    input,
    el('button', { type: 'submit', class: 'button primary' }, 'Add'),
  );
  reload();
  return el(
    'section',
    { id: 'preferences', class: 'preference-view', 'aria-labelledby': 'preferences-title' },
    el('h2', { id: 'preferences-title' }, 'Preferences you taught'),
    el('p', { class: 'lede' }, 'One sentence each. Kavio follows them as context; they never let it act on its own.'),
    form,
    status,
    body,
  );
}

