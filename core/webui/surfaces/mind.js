// The mind surface: the goals and beliefs Kavio holds about the owner, each
// open to correction, the unknown names waiting for a verdict, and the
// overview of the knowledge graph.
import { add, api, el, empty, fill, loading, notice } from '/kit/api.js';
import { explorerSections, nodePanel } from '/surfaces/mind-explorer.js';
import { drawGraph } from '/vendor/graph-engine/engine.js';
import { forceLayout, ringLayout } from '/vendor/graph-engine/layout.js';
import { interviewPanel } from '/surfaces/interview.js';
import { preferencesSection } from '/surfaces/preference-view.js';
import { beliefLabel, hasLabel, ownerLabel, recordLabel } from '/kit/owner-labels.js';
import { timeElement } from '/kit/owner-time.js';

export const title = 'Mind';

const GROUP_LABELS = {
  people: 'People',
  places: 'Places',
  threads: 'Conversations',
  events: 'Events',
  promises: 'Promises',
  obligations: 'Commitments',
  claims: 'Facts',
};

function percent(confidence) {
  return typeof confidence === 'number' ? `${Math.round(confidence * 100)}% sure` : '';
}

function confirmedBadge(confirmed) {
  return confirmed ? el('span', { class: 'badge is-ok' }, 'confirmed by you') : null;
}

// An inline editor under an item: one text field, Save and Cancel.
function correctionForm({ label, value, onSave, onDone }) {
  const id = `fix-${Math.random().toString(36).slice(2)}`;
  const input = el('input', { type: 'text', id, value, maxlength: '500' });
  const status = el('p', { class: 'form-status', role: 'status' });
  const form = el(
    'form',
    {
      class: 'actions correction',
      onsubmit: async (event) => {
        event.preventDefault();
        const text = input.value.trim();
        if (!text) {
          status.replaceChildren('Write the correct text first.');
          input.focus();
          return;
        }
        for (const control of form.querySelectorAll('button, input')) control.disabled = true;
        try {
          await onSave(text);
          onDone(true);
        } catch (err) {
          for (const control of form.querySelectorAll('button, input')) control.disabled = false;
          status.replaceChildren(notice(err));
        }
      },
    },
    el('label', { for: id }, label),
    input,
    el('button', { type: 'submit', class: 'button primary' }, 'Save'),
    el('button', { type: 'button', class: 'button', onclick: () => onDone(false) }, 'Cancel'),
    status,
  );
  queueMicrotask(() => input.focus());
  return form;
}

// The Correct button of an item: it puts a correction form in place of the
// item's actions; a save reloads the list, a cancel brings the actions back.
function correctButton(actions, reload, { label, value, onSave }) {
  const button = el('button', { type: 'button', class: 'button' }, 'Correct');
  button.addEventListener('click', () => {
    const form = correctionForm({
      label,
      value,
      onSave,
      onDone: (saved) => {
        if (saved) reload();
        else {
          form.replaceWith(actions);
          button.focus();
        }
      },
    });
    actions.replaceWith(form);
  });
  return button;
}

// Buttons that post one decision; the list reloads afterwards.
function decisionButton(text, request, after, extra = {}) {
  const button = el('button', { type: 'button', class: 'button', ...extra }, text);
  button.addEventListener('click', async () => {
    button.disabled = true;
    const row = button.closest('li');
    const slot = row && row.querySelector('.row-status');
    const headingId = button.closest('section')?.querySelector('h2')?.id;
    try {
      await request();
      await after();
      // The list was rebuilt; keep the keyboard in the same section.
      const heading = headingId && document.getElementById(headingId);
      if (heading) {
        heading.setAttribute('tabindex', '-1');
        heading.focus({ preventScroll: true });
      }
    } catch (err) {
      button.disabled = false;
      if (slot) slot.replaceChildren(notice(err));
    }
  });
  return button;
}

// ---- goals ----

