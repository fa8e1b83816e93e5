// The window's one table of owner words for the core's codes it shows:
// states, facts (the named reads of what Kavio knows) and the parts of Kavio
// that read them; actions and sources come labelled from the core. A code without a label reads as "something
// Kavio noticed", and the missing label is logged once per page.
export const UNLABELLED = 'something Kavio noticed';

const LABELS = {
  state: {
    interruptibility: 'how free you are to be interrupted',
    strain: 'how strained your days are',
    overload_risk: 'how close you are to too much',
    drift: 'how far your days drift from your plans',
    sleep_debt: 'sleep you are short of',
    evening_load: 'how full your evenings are',
  },
  fact: {
    'knowledge.person_profile': 'What Kavio knows about you',
    'knowledge.goals': 'Your goals',
    'knowledge.state_estimates': 'How you are doing',
    'knowledge.memory_items': 'What Kavio remembers',
    'knowledge.behavior_changes': 'Habits you are changing',
    'knowledge.obligations': 'Who owes what to whom',
    'knowledge.hypotheses': 'Patterns Kavio is testing',
    'chat.commitments': 'Commitments for Talk',
    'chat.connected_context': 'What is connected to your question',
    'chat.directed_walk': 'Links followed for your question',
    'calendar.agreements': 'Agreements to put on your calendar',
    'day_planner.material': 'Material for your day plan',
    'day_planner.source_priority': 'Which sources matter most today',
    'day_planner.interests': 'Your interests, for the day plan',
    'day_planner.goal_context': 'Your goals, for the day plan',
    'event_detail.subjects': 'Who and what an entry is about',
    'consequence.neighbourhood': 'What a change would touch',
    'consequence.second_look': 'A second look at a change',
    'consistency.connected_context': 'What a calendar entry is tied to',
    'curiosity.gap_inputs': 'What Kavio does not know yet',
    'mind.explore': 'Your look at what Kavio knows',
    'goal_progress.sources': 'Where your goals stand',
    'system.graph_health': 'Whether what Kavio knows answers',
  },
  part: {
    'quendo.chat': 'Talk',
    'quendo.calendar_from_obligations': 'the calendar',
    'quendo.day_planner': 'the day plan',
    'quendo.event_detail': 'calendar entries',
    'quendo.consequence': 'checking a change',
    'quendo.consistency': 'keeping the calendar consistent',
    'quendo.graph_gaps': 'curiosity',
    'quendo.serve:/api/mind': 'this window',
    'quendo.goal_work': 'goals',
    'quendo.capabilities': 'the health check',
    'quendo.graph_knowledge': 'your knowledge pages',
  },
};

// Beliefs by their profile keys; a key of the owner's own reads as its words.
const BELIEFS = {
  preferred_name: 'What to call you',
  'home.city': 'Your home city',
  'routine.wake_time': 'When you wake up',
  'routine.sleep_target': 'When you want to be asleep',
  'family.has_kids': 'Whether you have kids',
  'family.kids_count': 'How many kids you have',
  'family.kids_ages': "Your kids' ages",
  'family.school_run': 'The school run',
  'travel.home_to_school_minutes': 'Minutes from home to school',
  'family.custody_kind': 'Who the kids are with',
  'family.custody_rhythm': 'The custody rhythm',
  'family.coparent_name': 'The co-parent',
  'work.shape': 'How you work',
  'work.hours': 'Your work hours',
  'work.has_commute': 'Whether you commute',
  'travel.home_to_work_minutes': 'Minutes from home to work',
  'work.deep_time': 'When you think clearest',
  'mornings.hard_anchor': 'What must never be late in the morning',
  'mornings.friction': 'The hardest part of your mornings',
  'health.exercise_goal': 'The exercise you keep up',
  'health.daily_thing': 'A daily thing you forget',
  'social.energy': 'What seeing people does for you',
  'social.priority_people': 'The people who come first',
  'money.anchor_day': 'Your payday',
  'goals.primary': 'Your main goal',
  'goals.stalled': 'What you keep putting off',
};

const logged = new Set();

// The owner's words for `code` of `kind` (state, fact or part).
export function ownerLabel(kind, code) {
  const table = LABELS[kind] || {};
  if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(table, code)) return table[code];
  const key = `${kind}:${code}`;
  if (!logged.has(key)) {
    logged.add(key);
    console.warn(`kavio: no owner-facing label for ${key}`);
  }
  return UNLABELLED;
}

// Whether `code` of `kind` has a label (a text that may be a code or words).
export function hasLabel(kind, code) {
  return Object.prototype.hasOwnProperty.call(LABELS[kind] || {}, code);
}

// The owner's words for a belief's profile key.
export function beliefLabel(key) {
  if (typeof key === 'string' && Object.prototype.hasOwnProperty.call(BELIEFS, key)) return BELIEFS[key];
  const words = String(key || '').split(/[._]+/).filter(Boolean).join(' ');
  return words ? words[0].toUpperCase() + words.slice(1) : UNLABELLED;
}

// A record named by a profile key ("home.city: Leeds") reads with the key in
// the owner's words; any other name is kept as it is.
export function recordLabel(label) {
  const m = /^([a-z][a-z0-9]*(?:[._][a-z0-9]+)+)(: [\s\S]*)?$/.exec(typeof label === 'string' ? label : '');
  return m ? beliefLabel(m[1]) + (m[2] || '') : label;
}
