// The horizon field's data: the ranges the owner can pick, and the payload
// of /api/horizon laid onto one line from the ruler's first to its last
// minute. Pure: no DOM and no requests, so the layout can be checked alone.

export const RANGES = [
  { key: 'day', label: 'Day', minutes: 1440 },
  { key: 'week', label: 'Week', minutes: 10080 },
  { key: 'month', label: 'Month', minutes: 43200 },
  { key: 'year', label: 'Year', minutes: 525600 },
];

export function horizonPath(minutes) {
  return `/api/horizon?minutes=${encodeURIComponent(String(minutes))}`;
}

// 0..1 along the ruler, clamped.
function place(at, min, max) {
  if (!Number.isFinite(at) || max <= min) return 0;
  return Math.min(1, Math.max(0, (at - min) / (max - min)));
}

// {days (the ruler's), civilDays (the horizon's), ticks, events, held,
// promises, now, beyond, question} with every position a fraction of the
// ruler's length.
export function fieldModel(payload) {
  const line = payload.timeline || {};
  const min = Number(line.min);
  const max = Number(line.max);
  const days = (line.days || []).map((d) => ({
    date: d.date,
    label: d.label || d.date || '',
    title: d.title || d.label || '',
    week: d.week === true,
    monthStart: d.month_start === true,
    start: place(d.at, min, max),
    end: place(d.until, min, max),
  }));
  const ticks = (line.hours || [])
    .filter((h) => Array.isArray(h) && h.length >= 2)
    .map(([at, label]) => ({ at: place(at, min, max), label: String(label) }));
  const events = (payload.events || []).map((e) => {
    const start = place(e.at, min, max);
    const end = Math.max(start, place(e.until, min, max));
    return {
      id: String(e.id || ''),
      title: e.title || '',
      kind: e.kind || '',
      region: e.region || '',
      source: e.source || '',
      immovable: e.immovable === true,
      when: [e.date_label, e.start_label && e.end_label ? `${e.start_label}–${e.end_label}` : e.start_label]
        .filter(Boolean)
        .join(' '),
      start,
      end,
    };
  });
  const held = (payload.held || []).map((h) => ({
    id: String(h.id || ''),
    title: h.title || h.label || h.text || '',
    gate: h.gate || '',
  }));
  const promises = (payload.promises || []).map((p) => ({ key: p.key, text: p.text || '' }));
  return {
    horizon: payload.horizon_min,
    timezone: payload.timezone || '',
    now: place(Number(payload.now_at), min, max),
    civilDays: Array.isArray(payload.days) ? payload.days.length : 0,
    days,
    ticks,
    events,
    held,
    promises,
    beyond: Number.isInteger(payload.beyond) ? payload.beyond : 0,
    question: payload.question || null,
  };
}

// Ticks close enough to crowd each other keep only the first.
export function thinTicks(ticks, width, minGap = 28) {
  const kept = [];
  let last = -Infinity;
  for (const t of ticks) {
    if ((t.at - last) * width < minGap) continue;
    kept.push(t);
    last = t.at;
  }
  return kept;
}
