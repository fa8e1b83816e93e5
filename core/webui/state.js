// The State box: what Kavio deduces about the owner right now, as twelve
// readouts with a confidence, the evidence they rest on and what would help.
// The owner marks an answer right, or wrong with what is true instead; the
// core checks it against a fresh reading, never against this page's copy.
import { api, el, fill, notice } from '/living-state.js';

export const title = 'State';

const UNKNOWN = 'Not known';

function percent(confidence) {
  return `${Math.round(Number(confidence || 0) * 100)}% sure`;
}

function accuracyLine(acc) {
  if (!acc || !acc.checks) return 'No checks today yet.';
  const checks = `${acc.checks} check${acc.checks === 1 ? '' : 's'} today`;
  if (acc.accuracy === null || acc.accuracy === undefined) return `${checks}; none judged yet.`;
  return `${checks}; ${Math.round(acc.accuracy * 100)}% right of ${acc.judged} judged.`;
}

function lines(label, items, cls) {
  if (!Array.isArray(items) || !items.filter(Boolean).length) return null;
  return el(
    'div',
    { class: cls },
    el('p', { class: 'item-meta' }, label),
    el('ul', {}, items.filter(Boolean).map((t) => el('li', {}, t))),
  );
}

function readoutView(r, send) {
  const status = el('p', { class: 'readout-status', 'aria-live': 'polite' });
  const truth = el('input', { type: 'text', name: 'truth', maxlength: '200', 'aria-label': `What is true: ${r.label}` });
  const form = el(
    'form',
    { class: 'readout-correction', hidden: true },
    el('label', {}, 'What is true instead? ', truth),
    el('button', { type: 'submit', class: 'button' }, 'Send'),
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send(r.key, 'wrong', truth.value, status, form);
  });
  const known = r.value !== UNKNOWN;
  return el(
    'li',
    { class: 'card state-readout', 'data-key': r.key, 'data-known': known ? 'true' : 'false' },
    el('p', { class: 'item-title' }, el('span', { class: 'readout-label' }, r.label), ' · ', el('span', { class: 'readout-question' }, r.question)),
    el('p', { class: 'readout-value' }, r.value),
    known ? el('p', { class: 'item-meta readout-confidence' }, percent(r.confidence)) : null,
    lines('Because', r.because, 'readout-because'),
    lines('Would help', r.needs, 'readout-needs'),
    el(
      'div',
      { class: 'readout-actions' },
      known
        ? el('button', { type: 'button', class: 'button', 'data-verdict': 'right', onclick: () => send(r.key, 'right', '', status, form) }, 'Right')
        : null,
      el(
        'button',
        {
          type: 'button',
          class: 'button',
          'data-verdict': 'wrong',
          onclick: () => {
            form.hidden = false;
            truth.focus();
          },
        },
        'Wrong',
      ),
    ),
    form,
    status,
  );
}

// One live channel: its latest sample, how fresh it is as evidence for now
// (a bar from the freshness fraction) and when its connector last reported.
function channelView(c) {
  const fraction = Math.max(0, Math.min(1, Number(c.freshness_fraction) || 0));
  return el(
    'li',
    { class: 'card state-channel', 'data-id': c.id, 'data-status': c.status },
    el('p', { class: 'item-title' }, c.label),
    el('p', { class: 'channel-value' }, c.value),
    el('p', { class: 'item-meta channel-status' }, `${c.status_label} \u00b7 ${c.age}`),
    el('meter', { class: 'channel-freshness', min: '0', max: '1', value: String(fraction), title: c.freshness_rule }),
    el('p', { class: 'item-meta channel-connection' }, c.connection_label),
    el('p', { class: 'item-meta channel-note' }, c.note),
  );
}

function fieldView(f) {
  const shown = f.display_value || (f.usable && f.value !== null && typeof f.value !== 'object' ? String(f.value) : 'Unknown');
  return el('li', { class: 'state-field', 'data-key': f.key }, el('span', { class: 'field-label' }, f.label), ': ', el('span', { class: 'field-value' }, shown));
}

