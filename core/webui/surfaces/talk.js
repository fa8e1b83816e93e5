// Talk: the owner's conversation with Kavio. Each question gets a fresh
// turn id and is saved as the window's one pending pointer before it is
// sent, so that a reload can offer an unanswered question again; the pointer
// is cleared once the answer is in. The answer is read by one reader,
// whichever shape the core chose: a JSON body, or NDJSON `words` lines
// closed by one `final` or `error` line. Texts from the core go in as text
// only; nothing of a question or a reply goes into the address, storage or
// the console.
import { add, api, ApiError, el, empty, loading, notice, refusal, unreachable } from '/kit/api.js';
import { addDictation, addPlayButton } from '/surfaces/field-voice.js';
import { talkCards } from '/surfaces/chat-outbound.js';
import { protectedMemoryControls } from '/surfaces/conversation-bridge.js';

export const title = 'Talk';

// The longest question the pending pointer keeps.
const MESSAGE_LIMIT = 20000;
const INTERRUPTED_REPLY = 'interrupted';

const TEXT = {
  empty: 'Nothing has been said here yet. Write below to ask Kavio something.',
  thinking: 'Kavio is thinking…',
  stopping: 'Stopping…',
  stopped: 'Stopped before Kavio answered.',
  cut: 'The reply broke off before it was finished. Ask again for a whole answer.',
  failed: 'Not answered.',
  finishing: 'Kavio has already acted on this question and is finishing it.',
  unanswered: 'This question was not answered before the window was closed or reloaded:',
  keys: 'Enter sends, Shift+Enter starts a new line, Escape stops a reply.',
  steering: 'Your next message changes the direction of the last reply.',
};

function contentType(response) {
  return (response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
}

function errorLine(status, data) {
  const said = data && typeof data.error === 'string' && data.error ? data.error : 'The live reply was interrupted.';
  return new ApiError(status, said, { code: data && typeof data.code === 'string' ? data.code : '', retryable: true });
}

// Reads one answer of POST /api/chat. `onWords(textSoFar)` is called as
// streamed words arrive. Resolves to {reply} (the reply object), {error}
// (an ApiError with the core's words) or {cut: true} (a stream that ended
// without its closing line), each with the words shown so far.
export async function readAnswer(response, onWords = () => {}) {
  if (contentType(response) !== 'application/x-ndjson') {
    const text = await response.text().catch(() => null);
    if (text === null) return { cut: true, words: '' };
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (!response.ok) return { error: refusal(response.status, data), words: '' };
    if (!data || typeof data !== 'object' || Array.isArray(data)) return { cut: true, words: '' };
    return { reply: data, words: '' };
  }
  if (!response.body) return { cut: true, words: '' };
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  let words = '';
  const take = (line) => {
    if (!line.trim()) return null;
    let item;
    try {
      item = JSON.parse(line);
    } catch {
      return null;
    }
    if (!item || typeof item !== 'object') return null;
    if (item.type === 'words' && typeof item.text === 'string') {
      words += item.text;
      onWords(words);
      return null;
    }
    if (item.type === 'final' && item.data && typeof item.data === 'object') return { reply: item.data, words };
    if (item.type === 'error') return { error: errorLine(response.status, item.data), words };
    return null;
  };
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      return { cut: true, words };
    }
    if (chunk.done) break;
    buffered += decoder.decode(chunk.value, { stream: true });
    for (let nl = buffered.indexOf('\n'); nl >= 0; nl = buffered.indexOf('\n')) {
      const end = take(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      if (end) {
        reader.cancel().catch(() => {});
        return end;
      }
    }
  }
  return take(buffered + decoder.decode()) || { cut: true, words };
}

