// What Kavio has picked up so far, and what the context senses found. The
// insights surface: the compact activity line, the arrival sheet (first-load
// progress, early observations and the few facts about the owner, which stay
// tentative until he confirms or corrects them) and the plain seven-day
// tallies; every figure says how fresh it is. The State page's Context part
// (GET /api/context): each sense source's freshness, the recorded health
// metrics, the nights' sleep coverage, the browsing interests with their
// evidence and plan use, and the owner's own analysis run.
import { api, el, empty, fill, notice } from '/kit/api.js';

export const title = 'Insights';

// The compact activity status: state, label and detail of what runs now.
export function activityLine(data) {
  return el(
    'p',
    { class: 'activity-line', 'data-state': data.state, title: data.detail || '' },
    el('span', { class: 'activity-label' }, data.label),
    ' \u00b7 ',
    el('span', { class: 'activity-detail' }, data.detail),
  );
}

// One fact about the owner; a scan fact offers confirm, correct and remove,
// each reported through `decide(key, action, value, statusElement)`.
export function factView(f, decide) {
  const status = el('p', { class: 'item-meta fact-status', 'aria-live': 'polite' });
  const isScan = f.kind === 'scan';
  const value = el('input', { type: 'text', name: 'value', maxlength: '200', 'aria-label': `Correct ${f.label}` });
  const form = el(
    'form',
    { class: 'fact-correction', hidden: true },
    el('label', {}, 'What is right? ', value),
    el('button', { type: 'submit', class: 'button' }, 'Save'),
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    decide(f.key, 'correct', value.value, status);
  });
  const evidence = (f.evidence || []).map((e) => e.label).filter(Boolean);
  return el(
    'li',
    { class: 'card profile-fact', 'data-key': f.key, 'data-kind': f.kind || 'fact', 'data-confirmed': f.confirmed ? 'true' : 'false' },
    el('p', { class: 'item-title' }, el('span', { class: 'fact-label' }, f.label), ': ', el('span', { class: 'fact-value' }, f.value)),
    el('p', { class: 'item-meta fact-basis' }, isScan ? f.basis : evidence.length ? `From ${evidence.join(', ')}` : ''),
    el('p', { class: 'item-meta fact-state' }, f.confirmed ? 'Confirmed by you' : 'Tentative'),
    isScan && !f.confirmed
      ? el(
          'div',
          { class: 'fact-actions' },
          el('button', { type: 'button', class: 'button', 'data-action': 'confirm', onclick: () => decide(f.key, 'confirm', undefined, status) }, 'Confirm'),
          el('button', { type: 'button', class: 'button', 'data-action': 'correct', onclick: () => { form.hidden = false; value.focus(); } }, 'Correct'),
          el('button', { type: 'button', class: 'button', 'data-action': 'remove', onclick: () => decide(f.key, 'remove', undefined, status) }, 'Remove'),
        )
      : null,
    isScan ? form : null,
    status,
  );
}

// The arrival sheet: progress per source, the headline, early observations
// and the profile facts.
export function arrivalSheet(data, decide) {
  const sources = (data.sources || []).map((s) =>
    el('li', { class: 'arrival-source', 'data-id': s.id }, `${s.label}: ${s.imported} imported, ${s.processed} of ${s.recent} recent read`),
  );
  const observations = (data.observations || []).map((o) =>
    el('li', { class: 'arrival-observation', 'data-kind': o.kind }, o.text, ' ', el('span', { class: 'item-meta' }, o.attribution || o.source)),
  );
  const facts = (data.profile || []).map((f) => factView(f, decide));
  return el(
    'section',
    { class: 'arrival-sheet', 'data-state': data.state, 'aria-label': 'What Kavio picked up' },
    el('h2', { class: 'arrival-headline' }, data.headline),
    el('ul', { class: 'list arrival-sources' }, sources),
    data.missing_history && data.missing_history.length
      ? el('p', { class: 'item-meta arrival-missing' }, `No history yet from ${data.missing_history.join(', ')}`)
      : null,
    observations.length ? el('ul', { class: 'list arrival-observations', 'aria-label': 'Early observations' }, observations) : null,
    facts.length ? el('ul', { class: 'list profile-facts', 'aria-label': 'About you' }, facts) : empty('Nothing about you has been read yet.'),
  );
}

function itemView(i) {
  const value = i.value === null || i.value === undefined ? 'Not known' : `${i.value} ${i.unit}`;
  return el(
    'li',
    { class: 'insight-item', 'data-id': i.id, 'data-freshness': i.freshness },
    el('span', { class: 'insight-label' }, i.label),
    ': ',
    el('span', { class: 'insight-value' }, value),
    el('span', { class: 'item-meta' }, ` \u00b7 ${i.window} \u00b7 ${i.freshness}`),
    i.detail ? el('p', { class: 'item-meta insight-detail' }, i.detail) : null,
  );
}

