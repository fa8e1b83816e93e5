// What Kavio has picked up so far: the compact activity line, the arrival
// sheet (first-load progress, early observations and the few facts about
// the owner, which stay tentative until he confirms or corrects them) and
// the plain seven-day tallies. Every figure says how fresh it is.
import { api, el, empty, fill, notice } from '/living-state.js';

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
