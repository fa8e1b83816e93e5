// The set-up page's one dialog: a titled box over the page, closed by its
// button, Escape or a click outside; focus returns where it was.
import { el } from '/kit/api.js';

export function openModal(title, ...content) {
  const before = document.activeElement;
  const close = el('button', { type: 'button', class: 'button', 'data-role': 'close' }, 'Close');
  const dialog = el(
    'dialog',
    { class: 'setup-modal', 'aria-labelledby': 'setup-modal-title' },
    el('h2', { id: 'setup-modal-title' }, title),
    ...content,
    el('div', { class: 'setup-modal-actions' }, close),
  );
  const done = () => {
    dialog.close();
  };
  close.addEventListener('click', done);
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) done();
  });
  dialog.addEventListener('close', () => {
    dialog.remove();
    if (before && before.isConnected && typeof before.focus === 'function') before.focus();
  });
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
  return dialog;
}
