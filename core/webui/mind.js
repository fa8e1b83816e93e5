// The mind surface: the goals and beliefs Kavio holds about the owner, each
// open to correction, the unknown names waiting for a verdict, and the
// overview of the knowledge graph.
import { add, api, el, empty, fill, loading, notice } from '/living-state.js';
import { explorerSections } from '/living-tool-mind.js';
import { interviewPanel } from '/interview.js';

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
  const actions = el('div', { class: 'actions' });
  add(
    actions,
    correctButton(actions, reload, {
      label: belief.label,
      value: belief.value,
      onSave: (value) => api('/api/mind/correct', { body: { key: belief.key, value } }),
    }),
    belief.confirmed ? null : decisionButton('Confirm', () => api('/api/mind/confirm', { body: { key: belief.key } }), reload),
  );
  add(
    row,
    el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, belief.label), confirmedBadge(belief.confirmed)),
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

function graphSection(graph, readingBuilt) {
  const groups = graph && graph.groups ? Object.entries(graph.groups) : [];
  const shown = groups.filter(([, group]) => group.total > 0);
  return el(
    'section',
    { 'aria-labelledby': 'graph-title' },
    el('h2', { id: 'graph-title' }, 'People, places and facts'),
    // Stored messages do not reach the graph in this build: say so, so that
    // a short list is not taken for all Kavio knows.
    readingBuilt ? null : el('p', { class: 'state state-empty graph-reading' }, 'Reading people and facts from messages is not in this build yet.'),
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
                  el('li', { 'data-node': node.id }, node.label, node.record_state ? el('span', { class: 'item-meta record-state' }, ` · ${node.record_state}`) : null),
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
function preferencesSection() {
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
    { id: 'preferences', 'aria-labelledby': 'preferences-title' },
    el('h2', { id: 'preferences-title' }, 'Preferences you taught'),
    el('p', { class: 'lede' }, 'One sentence each. Kavio follows them as context; they never let it act on its own.'),
    form,
    status,
    body,
  );
}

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
function lookupsSection() {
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
          const anchors = row.anchor_ids.map((id) => labels.get(id) ?? `#${id}`).join(', ');
          const facts = row.result_count === 1 ? '1 fact' : `${row.result_count} facts`;
          return el(
            'li',
            { 'data-lookup': String(row.id) },
            el('span', { class: 'item-title lookup-query' }, row.query_id),
            el('span', { class: 'item-meta lookup-consumer' }, ` · ${row.consumer}`),
            el('span', { class: 'item-meta lookup-anchors' }, anchors ? ` · from ${anchors}` : ' · no entries'),
            el('span', { class: 'item-meta lookup-count' }, ` · ${facts}`),
            el('time', { class: 'item-meta lookup-at', datetime: row.at }, ` · ${row.at}`),
          );
        }),
      );
    },
  );
  return el(
    'section',
    { id: 'graph-reads', 'aria-labelledby': 'graph-reads-title' },
    el('h2', { id: 'graph-reads-title' }, 'Recent graph reads'),
    el('p', { class: 'lede' }, 'Each time a part of Kavio looked something up in what it knows, it left a note here.'),
    body,
  );
}

export function mount(root) {
  const mindBody = el('div', {}, loading());
  const load = () =>
    fill(
      mindBody,
      () => api('/api/mind'),
      (mind) => [goalsSection(mind.model, load), relationshipsSection(mind.model, () => {}), beliefsSection(mind.beliefs, load), graphSection(mind.graph, mind.people_reading_built !== false)],
    );
  root.append(
    el('h1', {}, 'Mind'),
    el('p', { class: 'lede' }, 'What Kavio holds about you and the people around you. Correct anything that is wrong.'),
    mindBody,
    interviewPanel(),
    ...explorerSections(() => load()),
    preferencesSection(),
    namesSection(),
    tidySection(),
    lookupsSection(),
  );
  load();
  if (location.hash === '#names') queueMicrotask(() => document.getElementById('names')?.scrollIntoView());
}
