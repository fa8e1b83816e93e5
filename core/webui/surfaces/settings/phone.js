import { api, el, empty, fill } from '/kit/api.js';

// The paired phone: a pairing code to scan, each phone's state in the
// core's words, and revoking a phone (its key leaves the secret store).
export function phoneCard() {
  const list = el('div', { 'data-field': 'phone-pairs' });
  const code = el('div', { class: 'phone-code', 'data-field': 'phone-code' });
  const result = el('p', { class: 'item-body', role: 'status', 'data-field': 'phone-result' });
  const draw = () =>
    fill(list, () => api('/api/companion/status'), (status) => {
      const parts = [];
      if (!status.helper_ready) {
        parts.push(
          el('p', { class: 'state state-empty', 'data-field': 'phone-helper' },
            status.helper_available
              ? 'The phone connection helper is not signed, so it cannot reach your phone.'
              : 'The phone connection helper is not installed beside Kavio.'),
        );
      }
      if (!status.pairs.length) parts.push(empty('No phone is paired.'));
      for (const pair of status.pairs) {
        const words =
          pair.state === 'paired'
            ? `${pair.device_name || 'Phone'}: paired${pair.last_seen_label ? `, last seen ${pair.last_seen_label}` : ''}`
            : pair.state === 'pending'
              ? 'Waiting for the phone to scan the code.'
              : 'Pairing expired.';
        const revoke = el('button', { type: 'button', class: 'button' }, 'Revoke');
        revoke.addEventListener('click', async () => {
          revoke.disabled = true;
          try {
            await api('/api/companion/revoke', { body: { pair_id: pair.id } });
            result.textContent = 'The phone was revoked.';
            code.replaceChildren();
          } catch (err) {
            result.textContent = err && err.message ? err.message : 'The phone could not be revoked.';
          }
          draw();
        });
        parts.push(
          el('div', { class: 'phone-pair', 'data-pair': pair.id, 'data-state': pair.state },
            el('p', {}, words),
            pair.last_error ? el('p', { class: 'state state-error' }, pair.last_error) : null,
            revoke),
        );
      }
      return parts;
    });
  const pairButton = el('button', { type: 'button', class: 'button' }, 'Pair a phone');
  pairButton.addEventListener('click', async () => {
    pairButton.disabled = true;
    result.textContent = 'Making a pairing code…';
    try {
      const answer = await api('/api/companion/pair', { body: {} });
      const image = el('img', {
        src: `data:image/svg+xml;base64,${btoa(answer.qr_svg)}`,
        alt: 'Pairing code for the Kavio phone app',
        width: '240',
        height: '240',
      });
      code.replaceChildren(image);
      result.textContent = 'Scan this code with the Kavio app on your phone within ten minutes.';
    } catch (err) {
      result.textContent = err && err.message ? err.message : 'No pairing code could be made.';
    } finally {
      pairButton.disabled = false;
    }
    draw();
  });
  draw();
  // The computer is named in this platform's words, which the core gives.
  const lede = el('p', {}, 'Pair the Kavio app on your phone to get notices there and answer them.');
  api('/api/setup/info')
    .then((info) => {
      if (info.this_computer) lede.append(` Only ${info.this_computer} and the phone can read what travels between them.`);
    })
    .catch(() => {});
  return el(
    'section',
    { class: 'card', id: 'phone-section', 'aria-labelledby': 'phone-section-title' },
    el('h2', { id: 'phone-section-title' }, 'Phone'),
    lede,
    pairButton,
    code,
    result,
    list,
  );
}
