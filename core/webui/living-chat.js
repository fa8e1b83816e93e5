// The chat panel. The composer is in place but stays disabled until the
// core answers chat turns.
import { el } from '/living-state.js';

export function chatPanel() {
  const hint = el(
    'p',
    { id: 'chat-unavailable', class: 'state state-empty' },
    'Chat is not available in this version of Kavio yet.',
  );
  const input = el('textarea', {
    id: 'chat-input',
    rows: '2',
    placeholder: 'Write to Kavio…',
    disabled: true,
    'aria-describedby': 'chat-unavailable',
  });
  const send = el('button', { type: 'submit', class: 'button primary', disabled: true }, 'Send');
  const form = el(
    'form',
    { class: 'composer', 'aria-label': 'Message Kavio', onsubmit: (event) => event.preventDefault() },
    el('label', { for: 'chat-input', class: 'visually-hidden' }, 'Message'),
    input,
    send,
  );
  return el(
    'section',
    { class: 'chat card', 'aria-labelledby': 'chat-title' },
    el('h2', { id: 'chat-title' }, 'Chat'),
    el('div', { class: 'transcript', role: 'log', 'aria-live': 'polite' }, hint),
    form,
  );
}
