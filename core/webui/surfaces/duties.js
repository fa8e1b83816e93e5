// The duty page: the menu of recurring duties with their descriptions, the
// duties in force with their cadence, pause and resume, and each duty's last
// summary. Adding or changing a duty runs one due duty at once; the reply is
// the roster as it now stands.
import { api, el, empty, notice } from '/kit/api.js';

export const title = 'Duties';

const CADENCE_LABELS = { frequent: 'Every few minutes', hourly: 'Hourly', daily: 'Daily', weekly: 'Weekly' };

function cadenceSelect(cadences, value, label) {
  return el(
    'select',
    { 'aria-label': label, 'data-role': 'cadence' },
    cadences.map((c) => el('option', { value: c, selected: c === value }, CADENCE_LABELS[c] || c)),
  );
}

function summaryOf(assignment) {
  const outcome = assignment.last_outcome;
  if (!outcome || typeof outcome !== 'object') return 'Not checked yet.';
  return typeof outcome.summary === 'string' && outcome.summary ? outcome.summary : 'Checked.';
}

function scopeText(assignment, goals) {
  const scope = assignment.scope || {};
  if (typeof scope.path === 'string') return scope.path;
  if (Number.isInteger(scope.goal_id)) {
    const goal = goals.find((g) => g.id === scope.goal_id);
    return goal ? goal.title : `Goal ${scope.goal_id}`;
  }
  return null;
}

function menuEntry(entry, snapshot, save) {
  const fields = [];
  const cadence = cadenceSelect(snapshot.cadences, 'daily', `How often: ${entry.title}`);
  let path = null;
  let goal = null;
  if (entry.scope === 'folder') {
    path = el('input', { type: 'text', 'data-role': 'folder-path', placeholder: '/home/you/Documents/Invoices', 'aria-label': 'Folder path' });
    fields.push(el('label', {}, 'Folder ', path));
  }
  if (entry.scope === 'goal') {
    const goals = snapshot.adopted_goals || [];
    goal = el(
      'select',
      { 'data-role': 'goal', 'aria-label': 'Adopted goal' },
      goals.length ? goals.map((g) => el('option', { value: String(g.id) }, g.title)) : el('option', { value: '' }, 'No adopted goal yet'),
    );
    fields.push(el('label', {}, 'Goal ', goal));
  }
  const add = () => {
    const body = { template: entry.id, enabled: true };
    if (entry.executor === 'existing') return save({ template: entry.id, enabled: entry.enabled !== true });
    body.cadence = cadence.value;
    if (path) body.scope = { path: path.value };
    if (goal) body.scope = { goal_id: goal.value === '' ? null : Number(goal.value) };
    return save(body);
  };
  let action;
  if (entry.executor === null) action = el('p', { class: 'item-meta' }, 'Not available yet.');
  else if (entry.executor === 'existing')
    action = el('button', { type: 'button', class: 'button', 'data-action': 'toggle', onclick: add }, entry.enabled === false ? 'Switch on' : 'Switch off');
  else action = el('div', { class: 'duty-add' }, fields, entry.scope === 'none' || entry.scope === 'folder' || entry.scope === 'goal' ? cadence : null,
    el('button', { type: 'button', class: 'button', 'data-action': 'add', onclick: add }, 'Add'));
  return el(
    'li',
    { class: 'card duty-menu-entry', 'data-template': entry.id },
    el('p', { class: 'item-title' }, entry.title),
    el('p', { class: 'duty-description' }, entry.description),
    action,
  );
}

function assignmentView(a, snapshot, save) {
  const enabled = a.enabled === 1 || a.enabled === true;
  const cadence = cadenceSelect(snapshot.cadences, a.cadence, `How often: ${a.title}`);
  cadence.addEventListener('change', () => save({ id: a.id, template: a.template, enabled, cadence: cadence.value, scope: a.scope || {} }));
  const scope = scopeText(a, snapshot.adopted_goals || []);
  return el(
    'li',
    { class: 'card duty-assignment', 'data-duty': a.id, 'data-enabled': enabled ? 'true' : 'false' },
    el('p', { class: 'item-title' }, a.title),
    scope ? el('p', { class: 'item-meta duty-scope' }, scope) : null,
    el('p', { class: 'duty-summary' }, summaryOf(a)),
    el(
      'div',
      { class: 'duty-controls' },
      cadence,
      el(
        'button',
        {
          type: 'button',
          class: 'button',
          'data-action': enabled ? 'pause' : 'resume',
          onclick: () => save({ id: a.id, template: a.template, enabled: !enabled, cadence: a.cadence, scope: a.scope || {} }),
        },
        enabled ? 'Pause' : 'Resume',
      ),
    ),
  );
}

export function mount(root) {
  const status = el('div', { 'aria-live': 'polite', class: 'duty-status' });
  const mine = el('div');
  const menu = el('div');
  root.append(
    el('h1', {}, 'Duties'),
    el('p', {}, 'Recurring checks Kavio runs on what it already holds. None of them calls a model or writes outside this machine.'),
    status,
    el('h2', {}, 'Your duties'),
    mine,
    el('h2', {}, 'Add a duty'),
    menu,
  );
  let alive = true;

  function render(snapshot) {
    if (!alive) return;
    const assignments = snapshot.assignments || [];
    mine.replaceChildren(
      assignments.length
        ? el('ul', { class: 'list duty-assignments', 'aria-label': 'Your duties' }, assignments.map((a) => assignmentView(a, snapshot, save)))
        : empty('No duties yet.'),
    );
    menu.replaceChildren(el('ul', { class: 'list duty-menu', 'aria-label': 'Duties you can add' }, (snapshot.catalog || []).map((e) => menuEntry(e, snapshot, save))));
  }

  async function load() {
    try {
      render(await api('/api/living/duties'));
    } catch (err) {
      mine.replaceChildren(notice(err, load));
    }
  }

  async function save(body) {
    status.replaceChildren();
    try {
      render(await api('/api/living/duties', { body }));
      status.replaceChildren(el('p', { class: 'state', 'data-role': 'saved' }, 'Saved.'));
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  }

  load();
  return () => {
    alive = false;
  };
}
