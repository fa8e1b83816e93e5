// The inside surface: the map of what Kavio is made of (GET
// /api/system-map), what it is doing right now (model calls as they run),
// what came in lately and what it did with one item (its journey, as the core
// rebuilt it from stored records), what it can do (the capability report the
// core derived, shown as stored, never re-derived here) and how much its
// knowledge graph holds.
import { api, el, empty, fill, notice } from '/kit/api.js';
import { attentionCount, itemPath, itemsPath, sourceLabel } from '/kit/inside-model.js';
import { drawJourney } from '/surfaces/inside-network.js';
import { ownerTime, timeElement, zoneReady } from '/kit/owner-time.js';

export const title = 'Inside';

const REFRESH_MS = 3000;

function requestRow(model, request) {
  const seconds = Number.isInteger(request.elapsed_seconds) ? `${request.elapsed_seconds} s` : '';
  return el(
    'li',
    { class: 'inside-call' },
    el('span', { class: 'item-title' }, request.activity || 'Model call'),
    el('span', { class: 'item-meta' }, `${model.model} · ${model.provider}`),
    el('span', { class: 'inside-elapsed' }, seconds),
  );
}

function activityView(activity) {
  if (activity.available === false) return empty('Kavio cannot see its model calls right now.');
  const rows = [];
  for (const model of activity.models || []) for (const r of model.requests || []) rows.push(requestRow(model, r));
  if (!rows.length) return empty('no model call running');
  return el('ul', { class: 'list inside-calls', 'aria-label': 'Running model calls' }, rows);
}

const FAULTS = new Set(['degraded', 'blocked']);

function capabilityRow(row) {
  const route = row.route && typeof row.route === 'object' ? row.route : null;
  const next = route && route.label ? route.label : row.next_step || '';
  let move = null;
  if (next && route && route.kind === 'page' && route.target) move = el('a', { href: route.target }, next);
  else if (next) move = el('span', {}, next);
  const badge = el('span', { class: `badge${row.state === 'ready' ? ' is-ok' : FAULTS.has(row.state) ? ' is-bad' : ''}` }, row.state_label || row.state || '');
  return el(
    'li',
    { class: 'capability', 'data-capability': row.key, 'data-state': row.state },
    el('span', { class: 'item-title' }, row.label, ' ', badge),
    row.meaning ? el('span', {}, row.meaning) : null,
    row.evidence ? el('span', { class: 'item-meta' }, row.evidence) : null,
    Array.isArray(row.missing_here) && row.missing_here.length
      ? el('span', { class: 'item-meta capability-missing' }, `Missing on this machine: ${row.missing_here.join(', ')}. ${row.brings_it || ''}`)
      : null,
    row.still_works ? el('span', { class: 'item-meta' }, `Still works: ${row.still_works}`) : null,
    move ? el('span', { class: 'capability-next' }, 'Next: ', move) : null,
  );
}

function capabilitiesView(snapshot, recheck) {
  const rows = new Map((snapshot.capabilities || []).map((r) => [r.key, r]));
  const problems = attentionCount(snapshot);
  const checks = (snapshot.attention || []).filter((a) => a.from === 'check');
  return [
    el(
      'p',
      { class: 'capability-summary' },
      problems ? `${problems} need${problems === 1 ? 's' : ''} attention.` : 'Nothing is failing.',
      ' ',
      el('button', { type: 'button', class: 'button', onclick: recheck }, 'Run the checks again'),
    ),
    el(
      'p',
      { class: 'item-meta capability-counts' },
      'This count is the one the status strip, Set up, kavio-core capabilities and kavio-core doctor show: the capabilities below that are at fault and the failing health checks. ',
      'The Database line in Settings says only whether the store answers.',
    ),
    checks.length
      ? el('p', { class: 'capability-checks' }, 'Health checks that failed: ', checks.map((a) => a.label).join(', '), '.')
      : null,
    ...(snapshot.groups || []).map((g) =>
      el(
        'section',
        { class: 'capability-group', 'data-group': g.id, 'aria-label': g.label },
        el('h3', {}, g.label),
        el('ul', { class: 'list' }, (g.capabilities || []).filter((k) => rows.has(k)).map((k) => capabilityRow(rows.get(k)))),
      ),
    ),
  ];
}

