// The Calendar page: every connected calendar as it really is, for a day, a
// week or a month, with the plan calendar's entries in their own colour.
// It only reads; "Read now" asks for a Google read and shows the result.
import { openEditor } from '/calendar-edit.js';
import { add as appendPresent, api, el, notice } from '/living-state.js';

export const title = 'Calendar';

const COLOURS = ['#3b6ea8', '#2f855a', '#b7791f', '#9b2c2c', '#6b46c1', '#2c7a7b', '#c05621'];

function entryView(entry, timed, edit) {
  const style = [`border-left: 4px solid ${COLOURS[entry.colour] || COLOURS[0]}`];
  if (timed && entry.lanes) {
    const width = 100 / entry.lanes;
    style.push(`margin-left: ${entry.lane * width}%`, `width: ${width}%`);
  }
  return el(
    'li',
    { class: 'calendar-entry', 'data-id': entry.id, 'data-colour': String(entry.colour), 'data-lane': entry.lane ?? '', style: style.join('; '), onclick: () => edit(entry.id) },
    el('span', { class: 'calendar-when' }, entry.when),
    ' ',
    el('span', { class: 'calendar-title' }, entry.title),
    el('span', { class: 'calendar-name' }, ` · ${entry.calendar}`),
    entry.location ? el('span', { class: 'calendar-place' }, ` · ${entry.location}`) : null,
  );
}

function dayView(day, mode, edit) {
  const allDay = day.events.filter((e) => e.all_day || e.when === 'All day');
  const timed = day.events.filter((e) => !(e.all_day || e.when === 'All day'));
  return el(
    'section',
    { class: `calendar-day${day.today ? ' is-today' : ''}${day.in_month ? '' : ' out-of-month'}`, 'data-date': day.date },
    el('h2', { class: 'calendar-day-label' }, `${day.weekday} ${day.label}`),
    allDay.length ? el('ul', { class: 'calendar-all-day' }, allDay.map((e) => entryView(e, false, edit))) : null,
    el('ul', { class: 'calendar-lanes' }, timed.map((e) => entryView(e, mode !== 'month', edit))),
  );
}

export function mount(root) {
  const state = { view: 'week', date: null, hidden: new Set() };
  const header = el('div', { class: 'calendar-header' });
  const body = el('div', { class: 'calendar-body' });
  const status = el('div', { class: 'calendar-status', 'aria-live': 'polite' });
  const editor = el('div', { class: 'calendar-editor' });
  root.append(el('h1', {}, 'Calendar'), header, status, editor, body);
  const edit = (ref) => openEditor(editor, { eventRef: ref, onDone: (receipt) => { if (receipt) load(); } });

  async function load() {
    const q = new URLSearchParams({ view: state.view });
    if (state.date) q.set('date', state.date);
    for (const h of state.hidden) q.append('hidden', h);
    try {
      render(await api(`/api/calendar/view?${q}`));
    } catch (err) {
      body.replaceChildren(notice(err, load));
    }
  }

  async function readNow(button) {
    button.disabled = true;
    status.replaceChildren(el('p', {}, 'Reading your calendars…'));
    try {
      const r = await api('/api/calendar/refresh', { body: {} });
      status.replaceChildren(
        el('p', { class: 'calendar-read-result' }, r.read ? (r.changed ? 'Read. Your calendar changed.' : 'Read. Nothing changed.') : 'Not read yet. Kavio tries again within a minute.'),
      );
      await load();
    } catch (err) {
      status.replaceChildren(notice(err));
    } finally {
      button.disabled = false;
    }
  }

  function render(page) {
    state.date = page.date;
    const modes = ['day', 'week', 'month'].map((m) =>
      el('button', { type: 'button', class: `button${m === page.view ? ' is-current' : ''}`, 'data-view': m, onclick: () => { state.view = m; load(); } }, m[0].toUpperCase() + m.slice(1)),
    );
    const read = el('button', { type: 'button', class: 'button calendar-read-now', onclick: () => readNow(read) }, 'Read now');
    const add = el('button', { type: 'button', class: 'button calendar-new-entry', onclick: () => edit(null) }, 'New entry');
    const calendars = el(
      'ul',
      { class: 'calendar-list', 'aria-label': 'Calendars' },
      page.calendars.map((c) =>
        el(
          'li',
          { 'data-calendar': c.name, 'data-visible': String(c.visible) },
          el('label', {},
            el('input', { type: 'checkbox', checked: c.visible ? true : undefined, onchange: (ev) => { if (ev.target.checked) state.hidden.delete(c.name); else state.hidden.add(c.name); load(); } }),
            el('span', { style: `color: ${COLOURS[c.colour] || COLOURS[0]}` }, ' ■ '),
            c.name),
        ),
      ),
    );
    // replaceChildren would write an absent problem list as the text "null".
    header.replaceChildren();
    appendPresent(
      header,
      el('div', { class: 'calendar-nav' },
        el('button', { type: 'button', class: 'button', 'data-go': 'previous', onclick: () => { state.date = page.previous; load(); } }, 'Previous'),
        el('span', { class: 'calendar-period' }, page.title),
        el('button', { type: 'button', class: 'button', 'data-go': 'next', onclick: () => { state.date = page.next; load(); } }, 'Next'),
        ...modes, read, add),
      el('p', { class: 'calendar-sync' }, page.sync),
      page.problems.length ? el('ul', { class: 'calendar-problems' }, page.problems.map((p) => el('li', {}, p))) : null,
      calendars,
    );
    body.replaceChildren(el('div', { class: `calendar-grid calendar-view-${page.view}` }, page.days.map((d) => dayView(d, page.view, edit))));
  }

  load();
}
