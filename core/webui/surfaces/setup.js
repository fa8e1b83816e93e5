// The setup surface's Calendars section: which calendars are read through
// their secret addresses, which of them is the custody calendar, a first
// read, and how each calendar's last read went. Addresses themselves are
// saved in the Keychain and never shown here. The Mail section checks an
// IMAP login and saves the account; its password goes to the secret store
// and is never shown again.
//
// Its WhatsApp section: which session the reader uses, linking it with the
// code the core shows, and the sender's enable, pair, select and cancel.
import { api, el, empty, fill, notice } from '/kit/api.js';
import qrcode from '/vendor/qrcode.js';
import { openModal } from '/surfaces/setup-modal.js';

export const title = 'Set up';

let fieldCount = 0;
const fieldId = (stem) => `${stem}-${++fieldCount}`;

function field(label, input, hint) {
  input.id = input.id || fieldId('setup');
  return el('div', { class: 'field' }, el('label', { for: input.id }, label), input, hint ? el('p', { class: 'item-meta' }, hint) : null);
}

// Each calendar named in the settings file, with its state in words.
function namedView(info) {
  const named = info.configured_calendars || [];
  if (!named.length) return null;
  return el(
    'ul',
    { class: 'list configured-calendars', 'aria-label': 'Calendars in your settings' },
    named.map((c) =>
      el(
        'li',
        { class: c.read ? 'configured-calendar ok' : 'configured-calendar problem', 'data-name': c.name },
        el('span', { class: 'item-title' }, c.name),
        el('span', { class: 'item-meta' }, c.words),
      ),
    ),
  );
}

