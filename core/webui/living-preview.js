// The private preview page: one snapshot of the living canvas, drawn as text.
// Every value the server sends is inserted as text, never as markup.

const $ = (id) => document.getElementById(id);

function item(text, cls) {
  const li = document.createElement('li');
  if (cls) li.className = cls;
  li.textContent = text;
  return li;
}

function fill(list, items) {
  list.replaceChildren(...items);
}

function draw(scene) {
  $('pv-source').textContent = `${scene.source || ''} · ${scene.captured_label || ''}`;
  const errors = Object.keys(scene.errors || {});
  $('pv-errors').hidden = errors.length === 0;
  $('pv-errors').textContent = errors.length ? `Some parts could not be read: ${errors.join(', ')}` : '';

  const matters = scene.matters || [];
  fill($('pv-matters'), matters.length
    ? matters.map((m) => item([m.display_title, m.line].filter(Boolean).join(' — ')))
    : [item('Nothing to act on right now.', 'pv-muted')]);

  const cal = scene.calendar || {};
  const glimpse = cal.next_glimpse;
  $('pv-glimpse').textContent = glimpse ? `Next: ${glimpse.title || ''} · ${glimpse.day_label || ''}` : '';
  fill($('pv-week'), (cal.days || []).map((d) => {
    const li = document.createElement('li');
    const head = document.createElement('span');
    head.className = 'pv-day';
    head.textContent = d.label || d.date || '';
    li.append(head);
    for (const e of d.events || []) {
      const line = document.createElement('div');
      line.textContent = e.title || '';
      li.append(line);
    }
    return li;
  }));

  const graph = scene.graph || {};
  $('pv-graph-count').textContent =
    `${(graph.nodes || []).length} of ${graph.total_nodes ?? 0} things, ${graph.total_edges ?? 0} links`;
  fill($('pv-graph'), (graph.nodes || []).map((n) => item(`${n.label} (${n.type})`)));
}

async function load() {
  const r = await fetch('/api/preview', { credentials: 'same-origin' });
  if (r.ok) draw(await r.json());
}

async function refresh() {
  const r = await fetch('/api/preview/refresh', { method: 'POST', credentials: 'same-origin', body: '{}',
    headers: { 'Content-Type': 'application/json' } });
  if (r.ok) draw(await r.json());
}

$('pv-refresh').addEventListener('click', () => { refresh(); });
load();
