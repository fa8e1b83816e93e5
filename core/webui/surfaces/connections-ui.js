// The owner's connections in Settings: every registered server with its
// state, discovery of its tools and the approvals that let Kavio read
// through a tool or propose one as an action. Discovery grants nothing; each
// refusal shows beside the control that asked.
import { api, el, empty, loading, notice } from '/kit/api.js';

const EXPLAIN =
  "Discovering a server's tools allows it nothing. Kavio reads through a tool, or proposes one as an action for you to decide, only after you approve it here.";

const MODE_WORDS = { read: 'read', action: 'proposal', observation: 'source reading' };

// One control with its own status line beside it; `run` throws the refusal,
// or gives a text to show there.
function control(name, label, run, { primary = false } = {}) {
  const status = el('span', { class: 'form-status', role: 'status' });
  const button = el('button', { type: 'button', class: primary ? 'button primary' : 'button' }, label);
  button.addEventListener('click', async () => {
    button.disabled = true;
    status.replaceChildren();
    try {
      const said = await run();
      if (said && status.isConnected) status.replaceChildren(said);
    } catch (err) {
      if (status.isConnected) status.replaceChildren(notice(err));
    } finally {
      if (button.isConnected) button.disabled = false;
    }
  });
  return el('div', { class: 'actions connection-control', 'data-control': name }, button, status);
}

function toolItem(tool, selectable) {
  const box = el('input', { type: 'checkbox', checked: Boolean(tool.selected), disabled: !selectable });
  box.dataset.tool = tool.name;
  box.dataset.mode = tool.mode;
  return el(
    'li',
    { 'data-tool': tool.name },
    el(
      'label',
      { class: 'item-head' },
      box,
      el('span', { class: 'item-title' }, tool.title || tool.name),
      el('span', { class: 'item-meta' }, MODE_WORDS[tool.mode] || tool.mode),
      tool.selected ? el('span', { class: 'badge is-ok' }, 'approved') : null,
    ),
    tool.description ? el('p', { class: 'item-body' }, tool.description) : null,
  );
}

function checkedTools(item, mode) {
  return [...item.querySelectorAll(`input[type="checkbox"][data-mode="${mode}"]`)]
    .filter((box) => box.checked)
    .map((box) => box.dataset.tool);
}

function connectionItem(row, listing, operate) {
  const tools = ((listing && listing.capabilities) || []).filter((c) => c.kind === 'tool');
  const native = row.id.startsWith('native-');
  const item = el(
    'li',
    { 'data-connection': row.id },
    el(
      'div',
      { class: 'item-head' },
      el('span', { class: 'item-title' }, row.id),
      el('span', { class: `badge${row.enabled ? ' is-ok' : ''}`, 'data-field': 'state' }, row.enabled ? row.state || 'on' : 'off'),
      listing && listing.discovered ? el('span', { class: 'item-meta' }, `${tools.length} tools`) : null,
    ),
    row.last_error ? el('p', { class: 'item-body', 'data-field': 'last-error' }, `Last problem: ${row.last_error}`) : null,
  );
  item.append(control('discover', 'Discover tools', () => operate({ operation: 'discover', id: row.id }, 'discover')));
  if (row.enabled && !native) {
    item.append(control('disable', 'Switch off', () => operate({ operation: 'disable', id: row.id }, 'disable')));
  }
  if (!tools.length) {
    item.append(el('p', { class: 'item-meta' }, listing && listing.discovered ? 'The server offers no tools.' : 'Tools not discovered yet.'));
    return item;
  }
  const reads = tools.some((t) => t.mode === 'read');
  const actions = tools.some((t) => t.mode === 'action');
  item.append(el('ul', { class: 'list connection-tools', 'aria-label': `Tools of ${row.id}` }, tools.map((t) => toolItem(t, !native && t.mode !== 'observation'))));
  if (reads && !native) {
    item.append(
      control('approve_reads', 'Approve reads', () =>
        operate({ operation: 'approve_reads', id: row.id, tools: checkedTools(item, 'read') }, 'approve_reads'),
      ),
    );
  }
  if (actions && !native) {
    item.append(
      control('approve_actions', 'Allow as proposals', () =>
        operate({ operation: 'approve_actions', id: row.id, tools: checkedTools(item, 'action') }, 'approve_actions'),
      ),
    );
  }
  return item;
}

function registerForm(operate) {
  const id = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', id: 'connection-register-id' });
  const manifest = el('textarea', { rows: '4', spellcheck: 'false', id: 'connection-register-manifest' });
  const run = async () => {
    let parsed;
    try {
      parsed = JSON.parse(manifest.value);
    } catch {
      parsed = manifest.value;   // refused by the core like any bad description
    }
    await operate({ operation: 'register', id: id.value.trim(), manifest: parsed }, 'register');
    id.value = '';
    manifest.value = '';
    return 'Registered, switched off. Discover its tools, then approve what Kavio may use.';
  };
  return el(
    'div',
    { class: 'connection-register' },
    el('h3', {}, 'Register a server'),
    el('div', { class: 'field' }, el('label', { for: id.id }, 'Connection name'), id),
    el('div', { class: 'field' }, el('label', { for: manifest.id }, 'Server description (JSON)'), manifest),
    control('register', 'Register', run, { primary: true }),
  );
}

export function connectionsList() {
  const rows = el('div', { class: 'connection-rows' });
  let view = null;

  const draw = (flash) => {
    const listings = new Map((view.capability_connections || []).map((c) => [c.id, c]));
    const connections = view.connections || [];
    if (!connections.length) {
      rows.replaceChildren(empty('No connections yet. A server you register starts switched off.'));
    } else {
      rows.replaceChildren(
        el('ul', { class: 'list', 'aria-label': 'Connections' }, connections.map((c) => connectionItem(c, listings.get(c.id), operate))),
      );
    }
    if (flash) {
      const where = rows.querySelector(`li[data-connection="${CSS.escape(flash.id)}"] [data-control="${flash.control}"] .form-status`);
      if (where) where.replaceChildren(flash.text);
    }
  };

  // One operation; a refusal is thrown to the control that asked.
  async function operate(body, name) {
    const answer = await api('/api/connections', { body });
    if (name === 'discover') {
      view = { ...view, capability_connections: answer.capability_connections };
      const found = Object.keys((answer.inventory && answer.inventory.tools) || {}).length;
      draw({ id: body.id, control: 'discover', text: `Found ${found} tools. Nothing is approved until you approve it.` });
      return;
    }
    view = answer;
    draw(name === 'register' ? null : { id: body.id, control: name, text: 'Saved.' });
  }

  const load = async () => {
    rows.replaceChildren(loading());
    try {
      view = await api('/api/connections');
      draw();
    } catch (err) {
      rows.replaceChildren(notice(err, load));
    }
  };
  // Servers added elsewhere on the page show here too.
  const changed = () => {
    if (rows.isConnected) load();
    else document.removeEventListener('kavio:connections-changed', changed);
  };
  load();
  document.addEventListener('kavio:connections-changed', changed);

  return el(
    'section',
    { class: 'card', id: 'connection-list', 'aria-labelledby': 'connection-list-title' },
    el('h2', { id: 'connection-list-title' }, 'Connections'),
    el('p', {}, EXPLAIN),
    rows,
    registerForm(operate),
  );
}
