// The inside page's data: the recent items by source and one item's journey
// as five stage rows. Pure: no DOM and no requests. Shared by the window and
// the private preview.

export const SOURCE_LABELS = {
  whatsapp: 'WhatsApp',
  mail: 'Email',
  signal: 'Signal',
  imessage: 'iMessage',
  calendar: 'Calendar',
  browser: 'Browser',
  phone: 'Phone',
};

export function sourceLabel(source) {
  return SOURCE_LABELS[source] || String(source || '');
}

export function itemsPath({ source = '', limit = 40 } = {}) {
  const q = new URLSearchParams();
  if (source) q.set('source', source);
  q.set('limit', String(limit));
  return `/api/inside/items?${q}`;
}

export function itemPath(ref) {
  return `/api/inside/item?ref=${encodeURIComponent(ref)}`;
}

const count = (list) => (Array.isArray(list) ? list.length : 0);
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// A reading the model failed: waiting for its next try, or held.
function readingLine(reading, timeText) {
  if (!reading || typeof reading !== 'object') return '';
  const tries = plural(Number(reading.attempts) || 0, 'failed reading');
  if (reading.status === 'held') return `Reading held: ${reading.failure || 'unknown failure'} (${tries})`;
  return `Reading again at ${(reading.retry_at && timeText(reading.retry_at)) || 'the next pass'}: ${reading.failure || 'unknown failure'} (${tries})`;
}

// What each stage found, in a line each; `timeText` words an instant.
function stageLines(key, stage, timeText) {
  if (!stage || typeof stage !== 'object') return [];
  switch (key) {
    case 'received':
      return [[stage.who, stage.at && timeText(stage.at)].filter(Boolean).join(' · '), stage.text || '', readingLine(stage.reading, timeText)].filter(Boolean);
    case 'anchored':
      return [
        ...(stage.nodes || []).map((n) => `${n.type || 'record'}: ${n.label || ''}`),
        ...(stage.promises || []).map((p) => `promise: ${p.text || p.what || ''}`),
      ];
    case 'connected':
      return count(stage.edges) ? [plural(count(stage.edges), 'connection')] : [];
    case 'judged':
      return [
        ...(count(stage.changes) ? [plural(count(stage.changes), 'change')] : []),
        ...(stage.decisions || []).map((d) => d.judgment || d.operation || d.state || ''),
      ].filter(Boolean);
    case 'effect':
      return [
        ...(stage.actions || []).map((a) => `${a.type || 'action'}: ${a.status || ''}`),
        ...(count(stage.plans) ? [plural(count(stage.plans), 'plan suggestion')] : []),
      ];
    default:
      return [];
  }
}

const STAGE_KEYS = ['received', 'anchored', 'connected', 'judged', 'effect'];

// [{key, label, recorded, lines}] in the journey's own stage order. Instants
// read through `timeText` (the caller's owner-zone words; as stored without one).
export function journeyRows(journey, timeText = (at) => at) {
  const labels = Array.isArray(journey.stages) ? journey.stages : [];
  return STAGE_KEYS.map((key, i) => {
    const stage = journey[key] || {};
    return { key, label: labels[i] || key, recorded: stage.recorded === true, lines: stageLines(key, stage, timeText) };
  });
}

// The journey's graph: the anchored nodes with their neighbours and the
// edges between them, in the canvas graph's shape.
export function journeyGraph(journey) {
  const nodes = new Map();
  for (const n of (journey.anchored && journey.anchored.nodes) || []) if (n && n.id != null) nodes.set(n.id, { id: n.id, type: n.type, label: n.label });
  const connected = journey.connected || {};
  for (const n of connected.neighbours || []) if (n && n.id != null && !nodes.has(n.id)) nodes.set(n.id, { id: n.id, type: n.type, label: n.label });
  const edges = (connected.edges || [])
    .map((e) => ({ id: e.id, src: e.src_id ?? e.src, dst: e.dst_id ?? e.dst, type: e.type }))
    .filter((e) => nodes.has(e.src) && nodes.has(e.dst));
  return { nodes: [...nodes.values()], edges, focus: null };
}

// The one health count of a capability snapshot; one stored before the
// health checks joined it counts its rows only.
export function attentionCount(snapshot) {
  if (Number.isInteger(snapshot.attention_count)) return snapshot.attention_count;
  return Number.isInteger(snapshot.problem_count) ? snapshot.problem_count : 0;
}
