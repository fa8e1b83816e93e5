// The models this Kavio is set up to use and the roles each one plays.
import { api, el, fill } from '/kit/api.js';

export function modelsCard() {
  const body = el('div');
  fill(
    body,
    () => api('/api/model-activity'),
    (activity) => {
      if (!activity.models || !activity.models.length) {
        return el('p', { class: 'state state-empty' }, 'No model is set up yet.');
      }
      return el(
        'ul',
        { class: 'list', 'aria-label': 'Models' },
        activity.models.map((m) =>
          el(
            'li',
            {},
            el(
              'div',
              { class: 'item-head' },
              el('span', { class: 'item-title' }, m.model),
              el('span', { class: 'item-meta' }, m.provider),
              el('span', { class: `badge${m.enabled ? ' is-ok' : ''}` }, m.enabled ? 'in use' : 'paused'),
            ),
            el('p', { class: 'item-body' }, (m.roles || []).join(', ')),
          ),
        ),
      );
    },
  );
  return el('section', { class: 'card', id: 'model', 'aria-labelledby': 'models-title' }, el('h2', { id: 'models-title' }, 'Models'), body);
}
