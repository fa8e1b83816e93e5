// The settings view (GET /api/settings) the cards share, and the card that
// draws itself from it.
import { api, el, fill } from '/kit/api.js';

// The settings view is read once per visit; a card that must show the file's
// new state after a write asks again.
let viewRead = null;
export function settingsView(fresh = false) {
  if (fresh || !viewRead) viewRead = api('/api/settings');
  return viewRead;
}

export function settingsCard(id, title, lede, render) {
  const body = el('div');
  const draw = (fresh) => fill(body, () => settingsView(fresh), (s) => render(s, () => draw(true)));
  draw(false);
  return el(
    'section',
    { class: 'card', id, 'aria-labelledby': `${id}-title` },
    el('h2', { id: `${id}-title` }, title),
    lede ? el('p', {}, lede) : null,
    body,
  );
}

// A new visit reads the view again.
export function forgetView() {
  viewRead = null;
}
