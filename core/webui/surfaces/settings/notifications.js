import { api, el } from '/kit/api.js';

// The test notice: the fixed notice through whichever channel is set up.
export function notificationsCard() {
  const result = el('p', { class: 'item-body', role: 'status', 'data-field': 'test-notification' });
  const button = el('button', { type: 'button', class: 'button' }, 'Send a test notification');
  button.addEventListener('click', async () => {
    button.disabled = true;
    result.textContent = 'Sending…';
    try {
      const answer = await api('/api/settings/test-notification', { body: {} });
      result.textContent =
        answer.state === 'queued' ? 'Queued for your phone.' : `Sent through ${answer.channel}. Check your phone.`;
    } catch (err) {
      result.textContent = err && err.message ? err.message : 'The test could not be sent.';
    } finally {
      button.disabled = false;
    }
  });
  return el(
    'section',
    { class: 'card', id: 'notifications', 'aria-labelledby': 'notifications-title' },
    el('h2', { id: 'notifications-title' }, 'Notifications'),
    el('p', {}, 'Kavio tells you things through your paired phone or your own ntfy server. A test shows whether the notice arrives.'),
    button,
    result,
  );
}
