// The setup surface's Calendars section: which calendars are read through
// their secret addresses, which of them is the custody calendar, a first
// read, and how each calendar's last read went. Addresses themselves are
// saved in the Keychain and never shown here. The Mail section checks an
// IMAP login and saves the account; its password goes to the secret store
// and is never shown again.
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

// One field per calendar name: the address goes to the secret store and is
// never shown again, not even in the field once it is saved.
function secretsView(info) {
  const names = info.calendars || [];
  const store = info.secret_store || 'the secret store';
  if (!names.length) return empty('Save a calendar name above; its secret address field appears here.');
  return names.map((name) => {
    const input = el('input', { type: 'password', name: 'secret', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://…' });
    const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
    const form = el(
      'form',
      {
        class: 'calendar-secret',
        'data-name': name,
        onsubmit: (event) => {
          event.preventDefault();
          const secret = input.value.trim();
          busy(form, status, async () => {
            await api('/api/setup/keychain', { body: { account: name, secret } });
            input.value = '';
            status.textContent = `Saved in ${store}.`;
            status.dataset.state = 'ok';
          });
        },
      },
      field(`Secret address of ${name}`, input),
      el('div', { class: 'form-actions' }, el('button', { type: 'submit', class: 'button' }, 'Save address')),
      status,
    );
    return form;
  });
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

function mailForm(info) {
  const host = el('input', { type: 'text', name: 'host', value: info.mail_host || '', maxlength: '200', spellcheck: 'false', placeholder: 'imap.example.org' });
  const username = el('input', { type: 'text', name: 'username', value: info.mail_username || '', maxlength: '200', spellcheck: 'false' });
  const password = el('input', { type: 'password', name: 'password', autocomplete: 'off', spellcheck: 'false' });
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const body = () => ({ host: host.value, username: username.value, password: password.value });
  const test = el('button', { type: 'button', class: 'button' }, 'Test login');
  const form = el(
    'form',
    {
      class: 'mail-form',
      onsubmit: (event) => {
        event.preventDefault();
        busy(form, status, async () => {
          await api('/api/setup/mail/save', { body: body() });
          password.value = '';
          status.textContent = `Saved; the password is kept in ${info.secret_store || 'the secret store'}.`;
          status.dataset.state = 'ok';
        });
      },
    },
    field('Mail server (host, or host:port)', host),
    field('User name', username),
    field('App password', password, info.mail_password_set ? 'A password is saved; enter it again only to change it.' : null),
    el('div', { class: 'form-actions' }, test, el('button', { type: 'submit', class: 'button primary' }, 'Save mail account')),
    status,
  );
  test.addEventListener('click', () =>
    busy(form, status, async () => {
      const reply = await api('/api/setup/mail/test', { body: body() });
      status.textContent = reply.message;
      status.dataset.state = reply.ok ? 'ok' : 'error';
    }),
  );
  return form;
}

export function mount(root) {
  const feeds = el('div', { class: 'calendar-feeds-box' });
  const secrets = el('div', { class: 'calendar-secrets' });
  const forms = el('div');
  const lede = el('p', {}, 'Paste each calendar\'s secret address into its field; Kavio keeps it in the secret store and never shows it.');
  const load = () => api('/api/setup/info');
  const refreshFeeds = () => fill(feeds, load, feedsView);
  const refreshSecrets = () =>
    fill(secrets, load, (info) => {
      if (info.secret_store) lede.textContent = `Paste each calendar's secret address into its field; Kavio keeps it in ${info.secret_store} and never shows it.`;
      return secretsView(info);
    });
  const saved = () => {
    refreshFeeds();
    refreshSecrets();
  };
  fill(forms, load, (info) => [calendarsForm(info, saved), readNow(refreshFeeds)]);
  const mail = el('div');
  fill(mail, load, (info) => mailForm(info));
  refreshFeeds();
  refreshSecrets();
  root.append(
    el('h1', {}, 'Set up'),
    el('section', { class: 'card setup-calendars', id: 'calendars', 'aria-labelledby': 'setup-calendars-title' },
      el('h2', { id: 'setup-calendars-title' }, 'Calendars'),
      lede,
      forms,
      el('h3', {}, 'Secret addresses'),
      secrets,
      el('h3', {}, 'Last reads'),
      feeds),
    el('section', { class: 'card setup-mail', id: 'mail', 'aria-labelledby': 'setup-mail-title' },
      el('h2', { id: 'setup-mail-title' }, 'Mail'),
      el('p', {}, 'Kavio reads your mail over IMAP, read-only. Test the login before saving.'),
      mail),
  );
  const wanted = location.hash.slice(1);
  if (wanted && /^[a-z-]+$/.test(wanted)) document.getElementById(wanted)?.scrollIntoView({ block: 'start' });
}