function goalItem(goal, reload) {
  const nodeId = goal.details && Number.isInteger(goal.details.graph_node_id) ? goal.details.graph_node_id : null;
  // A goal rejected in the graph keeps its record (and its place in `goal
  // list`): it says so, and offers no verdict that would change nothing.
  const rejected = Boolean(goal.details && goal.details.graph_node_status === 'rejected');
  const row = el('li', { 'data-goal': goal.id, 'data-status': goal.status });
  const meta = [goal.status, goal.details && goal.details.domain, goal.details && goal.details.priority && `${goal.details.priority} priority`, percent(goal.confidence)]
    .filter(Boolean)
    .join(' · ');
  const actions = el('div', { class: 'actions' });
  const statusSlot = el('div', { class: 'row-status' });
  if (nodeId !== null) {
    add(
      actions,
      correctButton(actions, reload, {
        label: 'The goal, in your words',
        value: goal.title,
        onSave: (value) => api('/api/graph/correct', { body: { kind: 'node', id: nodeId, value } }),
      }),
      goal.confirmed || rejected
        ? null
        : decisionButton('Confirm', () => api('/api/graph/confirm', { body: { kind: 'node', id: nodeId } }), reload),
      rejected
        ? null
        : decisionButton('Reject', () => api('/api/graph/reject', { body: { kind: 'node', id: nodeId } }), reload, {
            'aria-label': `Reject the goal ${goal.title}`,
          }),
    );
  }
  add(
    row,
    el(
      'div',
      { class: 'item-head' },
      el('span', { class: 'item-title' }, goal.title),
      rejected ? el('span', { class: 'badge' }, 'rejected by you') : confirmedBadge(goal.confirmed),
    ),
    meta ? el('div', { class: 'item-meta' }, meta) : null,
    goal.summary && goal.summary !== goal.title && goal.summary !== (goal.details && goal.details.domain)
      ? el('p', { class: 'item-body' }, goal.summary)
      : null,
    actions,
    statusSlot,
  );
  return row;
}

function goalsSection(model, reload) {
  const domain = (model.domains || []).find((d) => d.id === 'goals');
  const items = domain ? domain.items : [];
  const body = items.length
    ? el('ul', { class: 'list', 'aria-label': 'Goals' }, items.map((goal) => goalItem(goal, reload)))
    : empty('Kavio holds no goals yet. Add one with `kavio-core goal add`.');
  return el(
    'section',
    { 'aria-labelledby': 'goals-title' },
    el('h2', { id: 'goals-title' }, 'Goals'),
    domain && domain.truncated ? el('p', { class: 'item-meta' }, `Showing ${items.length} of ${domain.total}.`) : null,
    body,
  );
}

// ---- beliefs ----

function beliefItem(belief, reload) {
  const row = el('li', { 'data-belief': belief.key });
  // The core labels a belief by its key; the owner reads words.
  const label = !belief.label || belief.label === belief.key ? beliefLabel(belief.key) : belief.label;
  const actions = el('div', { class: 'actions' });
  add(
    actions,
    correctButton(actions, reload, {
      label,
      value: belief.value,
      onSave: (value) => api('/api/mind/correct', { body: { key: belief.key, value } }),
    }),
    belief.confirmed ? null : decisionButton('Confirm', () => api('/api/mind/confirm', { body: { key: belief.key } }), reload),
  );
  add(
    row,
    el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, label), confirmedBadge(belief.confirmed)),
    el('p', { class: 'item-body' }, belief.value),
    actions,
    el('div', { class: 'row-status' }),
  );
  return row;
}

function beliefsSection(beliefs, reload) {
  return el(
    'section',
    { 'aria-labelledby': 'beliefs-title' },
    el('h2', { id: 'beliefs-title' }, 'What Kavio believes about you'),
    beliefs.length
      ? el('ul', { class: 'list', 'aria-label': 'Beliefs' }, beliefs.map((b) => beliefItem(b, reload)))
      : empty('Kavio has not learned anything about you yet.'),
  );
}

// ---- graph overview ----