const SETTINGS_PAGE = '/?surface=settings';

function mapItem(item) {
  const value = item.treatment === 'editable'
    ? el('a', { href: SETTINGS_PAGE, class: 'map-value' }, item.value)
    : el('span', { class: 'map-value' }, item.value);
  return el(
    'li',
    { class: 'map-item', 'data-item': item.id, 'data-treatment': item.treatment, 'data-state': item.state || null },
    el('span', { class: 'item-title' }, item.label),
    value,
    el('span', { class: 'item-meta' }, item.detail),
    item.still_works ? el('span', { class: 'item-meta' }, `Still works: ${item.still_works}`) : null,
    typeof item.refused_line === 'string' ? el('span', { class: 'item-meta', 'data-role': 'refused' }, item.refused_line) : null,
  );
}

function mapView(map) {
  return [
    el('p', { class: 'lede' }, map.summary),
    ...(map.sections || []).map((s) =>
      el(
        'section',
        { class: 'map-section', 'data-section': s.id, 'aria-labelledby': `map-${s.id}` },
        el('h3', { id: `map-${s.id}` }, s.label),
        el('p', { class: 'item-meta' }, s.summary),
        el('ul', { class: 'list' }, (s.items || []).map(mapItem)),
      ),
    ),
  ];
}

function domainsView(mind) {
  const model = mind.model || {};
  const graph = (model.coverage && model.coverage.graph) || {};
  const domains = model.domains || [];
  return [
    el(
      'p',
      { class: 'inside-totals' },
      el('span', { class: 'inside-number' }, String(graph.nodes ?? 0)),
      ' records and ',
      el('span', { class: 'inside-number' }, String(graph.edges ?? 0)),
      ' connections in the knowledge graph.',
    ),
    el(
      'ul',
      { class: 'inside-domains', 'aria-label': 'Knowledge domains' },
      domains.map((d) =>
        el(
          'li',
          { class: 'card' },
          el('span', { class: 'inside-number' }, String(d.total)),
          el('span', { class: 'item-title' }, d.label),
          el('span', { class: 'item-meta' }, d.description),
        ),
      ),
    ),
  ];
}

// Recent items, one source at a time or all; a tap opens that item's journey.
function recentSection() {
  const list = el('div', { class: 'inside-recent', 'aria-live': 'polite' });
  const journey = el('div', { class: 'inside-journey-slot', 'aria-live': 'polite' });
  const filters = el('div', { class: 'field-ranges', role: 'group', 'aria-label': 'Which source' });
  let current = '';
  async function open(ref) {
    journey.dataset.ready = 'false';
    try {
      const found = await api(itemPath(ref));
      await zoneReady;
      journey.replaceChildren(drawJourney(found, (at) => ownerTime(at) || at));
      journey.dataset.ready = 'true';
    } catch (err) {
      journey.replaceChildren(notice(err, () => open(ref)));
    }
  }
  function row(item) {
    return el(
      'li',
      { class: 'inside-item', 'data-ref': item.ref, 'data-source': item.source },
      el(
        'button',
        { type: 'button', onclick: () => open(item.ref) },
        el('span', { class: 'item-title' }, item.title || sourceLabel(item.source)),
        el('span', { class: 'item-meta' }, [sourceLabel(item.source), item.who].filter(Boolean).join(' · '),
          item.at ? [' · ', timeElement(item.at)] : null),
      ),
    );
  }
  async function load(source) {
    current = source;
    list.dataset.ready = 'false';
    try {
      const reply = await api(itemsPath({ source }));
      if (current !== source) return;
      const choices = ['', ...(reply.sources || [])];
      if (!source) {
        filters.replaceChildren(
          ...choices.map((s) =>
            el('button', { type: 'button', class: 'button', 'data-source': s, 'aria-pressed': s === source ? 'true' : 'false', onclick: () => load(s) }, s ? sourceLabel(s) : 'All'),
          ),
        );
      }
      for (const b of filters.children) b.setAttribute('aria-pressed', b.dataset.source === source ? 'true' : 'false');
      const items = reply.items || [];
      list.replaceChildren(items.length ? el('ul', { class: 'inside-items' }, items.map(row)) : empty('Nothing has come in yet.'));
      list.dataset.ready = 'true';
    } catch (err) {
      list.replaceChildren(notice(err, () => load(source)));
    }
  }
  load('');
  return el(
    'section',
    { id: 'recent', 'aria-labelledby': 'recent-title' },
    el('h2', { id: 'recent-title' }, 'What came in'),
    filters,
    list,
    journey,
  );
}

