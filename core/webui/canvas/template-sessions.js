// The Sessions tool's card on the living canvas: the guided sessions and how far the first ones got.
// Texts from the core go in as text.
import { el } from '/kit/api.js';

const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function render(data) {
  const sessions = data.sessions || [];
  const progress = (data.onboarding && data.onboarding.progress) || {};
  return [
    el('p', { class: 'tool-count' }, count(sessions.length, 'session', 'sessions')),
    progress.complete ? el('p', { class: 'item-meta' }, 'The first sessions are done.') : el('p', { class: 'item-meta' }, 'Start with the first sessions.'),
    el('ul', { class: 'list tool-lines' }, sessions.slice(0, 4).map((s) =>
      el('li', { 'data-session': s.id }, el('a', { href: `/?surface=sessions&session=${encodeURIComponent(s.id)}` }, s.title || s.id)))),
  ];
}