function graphSection(graph) {
  const groups = graph && graph.groups ? Object.entries(graph.groups) : [];
  const shown = groups.filter(([, group]) => group.total > 0);
  return el(
    'section',
    { 'aria-labelledby': 'graph-title' },
    el('h2', { id: 'graph-title' }, 'People, places and facts'),
    shown.length
      ? el(
          'div',
          { class: 'grid-2' },
          shown.map(([name, group]) =>
            el(
              'div',
              { class: 'card' },
              el('h3', {}, `${GROUP_LABELS[name] || name} `, el('span', { class: 'item-meta' }, `(${group.total})`)),
              el(
                'ul',
                { class: 'plain' },
                // A record the command line shows as kept, broken or superseded says so here too.
                group.nodes.slice(0, 8).map((node) =>
                  el('li', { 'data-node': node.id }, recordLabel(node.label), node.record_state ? el('span', { class: 'item-meta record-state' }, ` · ${node.record_state}`) : null),
                ),
              ),
            ),
          ),
        )
      : empty('The knowledge graph holds no people, places or facts yet.'),
  );
}

// ---- relationships ----

const RELATIONSHIP_KINDS = ['family', 'partner', 'co_parent', 'close_friend', 'friend', 'colleague', 'client',
  'professional', 'community', 'service', 'acquaintance', 'unknown'];

function words(code) {
  return String(code || '').replaceAll('_', ' ');
}

// The trail behind one inferred relationship, with the owner's verdicts on
// it and on its roles. Every change re-reads the trail of the edge that
// stands afterwards (a role change may move it).
function relationshipTrail(panel, edgeId, reload) {
  const status = el('p', { class: 'form-status row-status', role: 'status' });
  const act = async (path, body) => {
    status.replaceChildren();
    try {
      const reply = await api(path, { body });
      reload();
      relationshipTrail(panel, Number.isInteger(reply.edge_id) ? reply.edge_id : edgeId, reload);
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  };
  const decide = (decision, extra = {}) =>
    act('/api/mind/relationship/decide', { edge_id: edgeId, decision, ...extra });
  const role = (action, extra = {}) => act('/api/mind/relationship/role', { edge_id: edgeId, action, ...extra });
  fill(panel, () => api(`/api/mind/relationship-evidence?edge_id=${edgeId}`), (t) => {
    const inf = t.inference || {};
    const kind = el('select', { 'aria-label': 'Correct relationship kind' },
      RELATIONSHIP_KINDS.map((k) => el('option', { value: k, ...(k === inf.relationship_kind ? { selected: '' } : {}) }, words(k))));
    const verdicts = el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'button primary', onclick: () => decide('confirm') }, 'Confirm'),
      kind,
      el('button', { type: 'button', class: 'button', onclick: () => decide('correct', { relationship_kind: kind.value }) }, 'Correct'),
      el('button', { type: 'button', class: 'button', onclick: () => decide('reject') }, 'Reject'));
    const roles = (t.roles || []).map((r) =>
      el('li', { 'data-role': r.id },
        `${r.label} (${words(r.direction)})`,
        el('span', { class: 'item-meta' }, ` · ${(r.purposes || []).map((p) => (r.purpose_effects || {})[p] || words(p)).join('; ')}`),
        r.confirmed ? confirmedBadge(true) : el('button', { type: 'button', class: 'button', onclick: () => role('confirm', { role_id: r.id }) }, 'Confirm role'),
        el('button', { type: 'button', class: 'button', onclick: () => role('remove', { role_id: r.id }) }, 'Remove role')));
    const label = el('input', { type: 'text', maxlength: '80', 'aria-label': 'Role label' });
    const code = el('select', { 'aria-label': 'Role' },
      el('option', { value: '' }, 'your own role'),
      (t.role_suggestions || []).map((r) => el('option', { value: r.role_code }, r.label)));
    const direction = el('select', { 'aria-label': 'Direction' },
      ['mutual', 'toward_owner', 'from_owner'].map((d) => el('option', { value: d }, words(d))));
    const purposes = (t.purpose_suggestions || []).map((p) =>
      el('label', { class: 'check' }, el('input', { type: 'checkbox', value: p }), ` ${(t.purpose_effects || {})[p] || words(p)}`));
    code.addEventListener('change', () => {
      const lib = (t.role_suggestions || []).find((r) => r.role_code === code.value);
      if (!lib) return;
      if (!label.value.trim()) label.value = lib.label;
      for (const box of panel.querySelectorAll('.role-purposes input')) box.checked = lib.purposes.includes(box.value);
    });
    const addForm = el('form', {
      class: 'actions role-add',
      onsubmit: (event) => {
        event.preventDefault();
        role('add', {
          label: label.value,
          role_code: code.value || null,
          direction: direction.value,
          purposes: [...panel.querySelectorAll('.role-purposes input:checked')].map((b) => b.value),
        });
      },
    }, label, code, direction, el('div', { class: 'role-purposes' }, purposes),
    el('button', { type: 'submit', class: 'button' }, 'Add role'));
    const ev = t.evidence || { messages: [] };
    return [
      el('p', {}, `${t.contact.display_name} · ${t.contact.source} · ${words(inf.relationship_kind)} · ${percent(inf.confidence)}`),
      inf.summary ? el('p', { class: 'item-meta' }, inf.summary) : null,
      el('ul', { class: 'plain transformation' }, (t.transformation || []).map((line) => el('li', {}, line))),
      verdicts,
      el('h4', {}, 'Roles'),
      roles.length ? el('ul', { class: 'plain roles' }, roles) : empty('No role is held for this person.'),
      addForm,
      el('h4', {}, `Messages (${ev.shown} of ${ev.total})`),
      el('ul', { class: 'plain excerpts' }, ev.messages.map((m) =>
        el('li', { 'data-message': m.id }, el('span', { class: 'item-meta' }, `${m.speaker} · ${m.when}: `), m.body))),
      status,
    ];
  });
}