// The messages held after their readings failed (the list doctor counts):
// each with where it came from, its sender, when it came and why it waits,
// and a "Try again" that clears the hold for the next reading.
function heldView(reply, reload) {
  const held = reply.held || [];
  if (!held.length) return empty('No message is held.');
  const more = reply.count > held.length ? el('p', { class: 'item-meta' }, `and ${reply.count - held.length} more`) : null;
  return [
    el(
      'ul',
      { class: 'list held-messages', 'aria-label': 'Held messages' },
      held.map((h) => {
        const status = el('span', { class: 'item-meta', role: 'status' });
        const again = el('button', { type: 'button', class: 'button' }, 'Try again');
        again.addEventListener('click', async () => {
          again.disabled = true;
          try {
            await api('/api/inside/held/retry', { method: 'POST', body: { ref: h.ref } });
            reload();
          } catch (err) {
            status.textContent = err.message;
            again.disabled = false;
          }
        });
        return el(
          'li',
          { class: 'held-message', 'data-ref': h.ref },
          el('span', { class: 'item-title' }, h.who || 'unknown sender'),
          el('span', { class: 'item-meta' }, sourceLabel(h.source), ' · ', timeElement(h.at)),
          el('span', {}, `Held: ${h.why}, after ${h.attempts} ${h.attempts === 1 ? 'try' : 'tries'}`),
          again,
          status,
        );
      }),
    ),
    more,
  ];
}

export function mount(root) {
  const calls = el('div', { 'aria-live': 'polite' });
  const knowledge = el('div');
  const abilities = el('div', { class: 'capabilities', 'aria-live': 'polite' });
  const map = el('div', { class: 'system-map' });
  const held = el('div', { 'aria-live': 'polite' });
  const loadHeld = () => fill(held, () => api('/api/inside/held'), (reply) => heldView(reply, loadHeld));
  const recheck = () => fill(abilities, () => api('/api/capabilities?recheck=1'), (snap) => capabilitiesView(snap, recheck));
  root.append(
    el('h1', {}, 'Inside Kavio'),
    el('section', { id: 'system-map', 'aria-labelledby': 'map-title' }, el('h2', { id: 'map-title' }, 'What Kavio is made of'), map),
    el('section', { 'aria-labelledby': 'calls-title' }, el('h2', { id: 'calls-title' }, 'Running now'), calls),
    recentSection(),
    el('section', { id: 'held', 'aria-labelledby': 'held-title' }, el('h2', { id: 'held-title' }, 'Held messages'), held),
    el('section', { id: 'capabilities', 'aria-labelledby': 'abilities-title' }, el('h2', { id: 'abilities-title' }, 'What Kavio can do now'), abilities),
    el('section', { 'aria-labelledby': 'knowledge-title' }, el('h2', { id: 'knowledge-title' }, 'What Kavio holds'), knowledge),
  );
  const filled = [
    fill(map, () => api('/api/system-map'), mapView),
    fill(calls, () => api('/api/model-activity'), activityView),
  ];
  fill(knowledge, () => api('/api/mind'), domainsView);
  loadHeld();
  // The list collects afresh; the snapshot it stores is the one the strip
  // and `kavio-core capabilities` count from next.
  filled.push(recheck());
  // The strip's Health link names the list: the section is made after the
  // browser looked for the anchor, and the parts above it grow as they load,
  // so the page lands on it itself, now and once they are drawn.
  const land = () => {
    if (location.hash === '#capabilities') document.getElementById('capabilities')?.scrollIntoView({ block: 'start' });
  };
  land();
  Promise.allSettled(filled).then(land);
  let busy = false;
  const timer = setInterval(async () => {
    if (busy || document.hidden) return;
    busy = true;
    try {
      calls.replaceChildren(activityView(await api('/api/model-activity')));
    } catch {
      // the status strip reports an unreachable core; keep the last view
    } finally {
      busy = false;
    }
  }, REFRESH_MS);
  return () => clearInterval(timer);
}
