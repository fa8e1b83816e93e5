// The browsers whose history Kavio reads.
import { el } from '/kit/api.js';
import { fieldId, groupRow } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';
import { timeElement } from '/kit/owner-time.js';

export function browsersCard() {
  return settingsCard('browsers', 'Browsers', 'Kavio reads the history of the browsers ticked here, on this computer only.', (s) => {
    const browsers = (s.browsers && s.browsers.found) || [];
    const selected = new Set((s.browsers && s.browsers.selected) || []);
    const boxes = browsers.map((b) => el('input', { type: 'checkbox', value: b.id, checked: selected.has(b.id), id: fieldId(`browser-${b.id}`) }));
    const labels = browsers.map((b, i) =>
      el('label', { for: boxes[i].id }, ` ${b.label} (${b.visits} visits${b.installed ? '' : ', not found now'})`),
    );
    const rows = browsers.length
      ? boxes.map((box, i) => el('div', { class: 'check' }, box, labels[i]))
      : [el('p', { class: 'state state-empty' }, 'No browser found on this computer.')];
    const group = groupRow('Browsers to read', 'browser.browsers', boxes, (all) => all.filter((b) => b.checked).map((b) => b.value), rows);
    const facts = [];
    if (s.browsers && s.browsers.has_error) facts.push(el('p', { class: 'state state-error' }, 'The last read of browser history failed.'));
    else if (s.browsers && s.browsers.last_ok) facts.push(el('p', { class: 'item-meta' }, 'Last read ', timeElement(s.browsers.last_ok), '.'));
    return [group, ...facts];
  });
}