function relationshipsSection(model, reload) {
  const domain = (model.domains || []).find((d) => d.id === 'relationships');
  const items = domain ? domain.items : [];
  const body = items.length
    ? el('ul', { class: 'list', 'aria-label': 'Relationships' }, items.map((it) => {
        const edgeId = Number(String(it.id).split(':')[1]);
        const panel = el('div', { class: 'relationship-trail' });
        const open = el('button', { type: 'button', class: 'button', 'aria-expanded': 'false',
          'aria-label': `Show the evidence for ${it.title}` }, 'Evidence');
        open.addEventListener('click', () => {
          const shown = open.getAttribute('aria-expanded') === 'true';
          open.setAttribute('aria-expanded', shown ? 'false' : 'true');
          if (shown) panel.replaceChildren();
          else relationshipTrail(panel, edgeId, reload);
        });
        return el('li', { 'data-relationship': edgeId },
          el('strong', {}, it.title), ' ', el('span', { class: 'item-meta' }, it.summary), ' ',
          confirmedBadge(it.confirmed), open, panel);
      }))
    : empty('No relationship is held yet.');
  return el('section', { 'aria-labelledby': 'relationships-title' },
    el('h2', { id: 'relationships-title' }, 'Relationships'), body);
}

// ---- names review ----

const ROLE_QUESTIONS = {
  person: 'Who are they to you?',
  place: 'What is this place to you?',
  org: 'What is this organisation to you?',
  other: 'What is this to you?',
};
const ROLE_EXAMPLES = {
  person: 'for example: my sister, dentist',
  place: 'for example: home town, office',
  org: 'for example: my employer, bank',
  other: 'for example: project, pet',
};

