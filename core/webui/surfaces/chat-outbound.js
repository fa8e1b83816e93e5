// Talk's cards: each message Kavio drafted at the owner's word, waiting for
// his tap on Send (or his own words in its place), the receipts of sent
// ones, the setup notice, and the open notices he may still answer here
// (Reply ties his next message to one, Done and Dismiss settle it). While a
// reply is composed a bridge line from the core's authored catalogue shows
// above the composer. Every text from the core goes in as text.
import { api, el, notice } from '/kit/api.js';

const PAGE = 8;

function requestKey() {
  if (crypto.randomUUID) return `talk-card-${crypto.randomUUID()}`;
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `talk-card-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// The same words as a reply card's: the name is someone he knows, but not
// at this address (or the name itself holds another address).
function recipientWarning(d) {
  const known = (Array.isArray(d.known_recipients) ? d.known_recipients : []).filter((a) => typeof a === 'string' && a);
  const vaulted = d.recipient_warning_reason === 'recipient_not_in_vault_for_name';
  const words = vaulted
    ? `${text(d.recipient)} is someone you know, but not at ${text(d.destination)}.`
    : 'The name shows another address or number than the one this message goes to.';
  return el(
    'div',
    { class: 'notice draft-warning', role: 'note', 'data-recipient-warning': text(d.recipient_warning_reason) },
    el(
      'p',
      {},
      `${words} Check the recipient before you send.`,
      vaulted && known.length ? ' ' : null,
      vaulted && known.length ? el('span', { 'data-known-recipients': '' }, `You know them at ${known.join(', ')}.`) : null,
    ),
  );
}

// `onReply(interaction)` learns the notice the next message answers (null
// when the owner lets it go).
export function talkCards({ onReply = () => {} } = {}) {
  const drafts = el('div', { class: 'talk-drafts', 'aria-label': 'Messages waiting for Send' });
  const receipts = el('div', { class: 'talk-receipts', role: 'status' });
  const setup = el('div', { class: 'talk-send-notice' });
  const interactions = el('div', { class: 'talk-interactions', 'aria-label': 'Earlier notices' });
  const more = el('div', { class: 'talk-interactions-more' });
  const bridge = el('p', { class: 'item-meta talk-bridge', hidden: true });
  const section = el('div', { class: 'talk-cards' }, setup, receipts, drafts, interactions, more);

  let offset = 0;
  let dialogue = null;   // the authored dialogue lines, read once
  let replying = null;   // the interaction the next message answers

  const showReceipt = (line) => {
    if (!line) return;
    receipts.replaceChildren(el('p', { class: 'talk-receipt', 'data-role': 'receipt' }, line));
  };

  function draftCard(d) {
    const body = el('p', { class: 'draft-body' }, text(d.body));
    const send = el('button', { type: 'button', class: 'button primary', 'data-role': 'draft-send' }, 'Send');
    const edit = el('button', { type: 'button', class: 'button', 'data-role': 'draft-edit' }, 'Edit');
    const status = el('div', { class: 'draft-status' });
    const actions = el('div', { class: 'actions' }, send, edit);
    const card = el(
      'article',
      { class: 'talk-draft card', 'data-action': Number.isInteger(d.action_id) ? d.action_id : null },
      el('p', { class: 'item-meta draft-to' }, 'To ', text(d.recipient)),
      // Where it really goes: the name may be one a stranger chose.
      d.destination ? el('p', { class: 'item-meta draft-destination' }, text(d.destination)) : null,
      d.recipient_warning === true ? recipientWarning(d) : null,
      d.subject ? el('p', { class: 'draft-subject' }, text(d.subject)) : null,
      body,
      actions,
      status,
    );
    send.addEventListener('click', async () => {
      if (send.disabled) return;
      send.disabled = edit.disabled = true;
      status.replaceChildren();
      try {
        const said = await api('/api/agency/decide', { body: { action_id: d.action_id, decision: 'approve' } });
        card.remove();
        showReceipt(said && said.receipt ? text(said.receipt.line) : '');
      } catch (err) {
        send.disabled = edit.disabled = false;
        status.replaceChildren(notice(err));
        if (err && err.status === 404) refresh();
      }
    });
    edit.addEventListener('click', () => {
      if (edit.disabled) return;
      const words = el('textarea', { class: 'draft-words', rows: '3', maxlength: '4000', 'aria-label': 'Message' });
      words.value = text(d.body);
      const save = el('button', { type: 'button', class: 'button primary', 'data-role': 'draft-save' }, 'Save');
      const cancel = el('button', { type: 'button', class: 'button', 'data-role': 'draft-cancel' }, 'Cancel');
      body.replaceWith(words);
      actions.replaceChildren(save, cancel);
      cancel.addEventListener('click', () => {
        words.replaceWith(body);
        actions.replaceChildren(send, edit);
      });
      save.addEventListener('click', async () => {
        if (save.disabled || !words.value.trim()) return;
        save.disabled = cancel.disabled = true;
        try {
          await api('/api/chat/outbound', { body: { action_id: d.action_id, body: words.value } });
          refresh();
        } catch (err) {
          save.disabled = cancel.disabled = false;
          status.replaceChildren(notice(err));
        }
      });
      words.focus();
    });
    return card;
  }

  async function showBridge() {
    try {
      if (!dialogue) {
        const catalog = await api('/api/chat/bridges');
        dialogue = Array.isArray(catalog && catalog.dialogue) ? catalog.dialogue.filter((l) => l && typeof l.text === 'string') : [];
      }
    } catch {
      dialogue = null;
      return;
    }
    if (!replying || !dialogue.length) return;
    const pick = dialogue[Math.floor(Math.random() * dialogue.length)];
    bridge.textContent = pick.text;
    bridge.dataset.bridge = text(pick.id);
    bridge.hidden = false;
  }

  function interactionCard(item) {
    const reply = el('button', { type: 'button', class: 'button primary', 'data-role': 'interaction-reply' }, 'Reply');
    const done = el('button', { type: 'button', class: 'button', 'data-role': 'interaction-done' }, 'Done');
    const dismiss = el('button', { type: 'button', class: 'button', 'data-role': 'interaction-dismiss' }, 'Dismiss');
    const status = el('div', { class: 'interaction-status' });
    const card = el(
      'article',
      { class: 'talk-interaction card', 'data-interaction': Number.isInteger(item.id) ? item.id : null },
      el('p', { class: 'interaction-message' }, text(item.message)),
      item.note ? el('p', { class: 'item-meta' }, text(item.note)) : null,
      el('div', { class: 'actions' }, reply, done, dismiss),
      status,
    );
    reply.addEventListener('click', () => {
      replying = item;
      for (const other of interactions.querySelectorAll('.talk-interaction')) other.removeAttribute('data-replying');
      card.dataset.replying = 'true';
      onReply(item);
      showBridge();
    });
    // One request key per card, so a repeated tap settles it once.
    const key = requestKey();
    const settle = async (state, button) => {
      if (button.disabled) return;
      reply.disabled = done.disabled = dismiss.disabled = true;
      status.replaceChildren();
      try {
        const said = await api('/api/chat/interactions', {
          body: { interaction_id: item.id, state, owner_quote: button.textContent, request_key: key },
        });
        if (said && said.status !== 'ok' && said.status !== 'stale') throw new Error('not settled');
        if (replying === item) clearReply();
        card.remove();
        if (said && said.status === 'stale') showReceipt(text(said.reason));
      } catch (err) {
        reply.disabled = done.disabled = dismiss.disabled = false;
        status.replaceChildren(notice(err));
      }
    };
    done.addEventListener('click', () => settle('addressed', done));
    dismiss.addEventListener('click', () => settle('dismissed', dismiss));
    return card;
  }

  function clearReply() {
    replying = null;
    bridge.hidden = true;
    bridge.textContent = '';
    onReply(null);
  }

  async function loadInteractions() {
    try {
      const page = await api(`/api/chat/interactions?offset=${offset}`);
      const items = Array.isArray(page && page.items) ? page.items.filter((i) => i && i.state === 'open') : [];
      interactions.replaceChildren(...items.slice(0, PAGE).map(interactionCard));
      more.replaceChildren();
      if (offset > 0 || (page && page.has_more)) {
        const prev = el('button', { type: 'button', class: 'button', 'data-role': 'interactions-newer', disabled: offset === 0 }, 'Newer');
        const next = el('button', { type: 'button', class: 'button', 'data-role': 'interactions-older', disabled: !(page && page.has_more) }, 'Older');
        prev.addEventListener('click', () => {
          offset = Math.max(0, offset - PAGE);
          loadInteractions();
        });
        next.addEventListener('click', () => {
          offset = Number.isInteger(page.next_offset) ? page.next_offset : offset + PAGE;
          loadInteractions();
        });
        more.append(prev, next);
      }
    } catch (err) {
      interactions.replaceChildren(notice(err, loadInteractions));
    }
  }

  async function loadDrafts() {
    try {
      const view = await api('/api/chat/outbound');
      const list = Array.isArray(view && view.drafts) ? view.drafts : [];
      drafts.replaceChildren(...list.map(draftCard));
      const last = Array.isArray(view && view.receipts) && view.receipts.length ? view.receipts[view.receipts.length - 1] : null;
      if (last && !receipts.childElementCount) showReceipt(text(last.line));
      setup.replaceChildren();
      if (view && view.notice && typeof view.notice === 'object') {
        setup.append(
          el('div', { class: 'notice', role: 'note', 'data-role': 'send-setup' },
            el('p', {}, text(view.notice.line)),
            view.notice.setup ? el('p', { class: 'item-meta' }, text(view.notice.setup)) : null),
        );
      }
    } catch (err) {
      drafts.replaceChildren(notice(err, loadDrafts));
    }
  }

  // One read after the other: the drafts first, then the notices.
  async function refresh() {
    await loadDrafts();
    await loadInteractions();
  }

  // The interaction the next message carries, then Talk is ordinary again.
  function takeReply() {
    if (!replying) return null;
    const id = replying.id;
    clearReply();
    for (const card of interactions.querySelectorAll('[data-replying]')) card.removeAttribute('data-replying');
    return Number.isInteger(id) ? id : null;
  }

  refresh();
  return { section, bridge, refresh, takeReply };
}
