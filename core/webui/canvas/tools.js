// The tools of the living canvas, in the order the library shows them. Each
// tool reads one route of the core and draws a card of it; the whole of it
// lives on the tool's own surface. Texts from the core go in as text.
import { api, el, empty } from '/kit/api.js';
import { workCounts } from '/kit/inbox-model.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What Kavio holds, by domain. The Mind surface has the explorer; on the
// canvas the card shows the domains only.
function mindCard(data) {
  const model = data.model || {};
  const graph = (model.coverage && model.coverage.graph) || {};
  const domains = model.domains || [];
  return [
    el('p', { class: 'tool-count' }, `${graph.nodes ?? 0} records, ${graph.edges ?? 0} connections`),
    el('ul', { class: 'list tool-lines' }, domains.slice(0, 7).map((d) =>
      el('li', { 'data-domain': d.id || d.key || '' }, `${d.label || ''}: ${d.total ?? 0}`))),
  ];
}

// Recent items as they came in.
function insideCard(data) {
  const items = data.items || [];
  if (!items.length) return [empty('Nothing has come in yet.')];
  return [
    el('p', { class: 'tool-count' }, count(items.length, 'item', 'items')),
    el('ul', { class: 'list tool-lines' }, items.slice(0, 5).map((i) =>
      el('li', { 'data-ref': String(i.ref ?? '') },
        el('span', { class: 'item-title' }, i.title || i.source || ''),
        el('span', { class: 'item-meta' }, [i.source, i.who, i.at].filter(Boolean).map((t) => ` · ${t}`).join(''))))),
  ];
}

// The day's work by group.
function intrayCard(data) {
  const groups = workCounts(data);
  if (!groups.length) return [empty('Nothing is in hand today.')];
  return [
    data.summary ? el('p', { class: 'item-meta' }, data.summary) : null,
    el('ul', { class: 'list tool-lines' }, groups.map((g) => el('li', { 'data-work-group': g.group }, `${g.label}: ${g.count}`))),
  ];
}

// What waits for the owner's review.
function reviewCard(data) {
  const pending = data.pending || [];
  if (!pending.length) return [empty('No promise waits for your review.')];
  return [
    el('p', { class: 'tool-count' }, count(pending.length, 'promise waits', 'promises wait')),
    el('ul', { class: 'list tool-lines' }, pending.slice(0, 5).map((p) =>
      el('li', { 'data-promise': String(p.id ?? '') }, p.phrase || ''))),
  ];
}

// What Kavio makes of the owner now.
function stateCard(data) {
  const readouts = (data.readouts || []).filter((r) => r.value !== 'Not known');
  if (!readouts.length) return [empty('Kavio does not know enough about now yet.')];
  return [
    el('dl', { class: 'facts tool-facts' }, readouts.slice(0, 5).flatMap((r) => [
      el('dt', {}, r.label), el('dd', { 'data-key': r.key }, r.value)])),
  ];
}

// The guided sessions and how far the first ones got.
function sessionsCard(data) {
  const sessions = data.sessions || [];
  const progress = (data.onboarding && data.onboarding.progress) || {};
  return [
    el('p', { class: 'tool-count' }, count(sessions.length, 'session', 'sessions')),
    progress.complete ? el('p', { class: 'item-meta' }, 'The first sessions are done.') : el('p', { class: 'item-meta' }, 'Start with the first sessions.'),
    el('ul', { class: 'list tool-lines' }, sessions.slice(0, 4).map((s) =>
      el('li', { 'data-session': s.id }, el('a', { href: `/?surface=sessions&session=${encodeURIComponent(s.id)}` }, s.title || s.id)))),
  ];
}

// How far the interview got and the question waiting, answered on the
// Interview surface.
function interviewCard(data) {
  const p = data.progress || {};
  const gate = p.gate_complete ? 'Kavio has the essentials' : `Essentials: ${p.gate_done ?? 0} of ${p.gate_total ?? 0}`;
  const q = data.question;
  return [
    el('p', { class: 'tool-count', 'data-answered': String(p.answered ?? 0) }, `${gate} · ${p.answered ?? 0} answered`),
    q
      ? el('p', { class: 'item-title', 'data-qid': String(q.id) }, el('a', { href: `/?surface=interview&qid=${encodeURIComponent(q.id)}` }, q.question))
      : empty('Nothing to ask right now.'),
  ];
}

// The switches that matter most, as the file holds them.
function settingsCard(data) {
  const on = (v) => (v ? 'on' : 'off');
  const quiet = Array.isArray(data.quiet_hours) ? data.quiet_hours.join('–') : '';
  return [
    el('dl', { class: 'facts tool-facts' },
      el('dt', {}, 'Connection'), el('dd', { 'data-setting': 'model.provider' }, (data.model_providers || {})[data.model_provider] || data.model_provider || ''),
      el('dt', {}, 'Quiet hours'), el('dd', { 'data-setting': 'quiet_hours' }, quiet),
      el('dt', {}, 'Speaks up on its own'), el('dd', { 'data-setting': 'interventions.spontaneous' }, on(data.spontaneous)),
      el('dt', {}, 'Voice'), el('dd', { 'data-setting': 'voice.enabled' }, on(data.voice_enabled))),
  ];
}

// The health board's checks, the ones that need attention named.
function setupCard(data) {
  const checks = data.checks || [];
  return [
    el('p', { class: 'tool-count' }, data.problems ? count(data.problems, 'check needs attention', 'checks need attention') : 'Every check passed.'),
    el('ul', { class: 'list tool-lines' }, checks.filter((c) => c.ok !== true).slice(0, 5).map((c) =>
      el('li', { 'data-check': c.name || '' }, c.name || ''))),
  ];
}

// id (also the surface that holds the whole of it), label, route read, card.
const TABLE = [
  ['mind', 'Mind', '/api/mind', mindCard],
  ['inside', 'Inside', '/api/inside/items', insideCard],
  ['intray', 'In-tray', '/api/day/work', intrayCard],
  ['review', 'Review', '/api/review/pending', reviewCard],
  ['state', 'State', '/api/states/derived', stateCard],
  ['sessions', 'Sessions', '/api/guided-sessions', sessionsCard],
  ['interview', 'Interview', '/api/interview/pending', interviewCard],
  ['settings', 'Settings', '/api/settings', settingsCard],
  ['setup', 'Set up', '/api/setup/status', setupCard],
];

export const TOOLS = TABLE.map(([id, label, route, render]) => ({ id, label, surface: id, load: () => api(route), render }));

export function toolById(id) {
  return TOOLS.find((t) => t.id === id) || null;
}