function nameItem(entry, reload, said) {
  const roleId = `role-${entry.id}`;
  const role = el('input', {
    type: 'text',
    id: roleId,
    maxlength: '80',
    placeholder: ROLE_EXAMPLES[entry.kind] || ROLE_EXAMPLES.other,
  });
  const row = el(
    'li',
    { 'data-name': entry.id },
    el(
      'div',
      { class: 'item-head' },
      el('span', { class: 'item-title' }, entry.name),
      el('span', { class: 'badge' }, entry.kind),
      el('span', { class: 'item-meta' }, entry.seen === 1 ? 'seen once' : `seen ${entry.seen} times`),
    ),
    entry.context ? el('p', { class: 'item-body context' }, `“${entry.context}”`) : null,
    el(
      'div',
      { class: 'actions' },
      el('label', { for: roleId }, ROLE_QUESTIONS[entry.kind] || ROLE_QUESTIONS.other),
      role,
    ),
    el(
      'div',
      { class: 'actions' },
      decisionButton(
        'I know them',
        async () => {
          await api('/api/mind/names', { body: { id: entry.id, know: true, role: role.value.trim() } });
          said(`Kavio keeps ${entry.name} private from now on.`);
        },
        reload,
      ),
      decisionButton(
        'I don\u2019t know them',
        async () => {
          await api('/api/mind/names', { body: { id: entry.id, know: false } });
          said(`Kavio will not ask about ${entry.name} again.`);
        },
        reload,
      ),
    ),
    el('div', { class: 'row-status' }),
  );
  return row;
}

function namesSection() {
  const body = el('div');
  const flash = el('p', { class: 'flash', role: 'status' });
  const said = (text) => flash.replaceChildren(text);
  const reload = () =>
    fill(
      body,
      () => api('/api/mind/names'),
      (data) => {
        if (!data.names.length) return empty('No unknown names are waiting.');
        const more = data.remaining > data.names.length ? el('p', { class: 'item-meta' }, `${data.remaining} names wait in all; the next ones follow.`) : null;
        return [more, el('ul', { class: 'list', 'aria-label': 'Unknown names' }, data.names.map((n) => nameItem(n, reload, said)))];
      },
    );
  reload();
  return el(
    'section',
    { id: 'names', 'aria-labelledby': 'names-title' },
    el('h2', { id: 'names-title' }, 'Names to review'),
    el(
      'p',
      { class: 'lede' },
      'Kavio met these names and does not know them yet. Names you know are kept private: they never leave this computer.',
    ),
    flash,
    body,
  );
}

// ---- taught preferences ----

// The preferences the owner taught: each is context for later decisions and
// never a permission to act. The first eight are carried into every prompt.
// ---- tidy suggestions ----

const TIDY_WHAT = {
  merge: (p) => `“${p.drop?.label ?? '?'}” is the same as “${p.keep?.label ?? '?'}”`,
  stale: (p) => `“${p.node?.label ?? '?'}” has lost everything it was based on`,
};

// The overnight tidy's proposals: nothing changes until the owner accepts,
// and an accepted one is applied by the next tidy.
function tidySection() {
  const body = el('div', {}, loading());
  const reload = () =>
    fill(
      body,
      () => api('/api/graph/tidy'),
      (data) => {
        if (!data.proposals.length) return empty('No tidy suggestions are waiting.');
        return el(
          'ul',
          { class: 'list', 'aria-label': 'Tidy suggestions' },
          data.proposals.map((p) =>
            el(
              'li',
              { 'data-tidy': String(p.id), 'data-kind': p.kind },
              el('span', { class: 'item-title' }, (TIDY_WHAT[p.kind] || (() => p.reason))(p)),
              el('span', { class: 'item-meta' }, ` · ${p.reason} · ${percent(p.confidence)}`),
              el(
                'div',
                { class: 'actions' },
                decisionButton('Accept', () => api('/api/graph/tidy/decide', { body: { id: p.id, decision: 'accept' } }), reload),
                decisionButton('Reject', () => api('/api/graph/tidy/decide', { body: { id: p.id, decision: 'reject' } }), reload),
              ),
              el('div', { class: 'row-status' }),
            ),
          ),
        );
      },
    );
  reload();
  return el(
    'section',
    { id: 'tidy', 'aria-labelledby': 'tidy-title' },
    el('h2', { id: 'tidy-title' }, 'Tidy suggestions'),
    el('p', { class: 'lede' }, 'Entries Kavio thinks are duplicates or no longer based on anything. Accepted ones are tidied overnight.'),
    body,
  );
}

