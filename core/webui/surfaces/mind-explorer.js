// The mind surface's explorer: search what Kavio knows, inspect one node
// and correct, confirm or reject it or its connections; the graph map as
// lists (counts, one type, a node's neighbourhood, the depth dive); and the
// owner's own text folders with a note and one admitted file shown
// read-only. Every label arrives as text and is inserted as text.
import { add, api, el, empty, fill, loading, notice } from '/kit/api.js';

function percent(confidence) {
  return typeof confidence === 'number' ? `${Math.round(confidence * 100)}% sure` : '';
}

function briefLine(node, onInspect) {
  return el(
    'li',
    { 'data-brief': String(node.id) },
    el('span', { class: 'item-title brief-label' }, node.label),
    el('span', { class: 'item-meta' }, ` · ${node.type}${node.confirmed ? ' · confirmed by you' : ''}`),
    onInspect
      ? el('button', { type: 'button', class: 'button', 'aria-label': `Inspect ${node.label}`, onclick: () => onInspect(node.id) }, 'Inspect')
      : null,
  );
}

// A button that posts one decision, then runs after().
function decide(text, request, after, status, extra = {}) {
  const button = el('button', { type: 'button', class: 'button', ...extra }, text);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await request();
      await after();
    } catch (err) {
      button.disabled = false;
      status.replaceChildren(notice(err));
    }
  });
  return button;
}

// ---- one node ----

export function nodePanel(panel, id, explorer) {
  const reload = () => nodePanel(panel, id, explorer);
  return fill(
    panel,
    () => api(`/api/graph/node?id=${encodeURIComponent(id)}`),
    (node) => {
      const status = el('div', { class: 'row-status', role: 'status' });
      const actions = el('div', { class: 'actions' });
      const active = node.status === 'active';
      const fieldId = `node-fix-${node.id}`;
      const field = el('input', { type: 'text', id: fieldId, value: node.editable_value, maxlength: '500' });
      const form = el(
        'form',
        {
          class: 'actions correction node-correction',
          onsubmit: async (event) => {
            event.preventDefault();
            const value = field.value.trim();
            if (!value) {
              status.replaceChildren('Write the correct text first.');
              return;
            }
            try {
              await api('/api/graph/correct', { body: { kind: 'node', id: node.id, value } });
              status.replaceChildren('Updated in the graph.');
              await reload();
              explorer.changed();
            } catch (err) {
              status.replaceChildren(notice(err));
            }
          },
        },
        el('label', { for: fieldId }, 'In your words'),
        field,
        el('button', { type: 'submit', class: 'button primary' }, 'Correct'),
      );
      add(
        actions,
        node.user_confirmed || !active
          ? null
          : decide('Confirm', () => api('/api/graph/confirm', { body: { kind: 'node', id: node.id } }), reload, status),
        node.can_reject && active
          ? decide('Reject', () => api('/api/graph/reject', { body: { kind: 'node', id: node.id } }), async () => {
              await reload();
              explorer.changed();
            }, status, { 'aria-label': `Reject ${node.label}` })
          : null,
        el('button', { type: 'button', class: 'button', onclick: () => explorer.around(node.id) }, 'Around this'),
        el('button', { type: 'button', class: 'button', onclick: () => explorer.dive(node.id) }, 'Depth'),
      );
      const edges = node.edges.length
        ? el(
            'ul',
            { class: 'list', 'aria-label': 'Connections' },
            node.edges.map((edge) => {
              const edgeStatus = el('span', { class: 'row-status' });
              return el(
                'li',
                { 'data-edge': String(edge.id) },
                el('span', { class: 'item-title' }, edge.direction === 'out' ? `${edge.type} → ${edge.other_label}` : `${edge.other_label} → ${edge.type}`),
                el('span', { class: 'item-meta' }, ` · ${percent(edge.confidence)}${edge.user_confirmed ? ' · confirmed by you' : ''}`),
                edge.user_confirmed
                  ? null
                  : decide('Confirm', () => api('/api/graph/confirm', { body: { kind: 'edge', id: edge.id } }), reload, edgeStatus, {
                      'aria-label': `Confirm the connection to ${edge.other_label}`,
                    }),
                decide('Reject', () => api('/api/graph/reject', { body: { kind: 'edge', id: edge.id } }), reload, edgeStatus, {
                  'aria-label': `Reject the connection to ${edge.other_label}`,
                }),
                edgeStatus,
              );
            }),
          )
        : empty('No connections.');
      // Same-person suggestions for a contact: only the owner's tap decides.
      const suggestions = (node.identity_suggestions || []).length
        ? el(
            'ul',
            { class: 'list identity-suggestions', 'aria-label': 'Same person?' },
            node.identity_suggestions.map((s) => {
              const slot = el('span', { class: 'row-status' });
              const after = async () => {
                await reload();
                explorer.changed();
              };
              return el(
                'li',
                { 'data-identity': String(s.id) },
                el('span', { class: 'item-title' }, s.shared_name),
                el('span', { class: 'item-meta' }, ` · also ${s.other.handle} on ${s.other.source} · ${percent(s.confidence)}`),
                decide('Same person', () => api('/api/mind/identity/confirm', { body: { id: s.id } }), after, slot, {
                  'aria-label': `Same person as ${s.other.handle}`,
                }),
                decide('Not the same person', () => api('/api/mind/identity/reject', { body: { id: s.id } }), after, slot, {
                  'aria-label': `Not the same person as ${s.other.handle}`,
                }),
                slot,
              );
            }),
          )
        : null;
      return el(
        'article',
        { class: 'card node-view', 'data-node-view': String(node.id), 'data-status': node.status },
        el('h3', {}, node.label),
        el(
          'p',
          { class: 'item-meta' },
          [node.type, node.status, percent(node.confidence), node.user_confirmed ? 'confirmed by you' : ''].filter(Boolean).join(' · '),
        ),
        active ? form : null,
        actions,
        status,
        suggestions ? el('h4', {}, 'Same person?') : null,
        suggestions,
        el('h4', {}, `Connections (${node.edge_total})`),
        edges,
      );
    },
  );
}

