// The rules Kavio keeps in everything it writes, and the owner's own phrases it must never write.
import { el } from '/kit/api.js';
import { keyRow } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

export function writingCard() {
  return settingsCard('writing', 'Writing', 'Rules Kavio keeps in everything it writes to you; add phrases it must never write.', (s) => {
    const policy = s.writing_policy || {};
    const phrases = el('textarea', { rows: '3' }, (policy.custom_phrases || []).join('\n'));
    const fixed = (policy.fixed_rules || []).map((r) => r.text).filter(Boolean);
    return [
      fixed.length
        ? el('details', {}, el('summary', {}, `The ${fixed.length} fixed rules`), el('ul', { class: 'list plain', 'aria-label': 'Fixed writing rules' }, fixed.map((r) => el('li', {}, r))))
        : null,
      policy.enforcement ? el('p', { class: 'item-meta' }, String(policy.enforcement)) : null,
      keyRow('Phrases never to write (one a line)', phrases, 'language_policy.custom_phrases', (c) => c.value.split('\n').filter((p) => p.trim())),
    ];
  });
}
