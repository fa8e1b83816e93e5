// The folders Kavio may read (GET/POST /api/intake/files): each admitted
// folder with whether it is there, add and remove, and a short note saved
// into Kavio's own notes folder (POST /api/intake/note). Refusals show in
// the core's words beside the form that caused them.
import { api, el, empty, fill, notice } from '/kit/api.js';
import { timeElement } from '/kit/owner-time.js';

function rootsView(data, change) {
  const roots = data.roots || [];
  const exts = (data.supported_extensions || []).join(', ');
  return el(
    'div',
    {},
    roots.length
      ? el('ul', { class: 'list corpus-roots', 'aria-label': 'Folders Kavio may read' }, roots.map((r) =>
          el('li', { class: 'corpus-root', 'data-path': r.path, 'data-exists': r.exists ? 'true' : 'false' },
            el('span', { class: 'item-title' }, r.path),
            r.exists ? null : el('span', { class: 'badge' }, 'missing'),
            el('button', { type: 'button', class: 'button', onclick: () => change({ operation: 'remove_root', path: r.path }) }, 'Remove'))))
      : empty('No folder is admitted yet.'),
    el('p', { class: 'item-meta corpus-limits' },
      [exts ? `Reads ${exts} files` : '', Number.isInteger(data.max_file_kb) ? `up to ${data.max_file_kb} KB each` : ''].filter(Boolean).join(', ')),
    data.last_scan ? el('p', { class: 'item-meta corpus-last-scan' }, 'Last read: ', timeElement(data.last_scan.at || data.last_scan.finished_at || '')) : null,
    data.last_scan && Array.isArray(data.last_scan.skipped) && data.last_scan.skipped.length
      ? el('p', { class: 'item-meta corpus-skipped' }, data.last_scan.skipped.join('; '))
      : null,
  );
}

export function corpusControl() {
  const list = el('div');
  const status = el('div', { class: 'form-status', role: 'status' });
  const load = () => fill(list, () => api('/api/intake/files'), (data) => rootsView(data, change));
  async function change(body) {
    status.replaceChildren();
    try {
      await api('/api/intake/files', { body });
    } catch (err) {
      status.replaceChildren(notice(err));
    }
    load();
  }
  const folder = el('input', { type: 'text', name: 'corpus-folder', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Folder to add' });
  const add = el('form', { class: 'corpus-add' }, folder, el('button', { type: 'submit', class: 'button' }, 'Add folder'));
  add.addEventListener('submit', (e) => {
    e.preventDefault();
    change({ operation: 'add_root', path: folder.value.trim() }).then(() => {
      if (!status.childNodes.length) folder.value = '';
    });
  });
  const noteText = el('textarea', { name: 'corpus-note', rows: '2', maxlength: '65536', 'aria-label': 'A note for Kavio' });
  const noteStatus = el('div', { class: 'form-status', role: 'status' });
  const note = el('form', { class: 'corpus-note' }, noteText, el('button', { type: 'submit', class: 'button' }, 'Save note'), noteStatus);
  note.addEventListener('submit', async (e) => {
    e.preventDefault();
    noteStatus.replaceChildren();
    try {
      await api('/api/intake/note', { body: { text: noteText.value } });
      noteText.value = '';
      noteStatus.replaceChildren('Saved in your notes folder.');
      load();
    } catch (err) {
      noteStatus.replaceChildren(notice(err));
    }
  });
  load();
  return el(
    'section',
    { class: 'card corpus-control', id: 'corpus', 'aria-labelledby': 'corpus-title' },
    el('h2', { id: 'corpus-title' }, 'Folders Kavio may read'),
    el('p', {}, 'Kavio reads text and Markdown files only from the folders listed here.'),
    list,
    add,
    status,
    el('h3', {}, 'A note for Kavio'),
    note,
  );
}
