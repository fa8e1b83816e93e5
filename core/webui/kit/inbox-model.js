// The in-tray's model: how the day's work is grouped and worded, and the
// outcomes the owner may report for a case. No markup here; the in-tray
// and the canvas draw from it.

export const OUTCOME_BUTTONS = [
  ['done', 'It happened'],
  ['unknown', 'Not yet'],
  ['blocked', 'It is stuck'],
];

export const WORK_GROUPS = [
  ['needs_you', 'Needs you'],
  ['decisions', 'Waiting for your tap'],
  ['handling', 'In hand'],
  ['waiting', 'Waiting to see what happened'],
  ['finished', 'Done this week'],
  ['recent_actions', 'What Kavio did'],
];

// The texts of one line of work, picked by its group.
export function workLines(group, w) {
  const meta = [];
  if (group === 'decisions') {
    if (w.why) meta.push(w.why);
    if (w.since) meta.push(w.since);
  } else if (group === 'recent_actions') {
    if (w.execution) meta.push(w.execution);
    if (w.when) meta.push(w.when);
  } else {
    if (w.state_word) meta.push(w.state_word);
    if (w.execution) meta.push(w.execution);
    if (w.since) meta.push(w.since);
  }
  return { title: w.title || '', meta, outcome: w.outcome || '', waiting: w.waiting_for ? `Waiting for ${w.waiting_for}` : '' };
}

// How many lines of work wait in each group, for a summary.
export function workCounts(data) {
  return WORK_GROUPS.map(([group, label]) => ({ group, label, count: (data[group] || []).length })).filter((g) => g.count);
}
