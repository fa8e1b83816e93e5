// The review surface: promises Kavio detected in messages, waiting for the
// owner to keep or ignore them. The cards show the source message as
// received; nothing of this page goes to a model.
import { api, ApiError, el, empty, notice } from '/kit/api.js';

export const title = 'Review';

const REFUSED_TEXT = 'You ruled that this message holds no such promise, so Kavio cannot keep it. It stays here.';

function sourceLine(card) {
  if (card.when_local === null || card.when_local === undefined) return null;
  const who = card.is_from_me ? 'you wrote this' : `from ${card.sender_display || 'an unknown sender'}`;
  return el('p', { class: 'item-meta' }, `${who} · ${card.when_local} · ${card.source}`);
}

function cardView(card, decide) {
  return el(
    'li',
    { class: 'card review-card', 'data-promise': card.id },
    el('p', { class: 'item-title' }, card.phrase),
    sourceLine(card),
    typeof card.body === 'string' && card.body ? el('blockquote', { class: 'review-body' }, card.body) : null,
    el(
      'div',
      { class: 'review-actions' },
      el('button', { type: 'button', class: 'button', onclick: () => decide({ id: card.id, action: 'keep' }) }, 'Keep'),
      el('button', { type: 'button', class: 'button', onclick: () => decide({ id: card.id, action: 'ignore' }) }, 'Ignore'),
    ),
  );
}

export function mount(root) {
  const status = el('div', { 'aria-live': 'polite' });
  const list = el('div');
  root.append(
    el('h1', {}, 'Review'),
    el('p', {}, 'Promises Kavio noticed in your messages. Keep the ones you meant; ignore the rest.'),
    status,
    list,
  );

  async function load() {
    try {
      const data = await api('/api/review/pending');
      render(data.pending || [], data.resting || null);
    } catch (err) {
      list.replaceChildren(notice(err, load));
    }
  }

  async function decide(body) {
    status.replaceChildren();
    try {
      await api('/api/review/decide', { body });
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) status.replaceChildren(el('p', { class: 'notice', role: 'alert' }, REFUSED_TEXT));
      else status.replaceChildren(notice(err));
    }
    await load();
  }

  function render(cards, resting) {
    if (!cards.length) {
      // An empty list means nothing yet while model work rests: say so.
      const rest = resting ? ` ${resting[0].toUpperCase()}${resting.slice(1)}.` : '';
      list.replaceChildren(empty(`Nothing is waiting for your review.${rest}`));
      return;
    }
    list.replaceChildren(
      el('ul', { class: 'list review-list', 'aria-label': 'Promises waiting for review' }, cards.map((c) => cardView(c, decide))),
      el('button', { type: 'button', class: 'button', onclick: () => decide({ action: 'ignore_all' }) }, 'Ignore all'),
    );
  }

  load();
}