function freshTurnId() {
  if (crypto.randomUUID) return `talk-${crypto.randomUUID()}`;
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `talk-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Where a requested navigation opens, by the route the assistant named.
const NAVIGATION = { settings: 'settings', preferences: 'settings', calendar: 'calendar', threads: 'threads' };
const FOLLOW_MS = 600;

const text = (v) => (typeof v === 'string' ? v : '');
const span = (a, b) => (a || b ? `${text(a) || '?'}\u2013${text(b) || '?'}` : '');

// A plan the turn composed or prepared (its entries, estimates marked, and
// what is on the calendar), or a saved plan change (each changed block
// before and after, and why).
function planReceipt(r) {
  if (r.kind === 'change') {
    const rows = (Array.isArray(r.changed) ? r.changed : []).map((c) =>
      el('li', {}, `${text(c.title)}: ${span(c.before_start, c.before_end) || 'new'} \u2192 ${span(c.after_start, c.after_end) || 'removed'}`),
    );
    return el('div', { class: 'plan-receipt', 'data-role': 'plan-change' },
      el('ul', {}, rows),
      text(r.why) ? el('p', { class: 'item-meta', 'data-role': 'plan-change-why' }, text(r.why)) : null);
  }
  const entries = Array.isArray(r.entries) ? r.entries : [];
  const rows = entries.map((e) =>
    el('li', { 'data-estimate': e.estimate === true ? 'true' : 'false' },
      `${span(e.start_local, e.end_local)} ${text(e.title)}`,
      e.estimate === true ? [' ', el('span', { class: 'badge' }, 'estimate')] : null),
  );
  const count = entries.length;
  const line = count
    ? `${count} ${count === 1 ? 'entry' : 'entries'} from ${text(r.first_local)} to ${text(r.last_local)}`
    : 'No entries';
  const cal = r.calendar && typeof r.calendar === 'object' && Number.isInteger(r.calendar.calendar_entries)
    ? el('p', { class: 'item-meta', 'data-role': 'calendar-line' },
      r.calendar.calendar_entries
        ? `${r.calendar.calendar_entries} on your calendar from ${text(r.calendar.first_local)} to ${text(r.calendar.last_local)}`
        : 'Nothing on your calendar yet')
    : null;
  return el('div', { class: 'plan-receipt', 'data-role': 'plan-receipt' },
    el('p', { 'data-role': 'entries-line' }, line), el('ul', {}, rows), cal);
}

// Follows a running turn through GET /api/chat/operator: the progress line,
// the labelled steps, a day plan it drafted, and the navigation it asked
// for, opened here and acknowledged once. Texts go in as text only.
function follower(turnId, item) {
  const progress = el('p', { class: 'item-meta turn-progress', role: 'status' });
  const steps = el('ol', { class: 'turn-steps' });
  const extra = el('div', { class: 'turn-extra' });
  // Kept apart from the readings, so a correction in progress is not redrawn.
  const protectedBox = el('div', { class: 'turn-protected' });
  item.querySelector('.turn-answer').append(progress, steps, extra, protectedBox);
  const handled = new Set();
  let timer = null;
  let stopped = false;
  const show = (data) => {
    if (!data || typeof data !== 'object') return;
    if (typeof data.progress_words === 'string') progress.textContent = data.progress_words;
    if (Array.isArray(data.steps)) {
      steps.replaceChildren(
        ...data.steps
          .filter((s) => s && typeof s.label === 'string')
          .map((s) => el('li', { 'data-status': typeof s.status === 'string' ? s.status : '' }, s.label)),
      );
    }
    extra.replaceChildren();
    if (data.day_plan && typeof data.day_plan.local_date === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(data.day_plan.local_date)) {
      extra.append(
        el('p', {}, el('a', { href: `/?surface=calendar&date=${data.day_plan.local_date}`, 'data-role': 'day-plan' }, 'See the day plan')),
      );
    }
    if (data.plan_receipt && typeof data.plan_receipt === 'object') extra.append(planReceipt(data.plan_receipt));
    if (data.reply_status === 'partial') extra.append(el('span', { class: 'badge', 'data-role': 'partial' }, 'Partial'));
    const task = data.delegated_work;
    if (task && typeof task === 'object' && typeof task.status === 'string' && task.status) {
      extra.append(el('p', { class: 'item-meta', 'data-role': 'delegated-work', 'data-status': task.status },
        `Kept as a task: ${task.status.replace(/_/g, ' ')}`));
    }
    if (!protectedBox.children.length && Array.isArray(data.protected_memories)) {
      const controls = protectedMemoryControls(data.protected_memories);
      if (controls) protectedBox.append(controls);
    }
    if (Array.isArray(data.navigation)) for (const nav of data.navigation) navigate(nav);
  };
  const navigate = async (nav) => {
    if (!nav || typeof nav.step_key !== 'string' || handled.has(nav.step_key)) return;
    handled.add(nav.step_key);
    const surface = Object.prototype.hasOwnProperty.call(NAVIGATION, nav.route) ? NAVIGATION[nav.route] : null;
    try {
      await api('/api/chat/operator/ack', { body: { request_key: turnId, step_key: nav.step_key, opened: surface !== null } });
    } catch {
      handled.delete(nav.step_key);
      return;
    }
    if (surface === null) return;
    const link = el('a', { href: `/?surface=${surface}`, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
  };
  const poll = async () => {
    timer = null;
    if (stopped) return;
    try {
      show(await api(`/api/chat/operator?request_key=${encodeURIComponent(turnId)}`));
    } catch {
      // A missed reading is taken again at the next one.
    }
    if (!stopped) timer = setTimeout(poll, FOLLOW_MS);
  };
  timer = setTimeout(poll, FOLLOW_MS);
  return {
    // One last reading after the answer, so the steps show how it ended.
    async stop(final = true) {
      stopped = true;
      if (timer) clearTimeout(timer);
      if (!final) return;
      try {
        show(await api(`/api/chat/operator?request_key=${encodeURIComponent(turnId)}`));
      } catch {
        // the answer itself is already shown
      }
      if (!steps.children.length) progress.remove();
    },
  };
}

function turnItem({ id, question, reply, when }) {
  const answer = el('div', { class: 'turn-reply' });
  if (reply !== undefined) answer.textContent = reply;
  const item = el(
    'li',
    { class: 'turn', 'data-turn': Number.isInteger(id) ? id : null, 'data-state': reply !== undefined ? 'answered' : 'waiting' },
    typeof when === 'string' && when ? el('p', { class: 'item-meta turn-when' }, when) : null,
    el('div', { class: 'turn-question' }, el('span', { class: 'turn-who' }, 'You'), el('p', {}, question)),
    el('div', { class: 'turn-answer' }, el('span', { class: 'turn-who' }, 'Kavio'), answer),
  );
  return { item, answer };
}

// Talk as one section; `heading` is the tag of its title.
// A plan handle the owner chose to answer in Talk: the next message carries
// it once as `plan_context`, then Talk is ordinary again.
let nextPlanContext = null;
export function answerPlanInTalk(handle) {
  nextPlanContext = handle && typeof handle === 'object' ? handle : null;
}
export function pendingPlanContext() {
  return nextPlanContext;
}

function planBody(text, turnId, interactionId = null, steerFrom = null) {
  const body = { message: text, turn_id: turnId };
  if (typeof steerFrom === 'string' && steerFrom) body.steer_from = steerFrom;
  if (Number.isInteger(interactionId)) body.interaction_id = interactionId;
  if (nextPlanContext) {
    body.plan_context = nextPlanContext;
    nextPlanContext = null;
  }
  return body;
}

export function talk({ heading = 'h2' } = {}) {
  const turns = el('ol', { class: 'talk-turns' });
  const historyState = el('div', { class: 'talk-history-state' });
  const older = el('div', { class: 'talk-older' });
  const log = el('div', { class: 'transcript', role: 'log', 'aria-live': 'polite', 'aria-label': 'Conversation' }, older, historyState, turns);
  const pendingBox = el('div', { class: 'talk-pending' });
  const status = el('div', { class: 'talk-status' });
  const input = el('textarea', {
    id: 'chat-input',
    rows: '2',
    maxlength: String(MESSAGE_LIMIT),
    placeholder: 'Write to Kavio…',
    'aria-describedby': 'chat-keys',
  });
  const send = el('button', { type: 'submit', class: 'button primary', 'data-role': 'send' }, 'Send');
  const stop = el('button', { type: 'button', class: 'button', 'data-role': 'stop', 'aria-keyshortcuts': 'Escape', hidden: true }, 'Stop');

  // Drafts waiting for Send and the notices the owner may answer here.
  const cards = talkCards({
    onReply: (item) => {
      if (item) input.focus();
    },
  });

  let current = null;   // the turn on its way: {turnId, answer, item, stopping}
  let steerFrom = null;  // the finished turn the next message changes the direction of
  let before = null;    // the cursor of older turns, or null

  const showEmpty = () => {
    if (!turns.children.length && !current) historyState.replaceChildren(empty(TEXT.empty));
  };

  const setBusy = (busy) => {
    send.disabled = busy;
    stop.hidden = !busy;
    stop.disabled = false;
  };

  const clearPending = (turnId) =>
    api('/api/chat/operator/pending', { body: { pending: null, request_key: turnId } }).catch(() => {});

  const settle = (item, answer, data) => {
    if (data.interrupted) {
      item.dataset.state = 'stopped';
      const said = typeof data.reply === 'string' && data.reply && data.reply !== INTERRUPTED_REPLY ? data.reply : TEXT.stopped;
      answer.replaceChildren(el('span', { class: 'badge' }, 'Stopped'), ' ', said);
      if (typeof data.effect_receipt === 'string' && data.effect_receipt) answer.append(el('p', { class: 'item-meta' }, data.effect_receipt));
      return;
    }
    item.dataset.state = 'answered';
    answer.textContent = typeof data.reply === 'string' ? data.reply : '';
    if (Number.isInteger(data.chat_turn_id)) {
      // A question asked again under its own id is answered from its stored turn: shown once.
      turns.querySelectorAll(`[data-turn="${data.chat_turn_id}"]`).forEach((shown) => shown !== item && shown.remove());
      item.dataset.turn = String(data.chat_turn_id);
    }
    addPlayButton(item.querySelector('.turn-answer'), answer.textContent);
  };

  // `savedId`: the turn id of an unanswered question asked once more, so that
  // the core answers from the turn it stored meanwhile instead of a new one.
  async function ask(question, savedId = null) {
    const text = String(question).trim();
    if (current || !text) return false;
    const turnId = typeof savedId === 'string' && savedId ? savedId : freshTurnId();
    const steering = steerFrom;
    steerFrom = null;
    turns.querySelectorAll('[data-role="change-direction"]').forEach((b) => b.remove());
    status.replaceChildren();
    const { item, answer } = turnItem({ question: text });
    answer.textContent = TEXT.thinking;
    item.setAttribute('aria-busy', 'true');
    current = { turnId, item, answer, stopping: false };
    setBusy(true);
    status.replaceChildren();
    pendingBox.replaceChildren();
    historyState.querySelector('.state-empty')?.remove();
    turns.append(item);
    item.scrollIntoView({ block: 'end' });
    try {
      await api('/api/chat/operator/pending', { body: { pending: { id: turnId, question: text, context: null } } });
    } catch (err) {
      item.remove();
      current = null;
      setBusy(false);
      showEmpty();
      // The words go back to the composer; asking again from the notice takes them out.
      status.replaceChildren(
        notice(err, () => {
          if (input.value.trim() === text) input.value = '';
          ask(text);
        }),
      );
      return false;
    }
    let outcome;
    const follow = follower(turnId, item);
    try {
      const response = await fetch('/api/chat', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { Accept: 'application/x-ndjson', 'Content-Type': 'application/json' },
        body: JSON.stringify(planBody(text, turnId, cards.takeReply(), steering)),
      });
      outcome = await readAnswer(response, (words) => {
        item.dataset.state = 'streaming';
        answer.textContent = words;
      });
    } catch {
      outcome = { error: unreachable(), words: '' };
    }
    current = null;
    setBusy(false);
    item.removeAttribute('aria-busy');
    follow.stop();
    status.replaceChildren();
    if (outcome.reply) {
      settle(item, answer, outcome.reply);
      clearPending(turnId);
      if (outcome.reply.operator && typeof outcome.reply.operator === 'object' && !outcome.reply.interrupted) offerSteering(item, turnId);
      // A turn may have drafted a message or settled a notice.
      cards.refresh();
    } else if (outcome.error) {
      // Unanswered: the pointer stays, so a reload offers the question again.
      item.dataset.state = 'failed';
      answer.replaceChildren(...(outcome.words ? [outcome.words, ' '] : []), el('span', { class: 'badge is-bad' }, TEXT.failed));
      status.replaceChildren(notice(outcome.error, () => ask(text)));
    } else {
      item.dataset.state = 'cut';
      answer.replaceChildren(...(outcome.words ? [outcome.words, ' '] : []), el('span', { class: 'badge is-bad' }, 'Interrupted'));
      status.replaceChildren(el('div', { class: 'notice', role: 'alert' }, el('p', {}, TEXT.cut)));
    }
    return true;
  }

  // The last answered turn may be redirected: the next message continues it.
  function offerSteering(item, turnId) {
    turns.querySelectorAll('[data-role="change-direction"]').forEach((b) => b.remove());
    const change = el('button', { type: 'button', class: 'button', 'data-role': 'change-direction' }, 'Change direction');
    change.addEventListener('click', () => {
      steerFrom = turnId;
      change.setAttribute('aria-pressed', 'true');
      status.replaceChildren(el('p', { class: 'item-meta', role: 'status', 'data-role': 'steering' }, TEXT.steering));
      input.focus();
    });
    item.querySelector('.turn-answer').append(change);
  }

  async function stopTurn(force = false) {
    if (!current || (current.stopping && !force)) return;
    const turn = current;
    turn.stopping = true;
    stop.disabled = true;
    status.replaceChildren(el('p', { class: 'item-meta', role: 'status' }, TEXT.stopping));
    try {
      const said = await api('/api/chat/cancel', { body: force ? { turn_id: turn.turnId, stop: true } : { turn_id: turn.turnId } });
      if (current !== turn) return;
      if (said && said.ok === false && said.reason === 'finishing') {
        turn.stopping = false;
        stop.disabled = false;
        const anyway = el('button', { type: 'button', class: 'button', 'data-role': 'stop-anyway' }, 'Stop anyway');
        anyway.addEventListener('click', () => {
          anyway.disabled = true;
          stopTurn(true);
        });
        status.replaceChildren(el('div', { class: 'notice', role: 'alert' }, el('p', {}, TEXT.finishing), anyway));
      }
    } catch (err) {
      if (current !== turn) return;
      turn.stopping = false;
      stop.disabled = false;
      status.replaceChildren(notice(err, () => stopTurn(force)));
    }
  }

  function submit() {
    const text = input.value;
    if (current || !text.trim()) return;
    input.value = '';
    ask(text).then((sent) => {
      if (!sent && !input.value) input.value = text;
    });
  }

  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && !event.altKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      submit();
    }
  });
  // The second click of a double tap on Send may land on Stop, which
  // appears beside it: only a single click stops (keyboard activation has 0).
  stop.addEventListener('click', (event) => {
    if (event.detail <= 1) stopTurn();
  });

  const form = el(
    'form',
    {
      class: 'composer',
      'aria-label': 'Message Kavio',
      onsubmit: (event) => {
        event.preventDefault();
        submit();
      },
    },
    el('label', { for: 'chat-input', class: 'visually-hidden' }, 'Message'),
    input,
    send,
    stop,
  );
  addDictation(form, input);   // only where this machine can transcribe

  const section = el(
    'section',
    { class: 'chat talk card', 'aria-labelledby': 'chat-title' },
    el(heading, { id: 'chat-title' }, 'Talk'),
    log,
    cards.section,
    pendingBox,
    status,
    cards.bridge,
    form,
    el('p', { id: 'chat-keys', class: 'item-meta' }, TEXT.keys),
  );
  section.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && current) {
      event.preventDefault();
      stopTurn();
    }
  });

  const render = (list) => list.filter((t) => t && typeof t.question === 'string').map((t) =>
    turnItem({ id: t.id, question: t.question, reply: typeof t.reply === 'string' ? t.reply : '', when: t.display_time }).item,
  );

  const olderButton = () => {
    older.replaceChildren();
    if (!Number.isInteger(before)) return;
    const button = el('button', { type: 'button', class: 'button', 'data-role': 'older' }, 'Show earlier turns');
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      button.disabled = true;
      try {
        const page = await api(`/api/chat/history?before=${before}`);
        turns.prepend(...render(Array.isArray(page.turns) ? page.turns : []));
        before = Number.isInteger(page.before) ? page.before : null;
        olderButton();
      } catch (err) {
        button.disabled = false;
        older.replaceChildren(button, notice(err, () => button.click()));
      }
    });
    older.append(button);
  };

  async function loadHistory() {
    historyState.replaceChildren(loading('Loading the conversation…'));
    try {
      const page = await api('/api/chat/history?page=1');
      historyState.replaceChildren();
      turns.prepend(...render(Array.isArray(page.turns) ? page.turns : []));
      before = Number.isInteger(page.before) ? page.before : null;
      olderButton();
      showEmpty();
      log.scrollTop = log.scrollHeight;
      return true;
    } catch (err) {
      historyState.replaceChildren(notice(err, () => loadHistory().then((ok) => ok && loadPending())));
      return false;
    }
  }

  async function loadPending() {
    let saved;
    try {
      saved = (await api('/api/chat/operator/pending')).pending;
    } catch (err) {
      pendingBox.replaceChildren(notice(err, loadPending));
      return;
    }
    if (current || !saved || typeof saved.question !== 'string' || !saved.question) {
      pendingBox.replaceChildren();
      return;
    }
    // A reply the core saved meanwhile is shown, not asked again.
    let state = null;
    if (typeof saved.id === 'string' && saved.id) {
      try {
        state = await api(`/api/chat/operator?request_key=${encodeURIComponent(saved.id)}&recover=1`);
      } catch {
        state = null;   // offered again below
      }
      if (current) return;
      const reply = state && typeof state.saved_reply === 'string' ? state.saved_reply
        : state && typeof state.saved_grounded_reply === 'string' ? state.saved_grounded_reply : null;
      if (reply !== null) {
        const shownId = state && Number.isInteger(state.chat_turn_id) ? String(state.chat_turn_id) : null;
        if (shownId) turns.querySelector(`[data-turn="${shownId}"]`)?.remove();
        const { item } = turnItem({ id: state.chat_turn_id, question: saved.question, reply });
        item.dataset.recovered = 'true';
        turns.append(item);
        if (state.status !== 'starting') offerSteering(item, saved.id);   // only a run's reply can be redirected
        // The pointer stays until the next question, so every reload shows the reply here.
        pendingBox.replaceChildren();
        return;
      }
    }
    // A plain turn (no agent run under its id) is asked again under its own
    // id, so that an answer the core stored after the window let go is the
    // one shown, never a second turn; a stopped or cut run starts afresh.
    const againId = state && state.status === 'starting' ? saved.id : null;
    const again = el('button', { type: 'button', class: 'button primary', 'data-role': 'ask-again' }, 'Ask again');
    const drop = el('button', { type: 'button', class: 'button', 'data-role': 'let-go' }, 'Forget it');
    again.addEventListener('click', () => {
      if (!again.disabled) ask(saved.question, againId);
    });
    drop.addEventListener('click', async () => {
      if (drop.disabled) return;
      again.disabled = drop.disabled = true;
      try {
        await api('/api/chat/operator/pending', { body: { pending: null, request_key: saved.id } });
        pendingBox.replaceChildren();
      } catch (err) {
        again.disabled = drop.disabled = false;
        pendingBox.append(notice(err));
      }
    });
    pendingBox.replaceChildren(
      el(
        'div',
        { class: 'talk-unanswered', 'data-pending': 'true' },
        el('p', {}, TEXT.unanswered),
        el('blockquote', { class: 'turn-question' }, saved.question),
        el('div', { class: 'actions' }, again, drop),
      ),
    );
  }

  // Reads one at a time: the history first, then the saved pointer.
  loadHistory().then((ok) => ok && loadPending());

  return { section, input, ask, stop: stopTurn };
}

// The panel of the start surface.
export function chatPanel() {
  return talk().section;
}

export function mount(root) {
  add(root, talk({ heading: 'h1' }).section);
}
