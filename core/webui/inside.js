// The inside surface: what Kavio is doing right now (model calls as they
// run) and how much its knowledge graph holds, domain by domain.
import { api, el, empty, fill } from '/living-state.js';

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

export function mount(root) {
  const calls = el('div', { 'aria-live': 'polite' });
  const knowledge = el('div');
  root.append(
    el('h1', {}, 'Inside Kavio'),
    el('section', { 'aria-labelledby': 'calls-title' }, el('h2', { id: 'calls-title' }, 'Running now'), calls),
    el('section', { 'aria-labelledby': 'knowledge-title' }, el('h2', { id: 'knowledge-title' }, 'What Kavio holds'), knowledge),
  );
  fill(calls, () => api('/api/model-activity'), activityView);
  fill(knowledge, () => api('/api/mind'), domainsView);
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
