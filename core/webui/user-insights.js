// What the context senses found (GET /api/context): each sense source's
// freshness, the nights' sleep coverage, the browsing interests and the
// owner's own analysis run, with its evidence on request.
import { el } from '/living-state.js';

// The Context part: each sense source's freshness, how much of each night
// recorded sleep covers, the browsing interests and the owner's analysis.
export function contextView(data, analyse) {
  const health = data.health || {};
  const analysis = data.analysis || {};
  const run = analysis.run;
  return el(
    'div',
    {},
    el('ul', { class: 'list context-sources', 'aria-label': 'Sense sources' },
      (data.sources || []).map((s) => el('li', { class: 'context-source', 'data-id': s.id, 'data-state': s.state }, `${s.label}: ${s.count} \u00b7 ${s.age}`))),
    el('ul', { class: 'list sleep-nights', 'aria-label': 'Sleep coverage' },
      (health.sleep || []).map((n) => el('li', { class: 'sleep-night', 'data-date': n.date }, el('span', { class: 'night-label' }, n.label), ' ', el('span', { class: 'night-display' }, n.display)))),
    el('p', { class: 'item-meta' }, health.note || ''),
    el('ul', { class: 'list context-interests', 'aria-label': 'Browsing interests' },
      (data.interests || []).map((i) => el('li', { class: 'context-interest', 'data-id': String(i.id) }, `${i.label} \u00b7 ${i.confidence}%`))),
    el('p', { class: 'item-meta context-analysis' }, analysis.blocked_reason || (run ? run.message : '')),
    el('button', { type: 'button', class: 'button context-analyse', disabled: analysis.can_run ? null : true, onclick: analyse }, 'Analyse browsing'),
  );
}

