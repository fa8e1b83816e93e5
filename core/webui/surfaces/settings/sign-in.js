// How this window signs in.
import { el, prose } from '/kit/api.js';

export function signInCard() {
  return el(
    'section',
    { class: 'card', id: 'sign-in', 'aria-labelledby': 'signin-title' },
    el('h2', { id: 'signin-title' }, 'Signing in'),
    el(
      'p',
      {},
      prose(
        'This window signed in with the link `kavio-core serve` printed when it started. The sign-in lasts while the browser stays open; after a restart of Kavio, open the new link: while Kavio runs it is kept in the file `window-link` in its profile folder.',
      ),
    ),
  );
}