function insightsView(data) {
  return el(
    'div',
    { class: 'insights', 'data-state': data.state },
    (data.sections || []).map((s) =>
      el('section', { class: 'insight-section', 'data-id': s.id }, el('h3', {}, s.label), el('ul', { class: 'list' }, (s.items || []).map(itemView))),
    ),
    el('ul', { class: 'list daily-messages', 'aria-label': 'Messages per day' },
      (data.daily_messages || []).map((d) =>
        el('li', { 'data-day': d.day }, d.sent === null ? `${d.day}: none recorded` : `${d.day}: ${d.sent} sent, ${d.received} received`))),
  );
}

export function mount(root) {
  const activity = el('div');
  const sheet = el('div');
  const insights = el('div');
  root.append(
    el('h1', {}, 'Insights'),
    activity,
    sheet,
    el('h2', {}, 'The last seven days'),
    el('p', { class: 'item-meta' }, 'Plain counts from what Kavio has stored. Missing history does not mean nothing happened.'),
    insights,
  );
  const loadActivity = () => fill(activity, () => api('/api/activity'), activityLine);
  const loadSheet = () => fill(sheet, () => api('/api/arrival-progress'), (data) => arrivalSheet(data, decide));
  async function decide(key, action, value, status) {
    status.replaceChildren();
    const body = { key, action };
    if (value !== undefined) body.value = value;
    try {
      await api('/api/arrival-profile/decide', { body });
    } catch (err) {
      status.replaceChildren(notice(err));
      return;
    }
    loadSheet();
  }
  loadActivity();
  loadSheet();
  fill(insights, () => api('/api/user-insights'), insightsView);
  const timer = setInterval(loadActivity, 10000);
  return () => clearInterval(timer);
}

// One browsing interest: what it rests on, whether the plan may use or
// already cites it, and the visits behind it on request.
function interestView(i) {
  const visits = el('ul', { class: 'list interest-evidence', hidden: true });
  const status = el('p', { class: 'item-meta interest-status', 'aria-live': 'polite' });
  const show = async () => {
    status.replaceChildren();
    try {
      const ev = await api(`/api/context/evidence?id=${encodeURIComponent(i.id)}`);
      visits.replaceChildren(...(ev.visits || []).map((v) =>
        el('li', { class: 'evidence-visit', 'data-ref': v.ref },
          el('span', { class: 'visit-title' }, v.title || 'Untitled'), ' \u00b7 ',
          el('span', { class: 'visit-domain' }, v.domain || 'no address'),
          v.observed_label ? ` \u00b7 ${v.observed_label}` : '')));
      visits.hidden = false;
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  };
  const cited = (i.saved_blocks || []).map((b) => b.title).filter(Boolean);
  return el(
    'li',
    { class: 'context-interest', 'data-id': String(i.id), 'data-available': i.available_to_planner ? 'true' : 'false' },
    el('span', { class: 'interest-label' }, i.label), ` \u00b7 ${i.confidence}%`,
    el('p', { class: 'item-meta interest-plan' },
      cited.length ? `In today's plan: ${cited.join(', ')}` : i.available_to_planner ? 'The planner may use this today' : 'Not used by the planner'),
    el('button', { type: 'button', class: 'button interest-evidence-open', onclick: show }, 'Evidence'),
    visits,
    status,
  );
}

// The Context part: each sense source's freshness, the recorded health
// metrics, how much of each night recorded sleep covers, the browsing
// interests with their evidence and plan use, and the owner's analysis.
export function contextView(data, analyse) {
  const health = data.health || {};
  const analysis = data.analysis || {};
  const plan = data.plan || {};
  const run = analysis.run;
  return el(
    'div',
    {},
    el('ul', { class: 'list context-sources', 'aria-label': 'Sense sources' },
      (data.sources || []).map((s) => el('li', { class: 'context-source', 'data-id': s.id, 'data-state': s.state }, `${s.label}: ${s.count} \u00b7 ${s.age}`))),
    el('ul', { class: 'list context-health', 'aria-label': 'Recorded health metrics' },
      (health.metrics || []).map((m) => el('li', { class: 'health-metric' }, `${m.label}: ${m.count} samples${m.observed_label ? ` \u00b7 latest ${m.observed_label}` : ''}`))),
    el('ul', { class: 'list sleep-nights', 'aria-label': 'Sleep coverage' },
      (health.sleep || []).map((n) => el('li', { class: 'sleep-night', 'data-date': n.date }, el('span', { class: 'night-label' }, n.label), ' ', el('span', { class: 'night-display' }, n.display)))),
    el('p', { class: 'item-meta' }, health.note || ''),
    el('ul', { class: 'list context-interests', 'aria-label': 'Browsing interests' }, (data.interests || []).map(interestView)),
    el('p', { class: 'item-meta context-plan' },
      plan.exists
        ? `Today's plan: ${(plan.blocks || []).length} blocks; ${plan.available_interest_count} interests available to the planner, ${plan.cited_interest_count} cited.`
        : 'No plan for today yet.'),
    el('p', { class: 'item-meta context-analysis' }, analysis.blocked_reason || (run ? run.message : '')),
    el('button', { type: 'button', class: 'button context-analyse', disabled: analysis.can_run ? null : true, onclick: analyse }, 'Analyse browsing'),
  );
}
