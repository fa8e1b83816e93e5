// Taking a planned item out of the day and the owner's notes on it. A
// removal is kept for good; a note says why, for that day or as a standing
// preference, and a note can be withdrawn.
import { add, api, el, empty, fill } from '/kit/api.js';

const NOTE_LIMIT = 1000;

// The button that removes one block; the token proves the page saw the
// block as it is stored now.
export function removeButton(block, act) {
  return el(
    'button',
    {
      type: 'button',
      class: 'button',
      'data-action': 'remove',
      'aria-label': `Take "${block.title}" out of today`,
      onclick: () =>
        act(() => api('/api/agenda/remove', { body: { block_id: block.id, token: block.removal_token } }), 'Taken out. You can say why below.'),
    },
    'Take out',
  );
}

// The optional explanation of one removal: for this time or as a standing
// preference.
export function explanationForm(removal, act, prefix = 'removal-note') {
  const id = `${prefix}-${removal.removal_id}`;
  const text = el('textarea', { id, name: 'explanation', rows: '2', maxlength: String(NOTE_LIMIT) });
  const kind = el(
    'select',
    { id: `${id}-kind`, name: 'kind' },
    el('option', { value: 'occurrence', selected: true }, 'Just this time'),
    el('option', { value: 'preference' }, 'Always, as my preference'),
  );
  return el(
    'form',
    {
      class: 'removal-note-form',
      onsubmit: (event) => {
        event.preventDefault();
        act(
          () => api('/api/agenda/removal-feedback', { body: { removal_id: removal.removal_id, explanation: text.value, kind: kind.value } }),
          'Noted.',
        );
      },
    },
    el('div', { class: 'field' }, el('label', { for: id }, 'Why (optional)'), text),
    el('div', { class: 'field' }, el('label', { for: `${id}-kind` }, 'This note is'), kind),
    el('div', { class: 'form-actions' }, el('button', { type: 'submit', class: 'button' }, 'Save note')),
  );
}

function noteItem(note, act) {
  const withdrawn = Boolean(note.withdrawn_at);
  return add(
    el('li', { class: `removal-note${withdrawn ? ' is-withdrawn' : ''}`, 'data-note': note.id, 'data-kind': note.kind }),
    el('p', {}, note.text),
    el('p', { class: 'item-meta' }, note.kind === 'preference' ? 'Your standing preference' : 'About this time only', withdrawn ? ' · withdrawn' : ''),
    withdrawn
      ? null
      : el('button', { type: 'button', class: 'button', 'data-action': 'withdraw', onclick: () => act(() => api('/api/agenda/removal-withdraw', { body: { note_id: note.id } }), 'Withdrawn.') }, 'Withdraw'),
  );
}

function removalItem(removal, act) {
  const notes = removal.notes || [];
  return add(
    el('li', { class: 'removal', 'data-removal': removal.removal_id }),
    el('p', { class: 'item-title' }, removal.title),
    el('p', { class: 'item-meta' }, removal.local_date, removal.preference ? ' · a standing preference' : removal.explained ? ' · explained' : ''),
    notes.length ? el('ul', { class: 'list removal-notes' }, notes.map((n) => noteItem(n, act))) : null,
    explanationForm(removal, act),
  );
}

// The removals of the last two weeks into `box`.
export function recentRemovals(box, act) {
  return fill(box, () => api('/api/agenda/removals'), (data) => {
    const list = (data && data.removals) || [];
    if (!list.length) return empty('Nothing was taken out of your days lately.');
    return el('ul', { class: 'list removals' }, list.map((r) => removalItem(r, act)));
  });
}
