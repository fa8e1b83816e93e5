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

// The Context part: each sense source's freshness, how much of each night
// recorded sleep covers, the browsing interests and the owner's analysis.
function contextView(data, analyse) {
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
        el('p', { class: 'item-meta state-limitations' }, data.limitations || ''),
      ),
  );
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
