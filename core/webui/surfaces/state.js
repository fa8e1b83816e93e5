// The State box: what Kavio deduces about the owner right now, as readouts
// with a confidence, the evidence they rest on and what would help, the
// measured series behind them, the live channels, the context senses and
// the folders it may read. The owner marks an answer right, or wrong with
// what is true instead; the core checks it against a fresh reading, never
// against this page's copy.
import { api, el, fill, notice } from '/kit/api.js';
import { accuracyLine, readoutView, seriesView } from '/surfaces/living-derived.js';
import { worldView } from '/surfaces/state-world.js';
import { contextView } from '/surfaces/insights.js';
import { corpusControl } from '/surfaces/corpus-control.js';

export const title = 'State';

export function mount(root) {
  const summary = el('p', { class: 'state-accuracy' });
  const list = el('div');
  const series = el('div', { class: 'state-series-box' });
  const channels = el('div');
  const context = el('div');
  root.append(
    el('div', { class: 'state-page' },
      el('h1', {}, 'State'),
      el('p', {}, 'What Kavio makes of you right now, from your own data only. Tell it when it is wrong.'),
      summary,
      list,
      el('h2', {}, 'Measured over time'),
      series,
      el('h2', {}, 'What your senses report'),
      channels,
      el('h2', {}, 'Context'),
      context,
      corpusControl()),
  );
  fill(channels, () => api('/api/state'), worldView);
  fill(series, () => api('/api/states/series'), seriesView);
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
