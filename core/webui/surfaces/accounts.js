// Accounts: each way Kavio reaches the owner's accounts, one row each, as
// GET /api/accounts derives them (state, account, what it brings, one line,
// a QR code, a link) with the row's buttons; the list polls while a row is
// pending. The WhatsApp row also shows the reader's pairing status and the
// session it reads, links the profile's session with the code the core
// shows, and switches reading off.
import { ApiError, api, el, fill, notice } from '/kit/api.js';
import { qrCanvas } from '/surfaces/setup.js';

export const title = 'Accounts';

const RUNNING = new Set(['waiting_qr', 'qr_ready']);
const INVALID_SESSION = 'The WhatsApp session setting is not valid';

function whatsappView(status, act) {
  const session = status.session || {};
  const current = (session.candidates || []).find((c) => c.use === session.use);
  const buttons = [];
  if (!RUNNING.has(status.state)) {
    buttons.push(
      el('button', { type: 'button', class: 'button primary', 'data-action': 'pair', onclick: () => act(() => api('/api/setup/whatsapp/pair', { body: {} })) },
        status.state === 'paired' ? 'Link again' : 'Link WhatsApp'),
    );
  }
  if (session.enabled) {
    buttons.push(
      el('button', { type: 'button', class: 'button', 'data-use': 'off', onclick: () => act(() => api('/api/setup/whatsapp/session', { body: { use: 'off' } })) },
        'Switch reading off'),
    );
  }
  return el(
    'div',
    { class: 'account-row-body', 'data-state': status.state, 'data-reading': session.enabled ? 'on' : 'off' },
    el('p', { class: 'item-meta account-reading' },
      session.enabled ? `Kavio reads WhatsApp${current ? ` from ${current.label}` : ''}.` : 'WhatsApp reading is off.'),
    el('p', { class: 'account-message' }, status.message),
    status.state === 'qr_ready' && status.qr ? qrCanvas(status.qr, 'WhatsApp pairing code') : null,
    status.state === 'qr_ready' && Number.isInteger(status.expires_in_seconds)
      ? el('p', { class: 'item-meta account-expires' }, `The pairing window closes in ${status.expires_in_seconds} s.`)
      : null,
    status.reason ? el('p', { class: 'item-meta account-reason' }, status.reason) : null,
    status.next_step ? el('p', { class: 'item-meta next-step' }, status.next_step) : null,
    buttons.length ? el('div', { class: 'form-actions' }, buttons) : null,
  );
}

// The status and session routes fail as a whole when the configured session
// path is refused; the core answered, so the row says what is wrong.
async function whatsappStatus() {
  try {
    return await api('/api/setup/whatsapp/status');
  } catch (err) {
    if (err instanceof ApiError && err.status >= 500 && err.status !== 503) return { invalid: true };
    throw err;
  }
}

function whatsappRow() {
  const box = el('div');
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  let timer = null;
  const refresh = () =>
    fill(box, whatsappStatus, (data) => {
      clearTimeout(timer);
      if (data.invalid) return el('p', { class: 'notice account-invalid', role: 'alert' }, INVALID_SESSION);
      if (RUNNING.has(data.state) && box.isConnected) timer = setTimeout(refresh, 1500);
      return whatsappView(data, act);
    });
  async function act(work) {
    status.replaceChildren();
    try {
      await work();
    } catch (err) {
      status.replaceChildren(notice(err));
    }
    refresh();
  }
  refresh();
  return el(
    'section',
    { class: 'card account-row accounts-whatsapp', id: 'whatsapp', 'aria-labelledby': 'accounts-whatsapp-title' },
    el('h2', { id: 'accounts-whatsapp-title' }, 'WhatsApp'),
    el('p', {}, 'Kavio reads WhatsApp through a linked device of its own; it never sends from this link.'),
    box,
    status,
  );
}

const STATE_WORDS = { off: 'Not connected', pending: 'Waiting for you', on: 'Connected', error: 'Needs attention' };

function buttonsFor(row, operate) {
  // 'none': nothing on this page can finish it; the row's detail says what is needed.
  if (row.control === 'soon' || row.control === 'none') return [];
  const out = [];
  const button = (op, label, primary) =>
    el('button', { type: 'button', class: primary ? 'button primary' : 'button', 'data-operation': op, onclick: () => operate(op) }, label);
  if (row.state === 'error') out.push(button('retry', 'Try again', true));
  else if (row.state === 'off') out.push(button('connect', row.control === 'allow' ? 'Allow' : row.control === 'scan' ? 'Scan' : 'Sign in', true));
  if (row.id === 'apple' && row.state !== 'pending') out.push(button('pair', 'Pair iPhone'));
  if (row.actions_operation) out.push(button(row.actions_operation, 'Let Kavio send mail'));
  if (row.state === 'on') out.push(button('disconnect', 'Disconnect'));
  return out;
}

function providerView(row, operate) {
  return el(
    'div',
    { class: 'account-provider-body' },
    el('p', { class: 'account-state', 'data-state': row.state }, STATE_WORDS[row.state] || row.state),
    row.account ? el('p', { class: 'account-name' }, row.account) : null,
    row.brings && row.brings.length ? el('p', { class: 'item-meta account-brings' }, row.brings.join(' · ')) : null,
    row.detail ? el('p', { class: 'account-detail' }, row.detail) : null,
    row.qr ? el('img', { class: 'account-qr', src: row.qr, alt: `${row.name} pairing code` }) : null,
    row.link ? el('a', { class: 'account-link', href: row.link.url, target: '_blank', rel: 'noopener' }, row.link.label) : null,
    el('div', { class: 'form-actions' }, buttonsFor(row, operate)),
  );
}

function providerRow(row, refresh) {
  const box = el('div');
  const status = el('div', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  const account = row.id === 'google' && row.state !== 'on' && row.control !== 'none'
    ? el('input', { type: 'email', class: 'account-address', placeholder: 'Google address (optional)', 'aria-label': 'Google address' })
    : null;
  async function operate(operation) {
    status.replaceChildren();
    const body = { provider: row.id, operation };
    if (account && account.value.trim()) body.account = account.value.trim();
    try {
      await api('/api/accounts', { body });
    } catch (err) {
      status.replaceChildren(notice(err));
    }
    refresh();
  }
  box.append(providerView(row, operate));
  return el(
    'section',
    { class: 'card account-row account-provider', 'data-provider': row.id, 'data-control': row.control, 'data-state': row.state },
    el('h2', {}, row.name),
    account,
    box,
    status,
  );
}

function providerList() {
  const list = el('div', { class: 'account-providers' });
  let timer = null;
  let whatsapp = null;
  const refresh = () =>
    fill(list, () => api('/api/accounts'), (data) => {
      clearTimeout(timer);
      const rows = data.providers || [];
      if (rows.some((r) => r.state === 'pending') && list.isConnected) timer = setTimeout(refresh, 1500);
      return rows.map((row) => {
        if (row.id !== 'whatsapp') return providerRow(row, refresh);
        whatsapp = whatsapp || whatsappRow();
        whatsapp.dataset.provider = 'whatsapp';
        whatsapp.dataset.state = row.state;
        return whatsapp;
      });
    });
  refresh();
  return list;
}

export function mount(root) {
  root.append(el('h1', {}, 'Accounts'), providerList());
}
