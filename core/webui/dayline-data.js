// The day page's geometry: every number comes from the core's payload (its
// ruler's day records and each item's `at`/`until` coordinates); the page
// never turns a date or a clock time into a position itself.

// The ruler's record of a local date, or null.
export function dayRecord(timeline, date) {
  const days = (timeline && timeline.days) || [];
  return days.find((d) => d.date === date) || null;
}

// {top, height} in percent of the day's own length (23, 24 or 25 hours).
export function place(item, day) {
  if (!day || !(day.until > day.at)) return null;
  const length = day.until - day.at;
  const from = Math.max(item.at, day.at);
  const to = Math.min(item.until, day.until);
  if (!(to >= from)) return null;
  return { top: ((from - day.at) / length) * 100, height: Math.max(((to - from) / length) * 100, 0.5) };
}

// The hour ticks of the ruler that fall on the day: [[percent, label]].
export function ticks(timeline, day) {
  if (!day) return [];
  const length = day.until - day.at;
  return ((timeline && timeline.hours) || [])
    .filter(([at]) => at >= day.at && at < day.until)
    .map(([at, label]) => [((at - day.at) / length) * 100, label]);
}
