// Standing duties: what Kavio keeps quiet on its own, and the way back.
import { api, el, empty, fill, notice } from '/kit/api.js';
import { fieldId } from '/kit/form.js';
import { settingsView } from '/surfaces/settings/view.js';

export function standingDutiesCard() {
  const body = el('div');
  const status = el('div', { class: 'form-status', role: 'status' });
  const saved = el('p', { class: 'flash', role: 'status' });
  // One write; then the whole card is drawn again from the core's answer.
  async function write(button, key, value, done, undo) {
    saved.replaceChildren();
    status.replaceChildren();
    button.disabled = true;
    try {
      await api('/api/settings', { body: { key, value } });
    } catch (err) {
      if (undo) undo();
      status.replaceChildren(notice(err));
      button.disabled = false;
      return;
    }
    saved.replaceChildren(done);
    draw();
  }
  function dutyItem(d) {
    const box = el('input', { type: 'checkbox', id: fieldId(`duty-${d.id}`), checked: d.enabled, 'data-setting': `standing_duties.${d.id}` });
    box.addEventListener('change', () =>
      write(box, `standing_duties.${d.id}`, box.checked ? '1' : '0', `${d.label}: ${box.checked ? 'on' : 'off'}.`, () => {
        box.checked = !box.checked;
      }),
    );
    return el(
      'li',
      { class: 'duty', 'data-duty': d.id },
      el('div', { class: 'item-head' }, box, el('label', { for: box.id, class: 'item-title' }, d.label)),
      el('p', { class: 'item-body' }, d.description),
      el('p', { class: 'item-meta' }, `Covers: ${(d.coverage || []).join('; ')}. Never: ${(d.exclusions || []).join('; ')}.`),
    );
  }
  function dutyHistory(days) {
    if (!days || !days.length) return empty('No mail triage has run yet.');
    const heads = ['Day', 'Attempted', 'Reviewed', 'Unavailable', 'Changed', 'Handled'];
    return el(
      'table',
      { class: 'duty-history', 'aria-label': 'Mail triage history' },
      el('thead', {}, el('tr', {}, heads.map((h) => el('th', { scope: 'col' }, h)))),
      el(
        'tbody',
        {},
        days.map((d) =>
          el(
            'tr',
            { 'data-day': d.day },
            [d.day, d.attempted, d.reviewed, d.unavailable, d.source_changed, d.handled].map((v) =>
              el('td', {}, String(v)),
            ),
          ),
        ),
      ),
    );
  }
  function listOf(label, items, emptyText, render) {
    if (!items || !items.length) return empty(emptyText);
    return el('ul', { class: 'list', 'aria-label': label }, items.map(render));
  }
  let drawn = 0;
  function draw() {
    fill(
      body,
      () => settingsView(drawn++ > 0),
      (settings) => [
        el('ul', { class: 'list duties', 'aria-label': 'Standing duties' }, (settings.standing_duties || []).map(dutyItem)),
        el('h3', {}, 'Mail kept out of active work'),
        listOf('Handled mail', settings.handled_mail, 'No mail is being kept quiet.', (m) => {
          const restore = el('button', { type: 'button', class: 'button', 'data-setting': 'standing_duties.restore_message' }, 'Restore');
          restore.addEventListener('click', () =>
            write(restore, 'standing_duties.restore_message', m.id, `Restored: ${m.title}.`),
          );
          return el(
            'li',
            { 'data-message': String(m.id) },
            el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, m.title), restore),
            el('p', { class: 'item-meta' }, m.effect),
          );
        }),
        el('h3', {}, 'Mail triage, last 14 days'),
        dutyHistory(settings.duty_history),
        el('h3', {}, 'Quiet sources'),
        listOf('Quiet sources', settings.quiet_sources, 'No source is being left in the background.', (q) => {
          const reopen = el('button', { type: 'button', class: 'button', 'data-setting': 'standing_duties.source' }, 'Reopen');
          reopen.addEventListener('click', () =>
            write(reopen, 'standing_duties.source', { id: q.id, mode: 'contextual' }, `Reopened: ${q.title}.`),
          );
          return el(
            'li',
            { 'data-source': String(q.id) },
            el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, q.title), reopen),
          );
        }),
      ],
    );
  }
  draw();
  return el(
    'section',
    { class: 'card', id: 'standing-duties', 'aria-labelledby': 'duties-title' },
    el('h2', { id: 'duties-title' }, 'Standing duties'),
    el('p', {}, 'What Kavio keeps quiet on its own. Nothing here moves or deletes anything in your mailbox.'),
    body,
    status,
    saved,
  );
}