// The named graph reads that ran lately: which query, for which part of
// Kavio, from which entries, how many facts and when. Labels come from the
// view's node briefs and are inserted as text.
function lookupsSection(id = 'graph-reads') {
  const body = el('div', {}, loading());
  fill(
    body,
    () => api('/api/graph/lookups?limit=20&include_graph=1'),
    (data) => {
      if (!data.lookups.length) return empty('No graph reads yet.');
      const labels = new Map((data.graph?.nodes || []).map((n) => [n.id, n.label]));
      return el(
        'ul',
        { class: 'list', 'aria-label': 'Recent graph reads' },
        data.lookups.map((row) => {
          // A state's node is labelled with its key: the owner reads its words.
          const named = (id) => {
            const label = labels.get(id);
            if (label === undefined) return 'an entry';
            return hasLabel('state', label) ? ownerLabel('state', label) : recordLabel(label);
          };
          const anchors = row.anchor_ids.map(named).join(', ');
          const facts = row.result_count === 1 ? '1 fact' : `${row.result_count} facts`;
          return el(
            'li',
            { 'data-lookup': String(row.id) },
            el('span', { class: 'item-title lookup-query', 'data-query': row.query_id }, ownerLabel('fact', row.query_id)),
            el('span', { class: 'item-meta lookup-consumer' }, ` · for ${ownerLabel('part', row.consumer)}`),
            el('span', { class: 'item-meta lookup-anchors' }, anchors ? ` · from ${anchors}` : ' · no entries'),
            el('span', { class: 'item-meta lookup-count' }, ` · ${facts}`),
            el('span', { class: 'item-meta' }, ' · '),
            timeElement(row.at, 'datetime', { class: 'item-meta lookup-at' }),
          );
        }),
      );
    },
  );
  return el(
    'section',
    { id, 'aria-labelledby': `${id}-title` },
    el('h2', { id: `${id}-title` }, 'Recent graph reads'),
    el('p', { class: 'lede' }, 'Each time a part of Kavio looked something up in what it knows, it left a note here.'),
    body,
  );
}

// ---- the map ----

// The most nodes the map draws at once; a bigger graph draws its first ones
// and says so.
const MAP_NODE_CAP = 500;

const MAP_MODES = [
  ['overview', 'Everything'],
  ['counts', 'Counts'],
  ['type', 'By kind'],
  ['around', 'Around a node'],
  ['depth', 'Depth dive'],
];

const isList = (v) => Array.isArray(v);

