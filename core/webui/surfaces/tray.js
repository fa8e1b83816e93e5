// One reply case of the in-tray: the conversation it answers, the two
// prepared replies with their labels, an edit of either, a dismissal, and
// the one tap that sends a reply exactly as shown. Reply texts are shown as
// text and kept in the page only: never in the address, storage or the
// console.
import { add, api, ApiError, el, notice } from '/kit/api.js';

const BODY_LIMIT = 4000;

// What a send answered, by case id, so the receipt outlives the reloads
// that follow it (the sent case no longer carries its options).
const receipts = new Map();

function speakerName(speaker) {
  if (speaker === 'owner') return 'You';
  if (speaker === 'unknown_sender' || !speaker) return 'Unknown sender';
  return String(speaker).startsWith('sender:') ? String(speaker).slice(7) : String(speaker);
}

function ageText(minutes) {
  if (!Number.isInteger(minutes) || minutes < 0) return '';
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} minute${minutes === 1 ? '' : 's'} ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} hour${hours === 1 ? '' : 's'} ago`;
  const days = Math.floor(hours / 24);
  return `${days} days ago`;
}

function conversationView(items) {
  const list = (Array.isArray(items) ? items : []).filter((m) => m && typeof m === 'object');
  if (!list.length) return null;
  return el(
    'ol',
    { class: 'reply-conversation', 'aria-label': 'The conversation' },
    list.map((m) => {
      const meta = [speakerName(m.speaker)];
      const age = ageText(m.age_minutes);
      if (age) meta.push(age);
      return el(
        'li',
        { class: m.is_from_me ? 'is-mine' : '' },
        el('p', { class: 'item-meta' }, meta.join(' · ')),
        typeof m.subject === 'string' && m.subject ? el('p', { class: 'reply-subject' }, m.subject) : null,
        el('p', { class: 'reply-text' }, typeof m.body === 'string' ? m.body : ''),
      );
    }),
  );
}

function channelWords(channel) {
  return channel === 'whatsapp' ? 'WhatsApp' : 'The mail server';
}

// The owner's words for a send's answer; nothing here claims more than
// the route said.
export function receiptText(answer, option, channel) {
  const label = option && option.label ? `"${option.label}"` : 'Your reply';
  switch (answer && answer.receipt) {
    case 'provider_accepted':
      // The server's own final line when the send read one, never made up.
      if (typeof answer.server_reply === 'string' && answer.server_reply)
        return `Sent: ${label}. ${channelWords(channel)} answered "${answer.server_reply}".`;
      return `Sent: ${label}. ${channelWords(channel)} accepted it.`;
    case 'outcome_unknown':
      return `${label} was handed over for sending, but whether it went out is not known. Actions shows what happened; do not send it again from elsewhere before you check.`;
    case 'reply_selected':
    case 'selection_already_recorded':
      return `${label} was already chosen; nothing more was sent.`;
    default:
      return `${label} was chosen; Kavio reported "${String((answer && answer.status) || 'unknown')}".`;
  }
}

export function receiptFor(caseId) {
  const r = receipts.get(caseId);
  return r ? el('p', { class: 'reply-receipt', role: 'status', 'data-receipt': r.receipt }, r.text) : null;
}

// `reload()` reads the waiting cases afresh and resolves when they show;
// `find(id)` is then the case's new item, if it is still listed.
export function replyItem(c, { reload, find, flash }) {
  const reply = c.reply;
  const item = el('li', { 'data-case': c.id, 'data-reply': reply.revision || '' });
  const status = el('div', { class: 'form-status', role: 'status' });
  let sending = false;

  const controls = () => [...item.querySelectorAll('button, textarea, input')];
  const freeze = (on) => {
    for (const b of controls()) b.disabled = on || (b.dataset.role === 'send' && warned && !confirmBox.checked);
  };

  // A refusal because the case moved on: the route's words on the case as
  // it now stands.
  const refusedThenReload = async (err) => {
    await reload();
    const fresh = find(c.id);
    if (fresh) {
      const place = fresh.querySelector('.form-status') || fresh;
      place.replaceChildren(notice(err));
    } else {
      flash(err.message);
    }
  };

  const post = async (path, body, done) => {
    if (sending) return;
    sending = true;
    freeze(true);
    status.replaceChildren();
    try {
      const answer = await api(path, { body });
      await done(answer);
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) {
        await refusedThenReload(err);
      } else {
        freeze(false);
        status.replaceChildren(notice(err));
      }
    } finally {
      sending = false;
    }
  };

  // A warned recipient is sent to only once the owner has confirmed exactly
  // the address shown.
  const warned = reply.recipient_warning === true && typeof reply.recipient === 'string' && reply.recipient !== '';
  const confirmBox = warned ? el('input', { type: 'checkbox', 'data-role': 'confirm-recipient' }) : null;
  const sendBody = (option) => {
    const body = { id: c.id, option_id: option.id, revision: reply.revision };
    if (warned && confirmBox.checked) body.confirm_recipient = reply.recipient;
    return body;
  };

  const send = (option) =>
    post('/api/responsibilities/reply', sendBody(option), async (answer) => {
      const text = receiptText(answer, option, reply.channel);
      receipts.set(c.id, { receipt: (answer && answer.receipt) || '', text });
      // The controls stay disabled: this case has had its one send.
      for (const b of controls()) b.remove();
      status.replaceChildren(receiptFor(c.id));
      await reload();
      // A sent reply settles its case, which then leaves the list: its
      // receipt stays in view above it.
      if (!find(c.id)) flash(text);
    });

  const dismiss = () =>
    post('/api/responsibilities/reply/decide', { id: c.id, decision: 'dismiss', revision: reply.revision }, async () => {
      await reload();
      flash('The replies were put away; nothing was sent.');
    });

  const editor = (option, area, buttons, opener) => {
    const id = `reply-edit-${c.id}-${option.id}`;
    const text = el('textarea', { id, rows: '5', maxlength: String(BODY_LIMIT), spellcheck: 'true' });
    text.value = typeof option.body === 'string' ? option.body : '';
    const hint = el('p', { class: 'form-status', role: 'status' });
    const close = () => {
      area.replaceChildren();
      buttons.hidden = false;
      opener.focus();
    };
    const form = el(
      'form',
      {
        class: 'reply-editor',
        onsubmit: (event) => {
          event.preventDefault();
          if (!text.value.trim()) {
            hint.replaceChildren('Write your version first.');
            text.focus();
            return;
          }
          post(
            '/api/responsibilities/reply/decide',
            { id: c.id, decision: 'edit', revision: reply.revision, option_id: option.id, body: text.value },
            async () => {
              await reload();
              flash(`Your version of "${option.label}" is saved. It is sent only when you tap Send.`);
            },
          );
        },
        onkeydown: (event) => {
          if (event.key === 'Escape' && !sending) close();
        },
      },
      el('div', { class: 'field' }, el('label', { for: id }, `Your version of "${option.label}"`), text),
      hint,
      el(
        'div',
        { class: 'actions' },
        el('button', { type: 'submit', class: 'button primary' }, 'Save my version'),
        el('button', { type: 'button', class: 'button', onclick: close }, 'Cancel'),
      ),
    );
    buttons.hidden = true;
    area.replaceChildren(form);
    text.focus();
  };

  const canSend = reply.current === true && reply.send_available === true && typeof reply.revision === 'string' && reply.revision;
  // Send stays off until a warned recipient is confirmed.
  const syncSend = () => {
    if (!warned || sending) return;
    for (const b of item.querySelectorAll('button[data-role="send"]')) b.disabled = !confirmBox.checked;
  };
  const options = (Array.isArray(reply.options) ? reply.options : []).filter((o) => o && (o.id === 'direct' || o.id === 'warmer'));
  const optionViews = options.map((o) => {
    const area = el('div');
    const buttons = el('div', { class: 'actions' });
    const edit = el(
      'button',
      { type: 'button', class: 'button', 'data-role': 'edit', onclick: () => editor(o, area, buttons, edit) },
      'Edit',
    );
    add(
      buttons,
      canSend
        ? el(
            'button',
            {
              type: 'button',
              class: 'button primary',
              'data-role': 'send',
              'aria-label': `Send "${o.label}"`,
              onclick: (event) => {
                // Disabled at once, so a second tap finds nothing to press.
                event.currentTarget.disabled = true;
                send(o);
              },
            },
            'Send',
          )
        : null,
      reply.current === true ? edit : null,
    );
    return el(
      'li',
      { class: 'reply-option', 'data-option': o.id },
      el('p', { class: 'item-title' }, o.label || ''),
      el('p', { class: 'reply-text' }, typeof o.body === 'string' ? o.body : ''),
      buttons,
      area,
    );
  });

  add(
    item,
    el('p', { class: 'item-meta' }, c.kind),
    el('p', { class: 'item-title' }, c.title),
    c.why ? el('p', {}, c.why) : null,
    el('p', { class: 'item-meta' }, `Waiting for ${c.waiting_for}`),
    conversationView(reply.original_conversation),
    reply.recipient ? el('p', { class: 'item-meta', 'data-recipient': '' }, `To ${reply.recipient}`) : null,
    warned ? recipientWarning(reply, confirmBox, () => syncSend()) : null,
    !canSend && reply.send_unavailable_reason ? el('p', { class: 'reply-warning', 'data-unavailable': '' }, reply.send_unavailable_reason) : null,
    !canSend && reply.send_recovery_label
      ? el('p', {}, el('a', { href: '/?surface=settings' }, reply.send_recovery_label))
      : null,
    el('ul', { class: 'plain reply-options', 'aria-label': 'Prepared replies' }, optionViews),
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'button', class: 'button', 'data-role': 'dismiss', onclick: dismiss }, 'Not needed'),
    ),
    status,
  );
  syncSend();
  return item;
}

// The warning about a recipient a sender's From field chose, with both
// addresses and the owner's confirmation of the one this reply goes to.
function recipientWarning(reply, confirmBox, onChange) {
  const known = (Array.isArray(reply.known_recipients) ? reply.known_recipients : []).filter((a) => typeof a === 'string' && a);
  const vaulted = reply.recipient_warning_reason === 'recipient_not_in_vault_for_name';
  const words = vaulted
    ? `The sender's name is someone you know, but not at ${reply.recipient}.`
    : "The sender's name shows another address or number than the one this reply goes to.";
  confirmBox.addEventListener('change', onChange);
  return el(
    'div',
    { class: 'reply-warning', 'data-recipient-warning': reply.recipient_warning_reason || '' },
    el('p', {}, `${words} Check the recipient before you send.`),
    vaulted && known.length
      ? el('p', { 'data-known-recipients': '' }, `You know them at ${known.join(', ')}.`)
      : null,
    el('p', {}, el('label', {}, confirmBox, ` Yes, this reply goes to ${reply.recipient}`)),
  );
}