function feedsView(info) {
  const feeds = info.calendar_feeds || [];
  const named = namedView(info);
  if (!feeds.length) return named ? [named, empty('No calendar has been read yet.')] : empty('No calendar has been read yet.');
  return [named, el(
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
  )];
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
  const caFile = el('input', { type: 'text', name: 'ca_file', value: info.mail_ca_file || '', spellcheck: 'false', placeholder: '/path/to/ca.pem' });
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const body = () => ({ host: host.value, username: username.value, password: password.value, ca_file: caFile.value });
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
    field('CA file (optional)', caFile, 'Only for a server whose certificate your own authority signed.'),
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

// Sending: the SMTP server over implicit TLS. The password goes to the
// secret store and serves the next send without a restart; the test sends
// one short mail to the owner's own address.
function sendForm(info) {
  const input = (name, value, attrs = {}) => el('input', { type: 'text', name, value: value || '', spellcheck: 'false', ...attrs });
  const fields = {
    host: input('smtp-host', info.smtp_host, { maxlength: '253', placeholder: 'smtp.example.org' }),
    port: input('smtp-port', String(info.smtp_port || 465), { inputmode: 'numeric', maxlength: '5' }),
    username: input('smtp-username', info.smtp_username, { maxlength: '200' }),
    password: el('input', { type: 'password', name: 'smtp-password', autocomplete: 'off', spellcheck: 'false' }),
    from_addr: input('smtp-from', info.smtp_from, { placeholder: 'you@example.org' }),
    ca_file: input('smtp-ca-file', info.smtp_ca_file, { placeholder: '/path/to/ca.pem' }),
  };
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const body = () => Object.fromEntries(Object.entries(fields).map(([k, c]) => [k, c.value]));
  // A refusal names its field; that field is marked until the next try.
  const write = (path) => async () => {
    for (const c of Object.values(fields)) c.removeAttribute('aria-invalid');
    try {
      return await api(path, { body: body() });
    } catch (err) {
      const named = err.body && fields[err.body.field];
      if (named) named.setAttribute('aria-invalid', 'true');
      throw err;
    }
  };
  const test = el('button', { type: 'button', class: 'button', 'data-action': 'smtp-test' }, 'Send a test message');
  const form = el(
    'form',
    {
      class: 'smtp-form',
      onsubmit: (event) => {
        event.preventDefault();
        busy(form, status, async () => {
          await write('/api/setup/smtp/save')();
          fields.password.value = '';
          status.textContent = `Saved; the password is kept in ${info.secret_store || 'the secret store'}.`;
          status.dataset.state = 'ok';
        });
      },
    },
    field('Sending server (SMTP over TLS)', fields.host),
    field('Port', fields.port),
    field('User name', fields.username),
    field('Password', fields.password, info.smtp_password_saved ? 'A password is saved; enter it again only to change it.' : null),
    field('From address', fields.from_addr),
    field('CA file (optional)', fields.ca_file, 'Only for a server whose certificate your own authority signed.'),
    el('div', { class: 'form-actions' }, test, el('button', { type: 'submit', class: 'button primary' }, 'Save sending')),
    status,
  );
  test.addEventListener('click', () =>
    busy(form, status, async () => {
      const reply = await write('/api/setup/smtp/test')();
      status.textContent = reply.message;
      status.dataset.state = reply.ok ? 'ok' : 'error';
    }),
  );
  return form;
}

// The QR payload drawn on a canvas, module by module (no image URL needed).
export function qrCanvas(text, label) {
  const qr = qrcode(0, 'L');
  qr.addData(text);
  qr.make();
  const count = qr.getModuleCount();
  const cell = 5;
  const margin = 4;
  const size = (count + margin * 2) * cell;
  const canvas = el('canvas', { class: 'whatsapp-qr', width: String(size), height: String(size), role: 'img', 'aria-label': label });
  canvas.dataset.qr = text;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = '#000';
  for (let r = 0; r < count; r += 1)
    for (let c = 0; c < count; c += 1) if (qr.isDark(r, c)) ctx.fillRect((c + margin) * cell, (r + margin) * cell, cell, cell);
  return canvas;
}

// The pairing code with a way to show it larger, for a phone held further off.
function qrBlock(text, label) {
  const larger = el('button', { type: 'button', class: 'button', 'data-role': 'enlarge-qr' }, 'Show larger');
  larger.addEventListener('click', () => openModal(label, qrCanvas(text, label)));
  return el('div', { class: 'qr-block' }, qrCanvas(text, label), larger);
}

const RUNNING_READER = new Set(['waiting_qr', 'qr_ready']);
const RUNNING_SENDER = new Set(['pairing', 'qr_ready']);

function readerView(status, act) {
  const session = status.session || {};
  const choices = (session.candidates || []).map((c) =>
    el(
      'button',
      {
        type: 'button',
        class: session.use === c.use && session.enabled ? 'button primary' : 'button',
        'data-use': c.use,
        'aria-pressed': session.use === c.use && session.enabled ? 'true' : 'false',
        onclick: () => act(() => api('/api/setup/whatsapp/session', { body: { use: c.use } })),
      },
      `Read ${c.label}${c.exists ? '' : ' (not linked yet)'}`,
    ),
  );
  const off = el(
    'button',
    { type: 'button', class: 'button', 'data-use': 'off', onclick: () => act(() => api('/api/setup/whatsapp/session', { body: { use: 'off' } })) },
    'Switch WhatsApp reading off',
  );
  const link = el(
    'button',
    { type: 'button', class: 'button primary', 'data-action': 'pair', onclick: () => act(() => api('/api/setup/whatsapp/pair', { body: {} })) },
    status.state === 'paired' ? 'Link again' : 'Link WhatsApp',
  );
  return el(
    'div',
    { class: 'whatsapp-reader', 'data-state': status.state },
    el('p', { class: 'item-meta whatsapp-reading' }, session.enabled ? 'WhatsApp reading is on.' : 'WhatsApp reading is off.'),
    el('div', { class: 'form-actions' }, choices, off),
    el('p', { class: 'whatsapp-message' }, status.message),
    status.state === 'qr_ready' && status.qr ? qrBlock(status.qr, 'WhatsApp pairing code') : null,
    status.state === 'qr_ready' && status.expires_in_seconds !== null
      ? el('p', { class: 'item-meta whatsapp-expires' }, `The pairing window closes in ${status.expires_in_seconds} s.`)
      : null,
    status.reason ? el('p', { class: 'item-meta whatsapp-reason' }, status.reason) : null,
    status.next_step ? el('p', { class: 'item-meta next-step' }, status.next_step) : null,
    RUNNING_READER.has(status.state) ? null : el('div', { class: 'form-actions' }, link),
  );
}

function senderView(info, act) {
  const sender = info.sender || {};
  const buttons = [];
  if (!info.enabled) {
    buttons.push(el('button', { type: 'button', class: 'button primary', 'data-action': 'enable', onclick: () => act(() => api('/api/setup/whatsapp-sender/enable', { body: {} })) }, 'Enable WhatsApp sending'));
  } else if (RUNNING_SENDER.has(sender.state)) {
    buttons.push(el('button', { type: 'button', class: 'button', 'data-action': 'cancel', onclick: () => act(() => api('/api/setup/whatsapp-sender/cancel', { body: {} })) }, 'Cancel'));
  } else {
    buttons.push(el('button', { type: 'button', class: 'button', 'data-action': 'pair', onclick: () => act(() => api('/api/setup/whatsapp-sender/pair', { body: {} })) }, 'Link the sender'));
  }
  if (sender.state === 'ready' && sender.account_id && sender.account_id !== info.selected_account_id) {
    buttons.push(
      el('button', { type: 'button', class: 'button primary', 'data-action': 'select', onclick: () => act(() => api('/api/setup/whatsapp-sender/select', { body: { account_id: sender.account_id } })) }, `Send as ${sender.account_id}`),
    );
  }
  const words = {
    pairing: 'Waiting for the next code…',
    qr_ready: 'Scan this code in WhatsApp: Settings > Linked Devices > Link a Device.',
    ready: sender.account_id ? `Linked as ${sender.account_id}.` : 'Linked.',
    busy: 'The sender is busy; try again in a moment.',
    unpaired: 'The sender is not linked.',
    disconnected: 'The sender could not reach WhatsApp.',
    account_mismatch: 'The sender is linked to another account.',
  };
  return el(
    'div',
    { class: 'whatsapp-sender', 'data-state': sender.state || '' },
    el('p', { class: 'item-meta' }, info.enabled ? 'WhatsApp sending is enabled.' : 'WhatsApp sending is off; nothing is ever sent before you enable it.'),
    info.selected_account_id ? el('p', { class: 'item-meta whatsapp-selected' }, `Replies go out as ${info.selected_account_id}.`) : null,
    el('p', { class: 'whatsapp-message' }, words[sender.state] || ''),
    sender.state === 'qr_ready' && sender.qr ? qrBlock(sender.qr, 'WhatsApp sender pairing code') : null,
    sender.state === 'qr_ready' ? el('p', { class: 'item-meta whatsapp-expires' }, `This code lapses in ${sender.expires_in_seconds} s.`) : null,
    sender.reason ? el('p', { class: 'item-meta whatsapp-reason' }, sender.reason) : null,
    el('div', { class: 'form-actions' }, buttons),
  );
}

// One part of the WhatsApp section: loads, renders, polls while a run is going.
function polled(load, render, running) {
  const box = el('div');
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  let timer = null;
  const refresh = () =>
    fill(box, load, (data) => {
      clearTimeout(timer);
      if (running(data) && box.isConnected !== false) timer = setTimeout(refresh, 1500);
      return render(data, act);
    });
  async function act(work) {
    status.textContent = '';
    try {
      await work();
    } catch (err) {
      status.textContent = err.message;
      status.dataset.state = 'error';
    }
    refresh();
  }
  refresh();
  return [box, status];
}

// Google Calendar: connect an address by its consent screen; the section
// polls the status route while a consent waits.
function googleView(status, act) {
  const address = el('input', { type: 'email', class: 'google-address', 'aria-label': 'Google address', placeholder: 'you@gmail.com' });
  const mail = el('input', { type: 'checkbox', class: 'google-mail' });
  const waiting = Boolean(status.pending_url);
  return el(
    'div',
    { class: 'google-calendar-body', 'data-provider': status.provider, 'data-pending': waiting ? 'yes' : 'no' },
    el('p', { class: 'item-meta google-writable' }, status.writable ? 'Kavio can add events to your calendar.' : 'Kavio cannot add events yet.'),
    (status.accounts || []).length
      ? el('ul', { class: 'google-accounts' }, status.accounts.map((a) => el('li', { 'data-connected': a.connected ? 'yes' : 'no' }, `${a.account}: ${a.connected ? 'connected' : 'not connected'}`)))
      : null,
    status.last_error ? el('p', { class: 'notice google-error', role: 'alert' }, status.last_error) : null,
    waiting
      ? el('div', { class: 'form-actions' },
        el('p', { class: 'item-meta' }, 'Finish signing in in your browser.'),
        el('button', { type: 'button', class: 'button', 'data-action': 'open', onclick: () => act(() => api('/api/setup/google-calendar/open', { body: {} })) }, 'Open the sign-in again'))
      : status.can_connect
        ? el('div', { class: 'form-actions' },
          field('Google address', address),
          el('label', { class: 'checkbox' }, mail, ' Also read mail'),
          el('button', { type: 'button', class: 'button primary', 'data-action': 'connect', onclick: () => act(() => api('/api/setup/google-calendar/connect', { body: { account: address.value.trim(), mail: mail.checked } })) }, 'Connect'))
        : clientForm(act),
  );
}

// The owner's own Google sign-in client: its ID to the settings, its secret
// to the secret store; then the address can be connected here.
function clientForm(act) {
  const id = el('input', { type: 'text', class: 'google-client-id', autocomplete: 'off', spellcheck: 'false' });
  const secret = el('input', { type: 'password', class: 'google-client-secret', autocomplete: 'off' });
  return el(
    'div',
    { class: 'form-actions google-no-client' },
    el('p', { class: 'item-meta' }, 'Google sign-in needs a client ID. Enter your own client’s ID and secret; the secret goes to the secret store.'),
    field('Client ID', id),
    field('Client secret', secret),
    el('button', {
      type: 'button',
      class: 'button primary',
      'data-action': 'save-client',
      onclick: () => act(() => api('/api/setup/google-calendar/client', { body: { client_id: id.value.trim(), client_secret: secret.value } })),
    }, 'Save'),
  );
}

function googleSection() {
  return el(
    'section',
    { class: 'card setup-google', id: 'google-calendar', 'aria-labelledby': 'setup-google-title' },
    el('h2', { id: 'setup-google-title' }, 'Google Calendar'),
    polled(() => api('/api/setup/google-calendar/status'), googleView, (s) => Boolean(s.pending_url)),
  );
}

function whatsappSection() {
  return el(
    'section',
    { class: 'card setup-whatsapp', id: 'whatsapp', 'aria-labelledby': 'setup-whatsapp-title' },
    el('h2', { id: 'setup-whatsapp-title' }, 'WhatsApp'),
    el('p', {}, 'Kavio reads WhatsApp through a linked device of its own. Link it by scanning the code with your phone.'),
    el('h3', {}, 'Reading'),
    polled(() => api('/api/setup/whatsapp/status'), readerView, (s) => RUNNING_READER.has(s.state)),
    el('h3', {}, 'Sending replies'),
    polled(() => api('/api/setup/whatsapp-sender/status'), senderView, (s) => RUNNING_SENDER.has((s.sender || {}).state)),
  );
}

// The health board: the same checks as `doctor`, run afresh on each load.
function healthSection() {
  const box = el('div', { class: 'health-board' });
  const load = () =>
    fill(box, () => api('/api/setup/status'), (status) => [
      el('p', { class: 'health-summary' }, status.problems ? `${status.problems} ${status.problems === 1 ? 'check needs' : 'checks need'} attention.` : 'Every check passed.'),
      el(
        'ul',
        { class: 'list' },
        status.checks.map((c) =>
          el(
            'li',
            { class: 'health-check', 'data-ok': String(c.ok) },
            el('span', { class: `badge${c.ok === true ? ' is-ok' : ''}` }, c.ok === true ? 'ok' : c.ok === false ? 'problem' : 'unknown'),
            ' ',
            el('span', { class: 'item-title' }, c.name),
            el('p', { class: 'item-body' }, c.detail),
          ),
        ),
      ),
    ]);
  load();
  return el('section', { class: 'card setup-health', id: 'health', 'aria-labelledby': 'setup-health-title' },
    el('h2', { id: 'setup-health-title' }, 'Health'),
    el('button', { type: 'button', class: 'button', onclick: load }, 'Check again'),
    box);
}

// The provider's app-password page for the address the owner types; the
// window carries no provider address of its own.
function appPasswordHelper() {
  const address = el('input', { type: 'email', name: 'app-password-address', spellcheck: 'false', placeholder: 'you@example.org' });
  const slot = el('div', { class: 'app-password-slot' });
  const status = el('div', { class: 'form-status', role: 'status' });
  let table = null;
  const show = async () => {
    slot.replaceChildren();
    status.replaceChildren();
    try {
      table = table || (await api('/api/setup/links'));
    } catch (err) {
      status.replaceChildren(notice(err));
      return;
    }
    const domain = address.value.slice(address.value.lastIndexOf('@') + 1).trim().toLowerCase();
    const key = table.providers[domain];
    if (!key || !table.links[key]) return;
    slot.append(
      el('button', {
        type: 'button',
        class: 'button',
        'data-link': key,
        onclick: async () => {
          status.replaceChildren();
          try {
            await api('/api/setup/open', { body: { key } });
            status.replaceChildren('Opened in your browser.');
          } catch (err) {
            status.replaceChildren(notice(err));
          }
        },
      }, table.links[key].label),
    );
  };
  address.addEventListener('input', show);
  return el('div', { class: 'app-password' }, field('Your mail address', address), slot, status);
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
  const sending = el('div');
  fill(sending, load, (info) => sendForm(info));
  refreshFeeds();
  refreshSecrets();
  root.append(
    el('h1', {}, 'Set up'),
    healthSection(),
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
      appPasswordHelper(),
      mail,
      el('h3', {}, 'Sending'),
      el('p', {}, 'Replies you approve go out through your own mail server.'),
      sending),
    googleSection(),
    whatsappSection(),
  );
  const wanted = location.hash.slice(1);
  if (wanted && /^[a-z-]+$/.test(wanted)) document.getElementById(wanted)?.scrollIntoView({ block: 'start' });
}