// The explorer drawn: the five views of the graph map, pan and zoom, a node
// opened with its correct, confirm and reject controls, search hits marked
// and centred, and the lookup log.
function mapView(onChange) {
  const canvas = el('div', { class: 'ge-canvas' });
  const note = el('p', { class: 'item-meta ge-note', 'aria-live': 'polite' });
  const panel = el('div', { class: 'node-panel ge-panel', 'aria-live': 'polite' });
  const problem = el('div', { class: 'ge-problem' });
  const types = el('div', { class: 'ge-types actions' });
  const modeBar = el('div', { class: 'ge-modes', role: 'toolbar', 'aria-label': 'Map views' });
  const state = { mode: 'overview', type: '', focus: null, drawing: null, nodes: [] };
  const explorer = {
    around: (id) => show('around', { focus: id }),
    dive: (id) => show('depth', { focus: id }),
    changed: () => {
      show(state.mode, state);
      onChange();
    },
  };
  const open = (id) => {
    state.focus = id;
    nodePanel(panel, id, explorer);
  };

  function draw(nodes, edges, positions, options = {}) {
    if (state.drawing) state.drawing.dispose();
    state.nodes = nodes;
    state.drawing = drawGraph(canvas, { nodes, edges, positions, onOpen: open, ...options });
  }

  async function show(mode, { type = state.type, focus = state.focus } = {}) {
    state.mode = mode;
    state.type = type;
    for (const b of modeBar.children) b.setAttribute('aria-pressed', b.dataset.mode === mode ? 'true' : 'false');
    problem.replaceChildren();
    note.textContent = '';
    types.replaceChildren();
    if (state.drawing) state.drawing.dispose();
    state.drawing = null;
    canvas.replaceChildren(loading());
    const path = {
      overview: () => '/api/graph/map?scope=all',
      counts: () => '/api/graph/map',
      type: () => `/api/graph/map?type=${encodeURIComponent(type)}&limit=${MAP_NODE_CAP}`,
      around: () => `/api/graph/map?focus=${encodeURIComponent(focus)}&limit=30`,
      depth: () => `/api/graph/map?depth=3${focus ? `&focus=${encodeURIComponent(focus)}` : ''}`,
    }[mode];
    if ((mode === 'around' && !focus) || (mode === 'type' && !type)) {
      canvas.replaceChildren(empty(mode === 'around' ? 'Open a node first, then draw what is around it.' : 'Choose a kind under Counts first.'));
      return;
    }
    let data;
    try {
      data = await api(path());
      render(mode, data);
    } catch (err) {
      canvas.replaceChildren(notice(err, () => show(mode, { type, focus })));
    }
  }

  function render(mode, data) {
    if (!data || typeof data !== 'object') throw new Error('unexpected map reply');
    if (mode === 'counts') {
      if (!isList(data.groups)) throw new Error('unexpected map reply');
      if (!data.groups.length) {
        canvas.replaceChildren(empty('The knowledge graph is empty.'));
        return;
      }
      note.textContent = `${data.total_nodes} facts and people, ${data.total_edges} connections.`;
      // One bubble per kind; opening one draws that kind.
      const nodes = data.groups.map((g) => ({ id: g.type, type: g.type, label: `${g.type} (${g.count})`, degree: g.count }));
      draw(nodes, [], forceLayout(nodes, [], { size: 400, iterations: 60 }), { attr: 'data-map-type', onOpen: (type) => show('type', { type }) });
      types.replaceChildren(...data.groups.map((g) =>
        el('button', { type: 'button', class: 'button', 'data-map-type': g.type, onclick: () => show('type', { type: g.type }) }, `${g.type} (${g.count})`)));
      return;
    }
    if (!isList(data.nodes)) throw new Error('unexpected map reply');
    const edges = isList(data.edges) ? data.edges : [];
    if (!data.nodes.length) {
      canvas.replaceChildren(empty('The knowledge graph is empty.'));
      return;
    }
    let nodes = data.nodes;
    if (nodes.length > MAP_NODE_CAP) {
      nodes = nodes.slice(0, MAP_NODE_CAP);
      note.textContent = `Drawing the first ${MAP_NODE_CAP} of ${data.nodes.length} nodes; search or open one to see the rest around it.`;
    } else if (mode === 'overview') {
      note.textContent = `${data.total_nodes} facts and people, ${data.total_edges} connections.`;
    } else if (mode === 'type') {
      note.textContent = `${data.type}: ${data.count}${data.count > nodes.length ? `, the ${nodes.length} most recent drawn` : ''}.`;
    } else if (mode === 'around') {
      note.textContent = `${data.shown} of ${data.degree} connections drawn.`;
    } else if (mode === 'depth') {
      const caps = isList(data.caps) ? data.caps.slice(1, (Number.isInteger(data.depth) ? data.depth : 0) + 1).join(', ') : '';
      note.textContent = `Layers of true distance; at most ${caps} nodes a layer.`;
    }
    const drawn = new Set(nodes.map((n) => n.id));
    const kept = edges.filter((e) => drawn.has(e.src) && drawn.has(e.dst));
    const positions = mode === 'depth' && isList(data.layers)
      ? ringLayout(data.layers)
      : forceLayout(nodes, kept, { fixed: mode === 'around' && data.focus ? new Map([[data.focus, { x: 0, y: 0 }]]) : null });
    draw(nodes, kept, positions);
  }

  for (const [mode, label] of MAP_MODES)
    modeBar.append(el('button', { type: 'button', class: 'button', 'data-mode': mode, 'aria-pressed': 'false', onclick: () => show(mode) }, label));

  // Search: hits on the map are marked and centred; the others are listed.
  const query = el('input', { type: 'search', id: 'map-search', maxlength: '200' });
  const hits = el('ul', { class: 'list ge-hits', 'aria-label': 'Search hits' });
  const search = el('form', {
    class: 'actions ge-search',
    role: 'search',
    onsubmit: async (event) => {
      event.preventDefault();
      const q = query.value.trim();
      hits.replaceChildren();
      if (!q) return;
      try {
        const found = await api(`/api/graph/search?q=${encodeURIComponent(q)}`);
        const list = found && isList(found.nodes) ? found.nodes : [];
        const marked = state.drawing ? state.drawing.highlight(list.map((n) => n.id)) : [];
        if (!list.length) hits.append(el('li', {}, 'Nothing matches.'));
        for (const n of list)
          hits.append(el('li', { 'data-hit': String(n.id) },
            el('button', { type: 'button', class: 'button', onclick: () => open(n.id) }, n.label),
            el('span', { class: 'item-meta' }, ` · ${n.type}${marked.includes(n.id) ? ' · on the map' : ''}`)));
      } catch (err) {
        hits.append(el('li', {}, notice(err)));
      }
    },
  },
  el('label', { for: 'map-search' }, 'Find on the map'), query, el('button', { type: 'submit', class: 'button' }, 'Find'));

  show('overview');
  const section = el('section', { id: 'graph-explorer', class: 'ge', 'aria-labelledby': 'graph-explorer-title' },
    el('h2', { id: 'graph-explorer-title' }, 'Map'),
    el('p', { class: 'lede' }, 'Drag or use the arrow keys on the map to pan, the wheel or + and − to zoom. Tab reaches each node; Enter opens it.'),
    modeBar, search, hits, note, types, problem,
    el('div', { class: 'ge-layout' }, canvas, panel),
    lookupsSection('map-reads'));
  return { section, dispose: () => state.drawing && state.drawing.dispose() };
}

