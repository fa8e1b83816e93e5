// What the events of each calendar are usually about, and which Google calendar it is.
import { el } from '/kit/api.js';
import { groupRow, line } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

const SUBJECTS = { '': '(no default)', owner: 'me', child: 'a child', other: 'someone else', household: 'the household' };
const CLAIMS = { '': '(no default)', attend: 'being there', do: 'something to do', notice: 'something to know' };

export function calendarsCard() {
  return settingsCard('calendar-defaults', 'Calendars', 'What the events of each calendar are usually about, and which Google calendar it is.', (s) => {
    const defaults = s.calendar_defaults || {};
    const names = s.calendar_google_names || {};
    const feeds = (s.calendars || []).filter((n) => typeof n === 'string');
    const calendars = [...new Set([...feeds, ...Object.keys(defaults), ...Object.keys(names)])];
    if (!calendars.length) return el('p', { class: 'state state-empty' }, 'No calendar is read yet. Calendar feeds are added on Set up.');
    return calendars.map((name) => {
      const current = defaults[name] || {};
      const options = (table, chosen) => Object.entries(table).map(([v, l]) => el('option', { value: v, selected: v === (chosen || '') }, l));
      const subject = el('select', { 'aria-label': `${name}: usually about` }, options(SUBJECTS, current.subject));
      const claim = el('select', { 'aria-label': `${name}: usually means` }, options(CLAIMS, current.claim));
      return el(
        'div',
        { class: 'field-group', 'data-calendar': name },
        el('h3', {}, name),
        groupRow('Usually about, and usually means', `calendars.defaults.${name}`, [subject, claim], ([a, b]) => ({ subject: a.value, claim: b.value })),
        line('Google calendar', `calendars.google.names.${name}`, names[name] || ''),
      );
    });
  });
}
