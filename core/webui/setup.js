// The setup surface's Calendars section: which calendars are read through
// their secret addresses, which of them is the custody calendar, a first
// read, and how each calendar's last read went. Addresses themselves are
// saved in the Keychain and never shown here.
import { api, el, empty, fill } from '/living-state.js';

export const title = 'Set up';

let fieldCount = 0;
const fieldId = (stem) => `${stem}-${++fieldCount}`;

function field(label, input, hint) {
  input.id = input.id || fieldId('setup');
  return el('div', { class: 'field' }, el('label', { for: input.id }, label), input, hint ? el('p', { class: 'item-meta' }, hint) : null);
}

function feedsView(info) {
  const feeds = info.calendar_feeds || [];
  if (!feeds.length) return empty('No calendar has been read yet.');
  return el(
    'ul',
    { class: 'list calendar-feeds', 'aria-label': 'Calendar reads' },
    feeds.map((f) =>
      el(
        'li',
        { class: f.ok ? 'calendar-feed ok' : 'calendar-feed problem', 'data-name': f.name },
        el('span', { class: 'item-title' }, f.name),
        el('span', { class: 'item-meta' }, f.ok ? 'syncing' : f.why),
        f.next_step ? el('span', { class: 'item-meta next-step' }, f.next_step) : null,
      ),
    ),
  );
}

async function busy(form, status, work) {
  const controls = [...form.querySelectorAll('button, input, textarea')];
  controls.forEach((c) => (c.disabled = true));
  status.textContent = '';
  try {
    await work();
  } catch (err) {
    status.textContent = err.message;
    status.dataset.state = 'error';
  } finally {
    controls.forEach((c) => (c.disabled = false));
  }
}

function calendarsForm(info, refresh) {
  const names = el('textarea', { rows: '4', name: 'names', spellcheck: 'false' });
  names.value = (info.calendars || []).join('\n');
  const custody = el('input', { type: 'text', name: 'custody', value: info.custody_calendar || '', maxlength: '100' });
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const form = el(
    'form',
    {
      class: 'calendars-form',
      onsubmit: (event) => {
        event.preventDefault();
        busy(form, status, async () => {
          const list = names.value.split('\n').map((n) => n.trim()).filter(Boolean);
          await api('/api/setup/calendars', { body: { names: list, custody: custody.value.trim() } });
          status.textContent = 'Saved.';
          status.dataset.state = 'ok';
          refresh();
        });
      },
    },
    field('Calendars read by their secret address (one a line)', names),
    field('Custody calendar', custody, 'Leave empty when there is none; otherwise one of the names above.'),
    el('div', { class: 'form-actions' }, el('button', { type: 'submit', class: 'button primary' }, 'Save calendars')),
    status,
  );
  return form;
}

function readNow(refresh) {
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const form = el(
    'form',
    {
      class: 'calendar-read',
      onsubmit: (event) => {
        event.preventDefault();
        busy(form, status, async () => {
          const reply = await api('/api/setup/sync-calendar', { body: {} });
          if (reply && reply.ok) {
            status.textContent = `Read ${reply.synced} calendar ${reply.synced === 1 ? 'entry' : 'entries'}.`;
            status.dataset.state = 'ok';
          } else {
            status.textContent = (reply && reply.error) || 'The calendars could not be read.';
            status.dataset.state = 'error';
          }
          refresh();
        });
      },
    },
    el('button', { type: 'submit', class: 'button' }, 'Read calendars now'),
    status,
  );
  return form;
}

export function mount(root) {
  const feeds = el('div', { class: 'calendar-feeds-box' });
  const forms = el('div');
  const load = () => api('/api/setup/info');
  const refreshFeeds = () => fill(feeds, load, feedsView);
  fill(forms, load, (info) => [calendarsForm(info, refreshFeeds), readNow(refreshFeeds)]);
  refreshFeeds();
  root.append(
    el('h1', {}, 'Set up'),
    el('section', { class: 'card setup-calendars', 'aria-labelledby': 'setup-calendars-title' },
      el('h2', { id: 'setup-calendars-title' }, 'Calendars'),
      el('p', {}, 'Paste each calendar\'s secret address into the Keychain under its name; Kavio reads it from there and never shows it.'),
      forms,
      el('h3', {}, 'Last reads'),
      feeds),
  );
}
