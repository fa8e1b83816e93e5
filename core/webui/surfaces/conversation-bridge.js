// What Talk carries across a conversation: the bridge line while a turn
// waits, and the protected memories a reply used.
//
// The owner's controls for protected memories: facts Kavio took from his
// own local chat turns, which only he changes, and only from this window.
// Each match offers Forget, and Correct with the corrected words; the
// change goes to POST /api/chat/protected-memory under a fresh request key,
// kept for the match so that a second press repeats the same command.
// Texts from the core go in as text only.
import { api, el } from '/kit/api.js';

const ROUTE = '/api/chat/protected-memory';

const TEXT = {
  heading: 'Remembered from your own words here',
  forget: 'Forget',
  correct: 'Correct',
  placeholder: 'The corrected fact',
  sending: 'Changing…',
  executed: { forget: 'Forgotten.', correct: 'Corrected.' },
  stale: 'This memory changed since it was shown. Ask again to see it as it is now.',
  denied: 'Local memory changes are off in Settings.',
  invalid: 'Write the corrected fact as a statement, not a question.',
  waiting: 'The change is saved and waits for your OK.',
  failed: 'Kavio could not make this change.',
};

function requestKey() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return 'pm-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function send(command) {
  let response;
  try {
    response = await fetch(ROUTE, {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify(command),
    });
  } catch {
    return { status: 'unreachable' };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (response.status === 400) return { status: 'invalid' };
  return data && typeof data.status === 'string' ? data : { status: 'failed' };
}

function outcomeText(status, operation) {
  if (status === 'executed') return TEXT.executed[operation];
  if (status === 'stale_selection') return TEXT.stale;
  if (status === 'permission_denied') return TEXT.denied;
  if (status === 'invalid') return TEXT.invalid;
  if (status === 'proposed' || status === 'approved') return TEXT.waiting;
  return TEXT.failed;
}

function matchItem(match) {
  const keys = {};
  const line = el('p', { class: 'protected-memory-fact' }, `${match.key}: ${match.value}`);
  const said = el('p', { class: 'item-meta protected-memory-outcome', role: 'status' });
  const text = el('input', { type: 'text', class: 'protected-memory-text', maxlength: '500', placeholder: TEXT.placeholder });
  text.setAttribute('aria-label', TEXT.placeholder);
  const forget = el('button', { type: 'button', 'data-role': 'forget' }, TEXT.forget);
  const correct = el('button', { type: 'button', 'data-role': 'correct' }, TEXT.correct);
  const item = el('li', { class: 'protected-memory', 'data-id': String(match.id) }, line, text, correct, forget, said);
  let busy = false;
  async function change(operation) {
    if (busy) return;
    const words = text.value.trim();
    if (operation === 'correct' && (!words || words.endsWith('?'))) {
      said.textContent = TEXT.invalid;
      item.dataset.state = 'invalid';
      return;
    }
    const intent = operation === 'correct' ? `correct:${words}` : 'forget';
    keys[intent] = keys[intent] || requestKey();
    const command = { id: match.id, revision: match.revision, operation, request_key: keys[intent] };
    if (operation === 'correct') command.text = words;
    busy = true;
    forget.disabled = correct.disabled = true;
    said.textContent = TEXT.sending;
    const answer = await send(command);
    busy = false;
    said.textContent = outcomeText(answer.status, operation);
    item.dataset.state = answer.status;
    const settled = answer.status === 'executed' || answer.status === 'stale_selection';
    forget.disabled = correct.disabled = settled;
    text.disabled = settled;
  }
  forget.addEventListener('click', () => change('forget'));
  correct.addEventListener('click', () => change('correct'));
  return item;
}

// A section listing the matches ({id, revision, key, value}), none when
// there are none.
export function protectedMemoryControls(matches) {
  if (!Array.isArray(matches) || matches.length === 0) return null;
  return el(
    'section',
    { class: 'protected-memories' },
    el('h3', {}, TEXT.heading),
    el('ul', {}, ...matches.slice(0, 5).map(matchItem)),
  );
}

// ---- the bridge line ----

const MAX_CANDIDATES = 6;
let catalog = null;

// Asks the core for a line to bridge a turn that is still on its way,
// offering up to six of the catalogue's dialogue lines; the core may choose
// none. Resolves to the line's text, or '' when nothing is to be said.
export async function bridgeLine(turnId) {
  try {
    catalog = catalog || (await api('/api/chat/bridges'));
    const candidates = (catalog.dialogue || []).slice(0, MAX_CANDIDATES).map((d) => d.id);
    if (!candidates.length) return '';
    const reply = await api('/api/chat/bridge', { body: { turn_id: turnId, candidates } });
    const chosen = reply && reply.bridge;
    if (typeof chosen === 'string') return chosen;
    const line = chosen && (catalog.dialogue || []).find((d) => d.id === chosen.id);
    return line ? line.text : '';
  } catch {
    return '';   // a bridge is a courtesy; the turn itself reports its own failure
  }
}
