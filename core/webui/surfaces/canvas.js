// The living canvas: the scene of /api/living/scene as the page shows it
// (matters, the week with its next glimpse, the graph) and the permission
// and activity panels. The scene is one read-only snapshot the core built;
// nothing here re-derives it. Every text is inserted as text.
import { api, el, empty, notice } from '/kit/api.js';
import { drawGraph } from '/kit/graph-layout.js';
import { canvasLibrary } from '/canvas/library.js';

const hours = (h) => (Math.abs(h) < 48 ? `${Math.round(h)} h` : `${Math.round(h / 24)} days`);

// The scene as lists the page draws.
export function sceneModel(scene) {
  const matters = (scene.matters || []).map((m) => ({
    id: m.id,
    node: m.node_id,
    title: m.display_title || '',
    line: m.line || '',
    runway: typeof m.runway_hours === 'number' ? (m.runway_hours < 0 ? `${hours(-m.runway_hours)} overdue` : `${hours(m.runway_hours)} left`) : '',
    note: m.timing_note || '',
  }));
  const cal = scene.calendar || {};
  const week = (cal.days || []).map((d) => ({
    date: d.date || '',
    label: d.label || d.date || String(d.number ?? ''),
    events: (d.events || []).map((e) => ({ id: e.id, title: e.title || '', when: e.all_day ? 'all day' : e.when || '' })),
  }));
  const g = cal.next_glimpse;
  return {
    label: [scene.source, scene.captured_label].filter(Boolean).join(' · '),
    errors: Object.keys(scene.errors || {}),
    matters,
    total: Number.isInteger(scene.total_matters) ? scene.total_matters : null,
    more: scene.has_more === true,
    week,
    glimpse: g ? `${g.title || ''} · ${[g.day_label, g.when].filter(Boolean).join(' ')}` : '',
    graph: scene.graph || { nodes: [], edges: [] },
  };
}

function scenePanel(scene) {
  const m = sceneModel(scene);
  const matters = m.matters.length
    ? el('ul', { class: 'list canvas-matters' }, m.matters.map((x) =>
        el('li', { class: 'canvas-matter', 'data-matter': x.id }, el('span', { class: 'item-title' }, x.title),
          x.line ? el('span', {}, x.line) : null, x.runway ? el('span', { class: 'badge' }, x.runway) : null)))
    : empty('Nothing to act on right now.');
  const week = el('ol', { class: 'canvas-week' }, m.week.map((d) =>
    el('li', { class: 'canvas-day', 'data-date': d.date }, el('span', { class: 'canvas-day-label' }, d.label),
      d.events.map((e) => el('span', { class: 'canvas-event' }, [e.when, e.title].filter(Boolean).join(' '))))));
  const graph = m.graph;
  return [
    el('p', { class: 'item-meta canvas-source' }, m.label),
    m.errors.length ? el('p', { class: 'state state-error' }, `Some parts could not be read: ${m.errors.join(', ')}`) : null,
    el('h3', {}, 'Matters'),
    matters,
    el('h3', {}, 'The week'),
    m.glimpse ? el('p', { class: 'canvas-glimpse' }, `Next: ${m.glimpse}`) : null,
    week,
    el('h3', {}, 'What Kavio holds'),
    el('p', { class: 'item-meta' }, `${(graph.nodes || []).length} of ${graph.total_nodes ?? 0} records shown, ${graph.total_edges ?? 0} links in all`),
    drawGraph(graph, { seeds: m.matters.map((x) => x.node) }),
  ];
}

function permissionsPanel(p) {
  const yes = (v) => (v === true ? 'yes' : 'no');
  return el('dl', { class: 'canvas-permissions' },
    el('dt', {}, 'Calendar changes without asking'), el('dd', { 'data-field': 'calendar_without_asking' }, yes(p.calendar_without_asking)),
    el('dt', {}, 'Sources kept up to date without asking'), el('dd', { 'data-field': 'sources_without_asking' }, yes(p.sources_without_asking)));
}

// A call the owner stopped says so; any other keeps its own status.
function callState(c) {
  return c.stopped === 1 || c.stopped === true ? 'Stopped' : c.status;
}

function activityPanel(a) {
  const calls = a.calls || [];
  if (!calls.length) return empty('No background work recorded yet.');
  return el('ul', { class: 'list canvas-activity' }, calls.slice(0, 12).map((c) =>
    el('li', { 'data-call': c.id }, el('span', { class: 'item-title' }, c.goal || c.purpose || 'Model call'), el('span', { class: 'item-meta' }, [callState(c), c.started_at || c.created_at].filter(Boolean).join(' · ')))));
}

async function section(target, load, render) {
  try {
    target.replaceChildren(...[render(await load())].flat().filter(Boolean));
    target.dataset.ready = 'true';
  } catch (err) {
    target.replaceChildren(notice(err, () => section(target, load, render)));
  }
}

// The duties in force, paused or running, each as one line; changing them
// is the Duties surface's.
function dutiesPanel(d) {
  const assignments = d.assignments || [];
  const list = assignments.length
    ? el('ul', { class: 'list canvas-duties' }, assignments.map((a) => {
        const on = a.enabled === 1 || a.enabled === true;
        return el('li', { 'data-duty': String(a.id) }, el('span', { class: 'item-title' }, a.title || ''),
          el('span', { class: 'item-meta' }, on ? ` · ${a.cadence || ''}` : ' · paused'));
      }))
    : empty('No duties yet.');
  return [list, el('p', {}, el('a', { href: '/?surface=duties' }, 'Change duties'))];
}

export function canvasPanel() {
  const scene = el('div', { class: 'canvas-scene', 'aria-live': 'polite' });
  const perms = el('div', { class: 'canvas-panel' });
  const activity = el('div', { class: 'canvas-panel' });
  const duties = el('div', { class: 'canvas-panel' });
  section(duties, () => api('/api/living/duties'), dutiesPanel);
  section(scene, () => api('/api/living/scene'), scenePanel);
  section(perms, () => api('/api/living/permissions'), permissionsPanel);
  section(activity, () => api('/api/living/activity'), activityPanel);
  return el('section', { class: 'card canvas', 'aria-labelledby': 'canvas-title' },
    el('h2', { id: 'canvas-title' }, 'Your matters and week'), scene,
    el('h3', {}, 'Permissions'), perms,
    el('h3', {}, 'Duties'), duties,
    el('h3', {}, 'Background work'), activity);
}

// The canvas as a surface of its own (?surface=canvas).
export const title = 'Living canvas';

export function mount(root) {
  const library = canvasLibrary();
  root.append(el('div', { class: 'living-canvas' }, el('h1', {}, 'Living canvas'), canvasPanel(), library));
  return () => library.unmount();
}