// How much of today each context question could have been answered.
function awarenessView(a) {
  if (!a || !Array.isArray(a.dimensions)) return null;
  const minutes = (s) => `${Math.floor(Number(s || 0) / 60)} min`;
  return el(
    'section',
    { class: 'state-awareness', 'aria-label': 'Awareness today' },
    el('p', { class: 'item-meta awareness-complete' }, `All six covered for ${minutes(a.complete_seconds)} of ${minutes(a.elapsed_seconds)} today`),
    el('ul', { class: 'list' }, a.dimensions.map((d) =>
      el('li', { class: 'awareness-dimension', 'data-id': d.id, 'data-current': d.current ? 'true' : 'false' },
        `${d.label}: ${minutes(d.covered_seconds)}${d.current ? ' \u00b7 covered now' : ''}`))),
  );
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// `t` is local wall-clock seconds read as UTC, so the ISO text is the local time.
function wallText(t) {
  return new Date(t * 1000).toISOString().slice(0, 16).replace('T', ' ');
}

// One series as a line over its wall-clock times; a "gap" series breaks
// where more than three typical steps pass without a point.
function seriesChart(s) {
  const points = (s.points || []).filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v));
  const W = 600;
  const H = 120;
  const box = svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'series-plot', role: 'img', 'aria-label': s.label });
  if (points.length) {
    const t0 = points[0].t;
    const t1 = points[points.length - 1].t;
    const vs = points.map((p) => p.v);
    const lo = Math.min(...vs);
    const hi = Math.max(...vs);
    const x = (t) => (t1 === t0 ? W / 2 : ((t - t0) / (t1 - t0)) * W);
    const y = (v) => (hi === lo ? H / 2 : H - ((v - lo) / (hi - lo)) * H);
    const gaps = points.slice(1).map((p, i) => p.t - points[i].t).sort((a, b) => a - b);
    const step = s.step || gaps[Math.floor(gaps.length / 2)] || 3600;
    let run = [];
    const flush = () => {
      if (run.length > 1) box.append(svg('polyline', { points: run.join(' '), fill: 'none', stroke: 'currentColor' }));
      else if (run.length === 1) {
        const [cx, cy] = run[0].split(',');
        box.append(svg('circle', { cx, cy, r: 2, fill: 'currentColor' }));
      }
      run = [];
    };
    points.forEach((p, i) => {
      if (s.fill === 'gap' && i > 0 && p.t - points[i - 1].t > 3 * step) flush();
      run.push(`${x(p.t).toFixed(1)},${y(p.v).toFixed(1)}`);
    });
    flush();
  }
  const last = points[points.length - 1];
  return el(
    'li',
    { class: 'card state-series', 'data-key': s.key, 'data-points': String(points.length), 'data-kind': s.kind },
    el('p', { class: 'item-title' }, s.label, s.unit ? ` (${s.unit})` : ''),
    box,
    el('p', { class: 'item-meta series-range' },
      points.length ? `${wallText(points[0].t)} \u2013 ${wallText(last.t)} \u00b7 latest ${last.v}` : 'No points'),
    s.note ? el('p', { class: 'item-meta series-note' }, s.note) : null,
  );
}

function seriesView(data) {
  const series = data.series || [];
  if (!series.length) return el('p', { class: 'item-meta series-empty' }, 'Nothing recorded yet.');
  return el(
    'div',
    { class: 'state-history' },
    (data.groups || []).map((g) => {
      const inGroup = series.filter((s) => s.group === g);
      return inGroup.length
        ? el('section', { class: 'series-group', 'data-group': g }, el('h3', {}, g), el('ul', { class: 'list' }, inGroup.map(seriesChart)))
        : null;
    }),
  );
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
function contextView(data, analyse) {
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

export function mount(root) {
  const summary = el('p', { class: 'state-accuracy' });
  const list = el('div');
  root.append(
    el('h1', {}, 'State'),
    el('p', {}, 'What Kavio makes of you right now, from your own data only. Tell it when it is wrong.'),
    summary,
    list,
  );
  const channels = el('div');
  root.append(el('h2', {}, 'What your senses report'), channels);
  fill(
    channels,
    () => api('/api/state'),
    (data) =>
      el(
        'div',
        {},
        el('p', { class: 'item-meta state-as-of' }, `As of ${data.as_of_label}`),
        el('ul', { class: 'list state-channels', 'aria-label': 'Live channels' }, (data.channels || []).map(channelView)),
        el('ul', { class: 'list state-fields', 'aria-label': 'Current situation' }, (data.fields || []).map(fieldView)),
        awarenessView(data.awareness),
        el('ul', { class: 'list state-catalogue', 'aria-label': 'Known channels' },
          (data.catalogue || []).map((c) => el('li', { class: 'catalogue-row', 'data-id': c.id }, `${c.label} \u00b7 ${c.source} \u00b7 ${c.kind}`))),
        el('p', { class: 'item-meta state-limitations' }, data.limitations || ''),
      ),
  );
  const history = el('div');
  root.append(el('h2', {}, 'History'), history);
  fill(history, () => api('/api/states/series'), seriesView);
  const context = el('div');
  root.append(el('h2', {}, 'Context'), context);
  const loadContext = () =>
    fill(context, () => api('/api/context'), (data) =>
      contextView(data, async () => {
        try {
          await api('/api/context/analyse', { body: {} });
        } catch (err) {
          context.append(notice(err));
          return;
        }
        loadContext();
      }));
  loadContext();

  async function send(key, verdict, truth, status, form) {
    status.replaceChildren();
    try {
      const reply = await api('/api/states/check', { body: { key, verdict, truth } });
      form.hidden = true;
      status.replaceChildren(verdict === 'right' ? 'Thanks \u2014 marked right.' : 'Thanks \u2014 Kavio noted what is true.');
      summary.replaceChildren(accuracyLine(reply.accuracy));
    } catch (err) {
      status.replaceChildren(notice(err));
    }
  }

  fill(
    list,
    () => api('/api/states/derived'),
    (data) => {
      summary.replaceChildren(accuracyLine(data.accuracy));
      return el('ul', { class: 'list state-readouts', 'aria-label': 'State readouts' }, (data.readouts || []).map((r) => readoutView(r, send)));
    },
  );
}