// ---- search ----

function searchSection(explorer) {
  const results = el('div');
  const input = el('input', { type: 'search', id: 'graph-search', maxlength: '120', autocomplete: 'off' });
  const form = el(
    'form',
    {
      class: 'actions',
      role: 'search',
      onsubmit: (event) => {
        event.preventDefault();
        const q = input.value.trim();
        if (!q) {
          results.replaceChildren(empty('Type a name or a few words.'));
          return;
        }
        fill(
          results,
          () => api(`/api/graph/search?q=${encodeURIComponent(q)}`),
          (data) =>
            data.nodes.length
              ? el('ul', { class: 'list', 'aria-label': 'Search results' }, data.nodes.map((n) => briefLine(n, explorer.inspect)))
              : empty('Nothing Kavio holds matches that.'),
        );
      },
    },
    el('label', { for: 'graph-search' }, 'Search what Kavio knows'),
    input,
    el('button', { type: 'submit', class: 'button primary' }, 'Search'),
  );
  return el(
    'section',
    { id: 'explore', 'aria-labelledby': 'explore-title' },
    el('h2', { id: 'explore-title' }, 'Explore'),
    form,
    results,
    explorer.panel,
  );
}

// ---- the map as lists ----

function mapSection(explorer) {
  const body = el('div', {}, loading());
  const counts = () =>
    fill(
      body,
      () => api('/api/graph/map'),
      (data) =>
        data.groups.length
          ? [
              el('p', { class: 'item-meta map-totals' }, `${data.total_nodes} facts and people, ${data.total_edges} connections.`),
              el(
                'ul',
                { class: 'plain', 'aria-label': 'Kinds' },
                data.groups.map((g) =>
                  el(
                    'li',
                    { 'data-map-type': g.type },
                    el('button', { type: 'button', class: 'button', onclick: () => byType(g.type) }, `${g.type} (${g.count})`),
                  ),
                ),
              ),
            ]
          : empty('The knowledge graph is empty.'),
    );
  const back = () => el('button', { type: 'button', class: 'button', onclick: counts }, 'All kinds');
  const byType = (type) =>
    fill(
      body,
      () => api(`/api/graph/map?type=${encodeURIComponent(type)}&limit=50`),
      (data) => [
        back(),
        el('h3', {}, `${data.type} (${data.count})`),
        el('ul', { class: 'list', 'aria-label': `Kind ${data.type}` }, data.nodes.map((n) => briefLine(n, explorer.inspect))),
      ],
    );
  const around = (id) =>
    fill(
      body,
      () => api(`/api/graph/map?focus=${encodeURIComponent(id)}&limit=30`),
      (data) => {
        const labels = new Map(data.nodes.map((n) => [n.id, n.label]));
        return [
          back(),
          el('h3', { class: 'map-around' }, `Around ${labels.get(data.focus)}: ${data.shown} of ${data.degree} connections`),
          el(
            'ul',
            { class: 'list', 'aria-label': 'Neighbourhood' },
            data.edges.map((e) => el('li', { 'data-map-edge': String(e.id) }, `${labels.get(e.src)} → ${e.type} → ${labels.get(e.dst)}`)),
          ),
        ];
      },
    );
  const dive = (id) =>
    fill(
      body,
      () => api(`/api/graph/map?depth=3${id ? `&focus=${encodeURIComponent(id)}` : ''}`),
      (data) => {
        if (!data.focus) return [back(), empty('The knowledge graph is empty.')];
        const byId = new Map(data.nodes.map((n) => [n.id, n]));
        return [
          back(),
          el(
            'ol',
            { class: 'list map-layers', start: '0', 'aria-label': 'Layers' },
            data.layers.map((layer, i) =>
              el(
                'li',
                { 'data-layer': String(i) },
                el('span', { class: 'item-meta' }, i === 0 ? 'Start: ' : `${i} step${i === 1 ? '' : 's'} away: `),
                layer.map((nid) => byId.get(nid)?.label).join(', ') || 'none drawn',
              ),
            ),
          ),
        ];
      },
    );
  explorer.around = around;
  explorer.dive = dive;
  explorer.changed = () => {
    counts();
    explorer.onChange();
  };
  counts();
  return el(
    'section',
    { id: 'graph-map', 'aria-labelledby': 'graph-map-title' },
    el('h2', { id: 'graph-map-title' }, 'The graph map'),
    el('div', { class: 'actions' }, el('button', { type: 'button', class: 'button', onclick: () => dive(null) }, 'Depth from you')),
    body,
  );
}

