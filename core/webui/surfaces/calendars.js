// The Calendar page: every connected calendar as it really is, for a day, a
// week or a month, with the plan calendar's entries in their own colour.
// Day and week draw timed entries on the route's minutes in their lanes;
// the month lists them. "Read now" asks for a fresh read and shows the
// result; an entry opens the edit form.
import { openEditor } from '/surfaces/calendar-edit.js';
import { add, api, el, loading, notice } from '/kit/api.js';

export const title = 'Calendar';
export const styles = ['/surfaces/calendars.css'];

// The hours a timed grid shows unless an entry lies outside them.
const GRID_FROM = 7 * 60;
const GRID_TO = 21 * 60;

const COLOURS = ['#3b6ea8', '#2f855a', '#b7791f', '#9b2c2c', '#6b46c1', '#2c7a7b', '#c05621'];

function entryView(entry, grid, edit) {
  const open = () => edit(entry.id);
  const node = el(
    'li',
    {
      class: `calendar-entry${grid ? ' is-timed' : ''}`,
      'data-id': entry.id,
      'data-colour': String(entry.colour),
      'data-lane': entry.lane ?? '',
      tabindex: '0',
      role: 'button',
      'aria-label': `${entry.when} ${entry.title}, ${entry.calendar}${entry.location ? `, ${entry.location}` : ''}`,
      onclick: open,
      onkeydown: (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          open();
        }
      },
    },
    el('span', { class: 'calendar-when' }, entry.when),
    ' ',
    el('span', { class: 'calendar-title' }, entry.title),
    el('span', { class: 'calendar-name' }, ` · ${entry.calendar}`),
    entry.location ? el('span', { class: 'calendar-place' }, ` · ${entry.location}`) : null,
  );
  // Set through the style object: the page's policy refuses style attributes.
  node.style.borderLeftColor = COLOURS[entry.colour] || COLOURS[0];
  if (grid && Number.isFinite(entry.start_minute) && Number.isFinite(entry.end_minute)) {
    const length = grid.to - grid.from;
    const from = Math.max(entry.start_minute, grid.from);
    const width = 100 / (entry.lanes || 1);
    node.style.top = `${((from - grid.from) / length) * 100}%`;
    node.style.height = `${Math.max(((Math.min(entry.end_minute, grid.to) - from) / length) * 100, 2.2)}%`;
    node.style.left = `${(entry.lane || 0) * width}%`;
    node.style.width = `${width}%`;
  }
  return node;
}

function swatch(colour) {
  const mark = el('span', { class: 'calendar-swatch', 'aria-hidden': 'true' }, ' ■ ');
  mark.style.color = COLOURS[colour] || COLOURS[0];
  return mark;
}

const isAllDay = (e) => e.all_day || e.when === 'All day';

// The hours the timed grid of a page spans: the usual day, widened to
// whole hours around any entry outside it.
function gridHours(page) {
  let from = GRID_FROM;
  let to = GRID_TO;
  for (const day of page.days)
    for (const e of day.events) {
      if (isAllDay(e) || !Number.isFinite(e.start_minute) || !Number.isFinite(e.end_minute)) continue;
      from = Math.min(from, Math.floor(e.start_minute / 60) * 60);
      to = Math.max(to, Math.ceil(e.end_minute / 60) * 60);
    }
  return { from: Math.max(0, from), to: Math.min(1440, Math.max(to, from + 60)) };
}

function hourRail(grid) {
  const marks = [];
  for (let m = grid.from; m < grid.to; m += 60) {
    const mark = el('span', { class: 'calendar-hour', 'aria-hidden': 'true' }, `${String(m / 60).padStart(2, '0')}:00`);
    mark.style.top = `${((m - grid.from) / (grid.to - grid.from)) * 100}%`;
    marks.push(mark);
  }
  return el('div', { class: 'calendar-rail' }, marks);
}

// One line per hour of the grid behind a day's entries.
function hourLines(lanes, grid) {
  if (grid) lanes.style.backgroundSize = `100% ${100 / ((grid.to - grid.from) / 60)}%`;
  return lanes;
}

function dayView(day, page, grid, edit) {
  const allDay = day.events.filter(isAllDay);
  const timed = day.events.filter((e) => !isAllDay(e));
  let now = null;
  if (grid && day.today && Number.isFinite(page.now_minute) && page.now_minute >= grid.from && page.now_minute <= grid.to) {
    now = el('span', { class: 'calendar-now', 'aria-hidden': 'true' });
    now.style.top = `${((page.now_minute - grid.from) / (grid.to - grid.from)) * 100}%`;
  }
  return el(
    'section',
    { class: `calendar-day${day.today ? ' is-today' : ''}${day.in_month ? '' : ' out-of-month'}`, 'data-date': day.date },
    el('h2', { class: 'calendar-day-label' }, `${day.weekday} ${day.label}`),
    el('ul', { class: 'calendar-all-day', 'aria-label': 'All day' }, allDay.map((e) => entryView(e, null, edit))),
    hourLines(add(el('ul', { class: `calendar-lanes${grid ? ' is-grid' : ''}`, 'aria-label': `${day.weekday} ${day.label}` }, timed.map((e) => entryView(e, grid, edit))), now), grid),
  );
}

function isCalendarPage(page) {
  return Boolean(page && typeof page === 'object' && Array.isArray(page.days) && Array.isArray(page.calendars) && typeof page.view === 'string');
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
    // The week has its own route; a day and a month are views of the page.
    const route = state.view === 'week' ? '/api/calendar/week' : '/api/calendar/view';
    if (!body.firstChild) body.replaceChildren(loading());
    try {
      const page = await api(`${route}?${q}`);
      if (!isCalendarPage(page)) throw new Error('unexpected calendar reply');
      render(page);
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
    const newEntry = el('button', { type: 'button', class: 'button calendar-new-entry', onclick: () => edit(null) }, 'New entry');
    const calendars = el(
      'ul',
      { class: 'calendar-list', 'aria-label': 'Calendars' },
      page.calendars.map((c) =>
        el(
          'li',
          { 'data-calendar': c.name, 'data-visible': String(c.visible) },
          el('label', {},
            el('input', { type: 'checkbox', checked: c.visible ? true : undefined, onchange: (ev) => { if (ev.target.checked) state.hidden.delete(c.name); else state.hidden.add(c.name); load(); } }),
            swatch(c.colour),
            c.name),
        ),
      ),
    );
    // replaceChildren would write an absent problem list as the text "null".
    header.replaceChildren();
    add(
      header,
      el('div', { class: 'calendar-nav' },
        el('button', { type: 'button', class: 'button', 'data-go': 'previous', onclick: () => { state.date = page.previous; load(); } }, 'Previous'),
        el('span', { class: 'calendar-period' }, page.title),
        el('button', { type: 'button', class: 'button', 'data-go': 'next', onclick: () => { state.date = page.next; load(); } }, 'Next'),
        ...modes, read, newEntry),
      el('p', { class: 'calendar-sync' }, page.sync),
      page.problems.length ? el('ul', { class: 'calendar-problems' }, page.problems.map((p) => el('li', {}, p))) : null,
      calendars,
    );
    const grid = page.view === 'month' ? null : gridHours(page);
    body.replaceChildren(
      el('div', { class: `calendar-grid calendar-view-${page.view}` },
        grid ? hourRail(grid) : null,
        page.days.map((d) => dayView(d, page, grid, edit))),
    );
  }

  load();
}
