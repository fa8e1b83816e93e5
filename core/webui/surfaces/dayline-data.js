// The day line's geometry and words: every position comes from the core's
// minutes of the local day (`start_min`, `end_min`, 0 to 1440); the page
// never turns a date or a clock time into a position itself.
import { DAY_MINUTES } from '/surfaces/dayline-zoom.js';

const isMinute = (v) => Number.isFinite(v) && v >= 0 && v <= DAY_MINUTES;

// {top, height} in percent of the whole day, or null for an item without
// usable minutes.
export function place(item) {
  if (!item || !isMinute(item.start_min) || !isMinute(item.end_min)) return null;
  const from = Math.min(item.start_min, item.end_min);
  const to = Math.max(item.start_min, item.end_min);
  return { top: (from / DAY_MINUTES) * 100, height: Math.max(((to - from) / DAY_MINUTES) * 100, 0.35) };
}

export const KIND_WORDS = {
  anchor: 'Calendar',
  free: 'Free',
  intention: 'Your choice',
  suggestion: 'Suggested',
  guess: 'A guess',
  baseline: 'Day shape',
};

export const STATUS_WORDS = {
  planned: 'planned',
  active: 'under way',
  done: 'done',
  moved: 'moved',
  skipped: 'skipped',
};

export const kindWords = (kind) => KIND_WORDS[kind] || (typeof kind === 'string' ? kind : '');
export const statusWords = (status) => STATUS_WORDS[status] || (typeof status === 'string' ? status : '');

// Whether a reply has the day payload's shape: two days of block lists.
export function isDayPayload(data) {
  const day = (d) => d && typeof d === 'object' && Array.isArray(d.blocks);
  return Boolean(data && typeof data === 'object' && day(data.today) && day(data.tomorrow));
}