export const styles = ['/surfaces/preference-view.css'];
export const scripts = ['/vendor/panzoom/panzoom.min.js'];
export function mount(root, params) {
  const mindBody = el('div', {}, loading());
  const load = () =>
    fill(
      mindBody,
      () => api('/api/mind'),
      (mind) => [goalsSection(mind.model, load), relationshipsSection(mind.model, () => {}), beliefsSection(mind.beliefs, load), graphSection(mind.graph)],
    );
  const overview = el('div', { class: 'mind-overview' });
  const views = el('div', { class: 'mind-views', role: 'tablist', 'aria-label': 'Mind views' });
  let map = null;
  const choose = (name) => {
    for (const b of views.children) b.setAttribute('aria-selected', b.dataset.view === name ? 'true' : 'false');
    overview.hidden = name === 'map';
    if (name === 'map' && !map) {
      map = mapView(() => load());
      root.append(map.section);
    }
    if (map) map.section.hidden = name !== 'map';
  };
  for (const [name, label] of [['overview', 'Overview'], ['map', 'Map']])
    views.append(el('button', { type: 'button', role: 'tab', class: 'button mind-view', 'data-view': name, onclick: () => choose(name) }, label));
  root.append(
    el('h1', {}, 'Mind'),
    el('p', { class: 'lede' }, 'What Kavio holds about you and the people around you. Correct anything that is wrong.'),
    el('p', { class: 'mind-links' }, el('a', { href: '/?surface=insights' }, 'What Kavio noticed about your days')),
    views,
    overview,
  );
  const explore = explorerSections(() => load());
  overview.append(
    mindBody,
    interviewPanel(),
    ...explore,
    preferencesSection({ correctButton, decisionButton, inspect: explore.inspect }),
    namesSection(),
    tidySection(),
    lookupsSection(),
  );
  choose(params && params.get('view') === 'map' ? 'map' : 'overview');
  load();
  if (location.hash === '#names') queueMicrotask(() => document.getElementById('names')?.scrollIntoView());
  // Pan and zoom listen on the page while the map is shown; they go with it.
  return () => map && map.dispose();
}