// ---- the owner's text folders ----

function intakeSection() {
  const status = el('div', { class: 'row-status', role: 'status' });
  const folders = el('div', {}, loading());
  const viewer = el('div', { class: 'corpus-view' });
  const open = (path) =>
    fill(
      viewer,
      () => api(`/api/corpus/file?ref=${encodeURIComponent(`corpus:${path}`)}`),
      (file) =>
        el(
          'article',
          { class: 'card', 'data-corpus-file': file.filename },
          el('h3', {}, file.filename),
          el('p', { class: 'item-meta' }, `${file.size} bytes · changed ${file.modified}`),
          // Shown as text, never as markup, and not editable.
          el('pre', { class: 'corpus-text', tabindex: '0' }, file.text),
        ),
    );
  const load = () =>
    fill(
      folders,
      () => api('/api/intake/files'),
      (data) => [
        el('p', { class: 'item-meta' }, `Notes you write here are kept in ${data.managed_notes_path || 'the profile'}. Files up to ${data.max_file_kb} KB (${data.supported_extensions.join(', ')}).`),
        data.roots.length
          ? el(
              'ul',
              { class: 'list', 'aria-label': 'Folders' },
              data.roots.map((r) =>
                el(
                  'li',
                  { 'data-root': r.path },
                  el('span', { class: 'item-title' }, r.path),
                  r.exists ? null : el('span', { class: 'badge' }, 'missing'),
                  decide('Remove', () => api('/api/intake/files', { body: { operation: 'remove_root', path: r.path } }), load, status, {
                    'aria-label': `Remove the folder ${r.path}`,
                  }),
                ),
              ),
            )
          : empty('No folders chosen yet.'),
      ],
    );
  const folderField = el('input', { type: 'text', id: 'intake-folder', placeholder: '/home/you/Notes' });
  const addFolder = el(
    'form',
    {
      class: 'actions',
      onsubmit: async (event) => {
        event.preventDefault();
        try {
          await api('/api/intake/files', { body: { operation: 'add_root', path: folderField.value.trim() } });
          folderField.value = '';
          status.replaceChildren('Folder added.');
          await load();
        } catch (err) {
          status.replaceChildren(notice(err));
        }
      },
    },
    el('label', { for: 'intake-folder' }, 'Add a folder of text or Markdown files'),
    folderField,
    el('button', { type: 'submit', class: 'button' }, 'Add folder'),
  );
  const noteField = el('textarea', { id: 'intake-note', rows: '3', maxlength: '65536' });
  const noteForm = el(
    'form',
    {
      class: 'actions note-form',
      onsubmit: async (event) => {
        event.preventDefault();
        try {
          const saved = await api('/api/intake/note', { body: { text: noteField.value } });
          noteField.value = '';
          status.replaceChildren('Note saved; Kavio reads it next time it reads your files. ', el('button', { type: 'button', class: 'button', onclick: () => open(saved.path) }, 'Open the note'));
        } catch (err) {
          status.replaceChildren(notice(err));
        }
      },
    },
    el('label', { for: 'intake-note' }, 'Write a note for Kavio'),
    noteField,
    el('button', { type: 'submit', class: 'button primary' }, 'Save note'),
  );
  // One bounded reading pass now, and what it found.
  const report = el('div', { class: 'scan-report', 'aria-live': 'polite' });
  const readNow = el(
    'form',
    {
      class: 'actions scan-form',
      onsubmit: async (event) => {
        event.preventDefault();
        report.replaceChildren(loading());
        try {
          const r = await api('/api/intake/files', { body: { operation: 'scan' } });
          report.replaceChildren(
            el(
              'p',
              { class: 'item-meta', 'data-processed': String(r.processed), 'data-visited': String(r.visited) },
              `Read ${r.processed} of ${r.visited} file(s) looked at: ${r.owner_promises} promise(s) of yours, ` +
                `${r.references} mention(s) of promises, ${r.other_facts} other fact(s)` +
                (r.failed ? `; ${r.failed} could not be read this time` : '') +
                (r.retired ? `; ${r.retired} gone file(s) withdrawn` : '') +
                '.',
            ),
          );
          await load();
        } catch (err) {
          report.replaceChildren(notice(err));
        }
      },
    },
    el('button', { type: 'submit', class: 'button' }, 'Read now'),
  );
  const fileField = el('input', { type: 'text', id: 'corpus-path', placeholder: '/home/you/Notes/plan.md' });
  const fileForm = el(
    'form',
    {
      class: 'actions',
      onsubmit: (event) => {
        event.preventDefault();
        const path = fileField.value.trim();
        if (path) open(path);
      },
    },
    el('label', { for: 'corpus-path' }, 'Open one of your files'),
    fileField,
    el('button', { type: 'submit', class: 'button' }, 'Open'),
  );
  load();
  return el(
    'section',
    { id: 'file-intake', 'aria-labelledby': 'file-intake-title' },
    el('h2', { id: 'file-intake-title' }, 'Your text files'),
    el('p', { class: 'lede' }, 'The folders Kavio may read. It opens nothing outside them.'),
    folders,
    addFolder,
    noteForm,
    readNow,
    report,
    fileForm,
    status,
    viewer,
  );
}

// onChange: what else on the page shows the graph, reloaded after a change.
export function explorerSections(onChange = () => {}) {
  const explorer = { panel: el('div', { class: 'node-panel' }), around: () => {}, dive: () => {}, changed: () => {}, onChange };
  explorer.inspect = (id) => nodePanel(explorer.panel, id, explorer);
  const sections = [searchSection(explorer), mapSection(explorer), intakeSection()];
  // Other parts of the page open a node in the same inspector.
  sections.inspect = (id) => {
    explorer.inspect(id);
    explorer.panel.scrollIntoView({ block: 'nearest' });
  };
  return sections;
}
