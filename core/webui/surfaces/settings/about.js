// This Kavio: the program, its versions and what the database and voice can do.
import { api, el, fill } from '/kit/api.js';
import { facts } from '/kit/form.js';

export function aboutCard() {
  const body = el('div');
  fill(
    body,
    async () => ({ product: await api('/api/product'), health: await api('/api/health') }),
    ({ product, health }) =>
      facts([
        ['Program', product.product],
        ['Version', product.core_version],
        ['API version', String(product.api_version)],
        ['Database schema', String(product.schema_version)],
        ['Database', health.ok ? 'ready' : health.db],
        ['Speech output', health.voice && health.voice.tts ? 'available' : 'not installed'],
        ['Speech input', health.voice && health.voice.stt ? 'available' : 'not installed'],
      ]),
  );
  return el('section', { class: 'card', 'aria-labelledby': 'about-title' }, el('h2', { id: 'about-title' }, 'This Kavio'), body);
}
