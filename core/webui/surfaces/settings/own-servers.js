// The owner's own MCP servers, added switched off.
import { api, el, prose } from '/kit/api.js';
import { field, submitting } from '/kit/form.js';

const MANIFEST_HINT =
  'The description is a JSON object naming how Kavio starts or reaches the server, for example `{"transport": "stdio", "location": "local", "command": "/usr/local/bin/my-server", "args": []}`, or for a provider\'s own server `{"transport": "http", "location": "provider", "url": "https://mcp.example.com/mcp", "upstream_hosts": ["mcp.example.com"]}`; the core names what it refuses.';
const CONNECTIONS_WHERE =
  'Servers added here are listed under Connections below, where their tools are discovered and approved; `kavio-core connections list` shows them too.';

export function connectionsCard() {
  const id = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
  const manifest = el('textarea', { rows: '5', spellcheck: 'false' });
  const status = el('div', { class: 'form-status', role: 'status' });
  const saved = el('p', { class: 'flash', role: 'status' });
  const list = el('ul', { class: 'connection-list' });
  const form = el(
    'form',
    {
      class: 'actions connection-add',
      novalidate: true,
      onsubmit: async (event) => {
        event.preventDefault();
        saved.replaceChildren();
        let parsed;
        try {
          parsed = JSON.parse(manifest.value);
        } catch {
          parsed = manifest.value;   // the core words the refusal
        }
        let answer;
        const ok = await submitting(form, status, async () => {
          answer = await api('/api/connections/add', { body: { id: id.value.trim(), manifest: parsed } });
        });
        if (ok) {
          saved.replaceChildren('Registered disabled. Discover, review and approve specific reads before enabling.');
          document.dispatchEvent(new CustomEvent('kavio:connections-changed'));
          list.replaceChildren(
            ...answer.connections.map((c) => el('li', { 'data-connection': c.id }, `${c.id}: ${c.state}`)),
          );
        }
      },
    },
    field('Connection name', id),
    field('Server description (JSON)', manifest),
    el('p', { class: 'item-meta connection-hint' }, prose(MANIFEST_HINT)),
    el('button', { type: 'submit', class: 'button primary' }, 'Add'),
  );
  return el(
    'section',
    { class: 'card', id: 'connections', 'aria-labelledby': 'connections-title' },
    el('h2', { id: 'connections-title' }, 'Your own servers'),
    el('p', {}, 'A server you add starts switched off. Kavio reads from it only after you review and approve specific reads.'),
    el('p', { class: 'connection-where' }, prose(CONNECTIONS_WHERE)),
    form,
    status,
    saved,
    list,
  );
}
