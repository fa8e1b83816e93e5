// The one way the window talks to the core: same-origin JSON requests with
// the session cookie, and every refusal turned into an owner-worded notice.

export const SIGN_IN_TEXT =
  'This window is not signed in. Open the link `kavio-core serve` printed when it started; it signs this browser in. An older link stops working when Kavio restarts: the current one is in the file `window-link` in Kavio\'s profile folder while it runs.';

// A refusal or failure of one request, worded for the owner.
export class ApiError extends Error {
  constructor(status, message, { code = '', retryable = false, signedOut = false } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.retryable = retryable;
    this.signedOut = signedOut;
  }
}

function errorFor(status, body) {
  const said = body && typeof body.error === 'string' ? body.error : '';
  const code = body && typeof body.code === 'string' ? body.code : '';
  if (status === 401) return new ApiError(401, SIGN_IN_TEXT, { signedOut: true });
  if (status === 503) {
    return new ApiError(503, said || 'Part of Kavio is busy or not running. Try again in a moment.', {
      code,
      retryable: true,
    });
  }
  if (status === 429) {
    const daily = code === 'model_daily_allowance';
    return new ApiError(429, said || 'The model service asked Kavio to slow down. Try again in a moment.', {
      code,
      retryable: !daily,
    });
  }
  if (status >= 500) {
    return new ApiError(status, 'Something went wrong inside Kavio. Try again; if it keeps happening, restart Kavio.', {
      code,
      retryable: true,
    });
  }
  if (status === 404 && said === 'not found') {
    return new ApiError(404, 'This part of Kavio is not available in this version.', { code });
  }
  return new ApiError(status, said || `Kavio refused the request (${status}).`, { code });
}

// GET by default; `body` is sent as JSON with POST. Resolves to the decoded
// reply, rejects with an ApiError.
export async function api(path, { method, body, signal } = {}) {
  const init = {
    method: method || (body === undefined ? 'GET' : 'POST'),
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { Accept: 'application/json' },
    signal,
  };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw unreachable();
  }
  const text = await response.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (response.ok) return data;
  throw refusal(response.status, data);
}

// The ApiError for a refused request's status and decoded body; a sign-out
// is announced to the window.
export function refusal(status, body) {
  const error = errorFor(status, body);
  // The refusal's own answer, for surfaces whose 409 carries fresh state.
  error.body = body;
  if (error.signedOut) document.dispatchEvent(new CustomEvent('kavio:signed-out'));
  return error;
}

// The ApiError for a request that reached no core.
export function unreachable() {
  return new ApiError(0, "Kavio's core is not answering. It may be starting or stopped.", { retryable: true });
}

// Small DOM builder: el('p', {class: 'x'}, 'text', child...). Texts are
// always text nodes, so nothing from a reply is ever parsed as markup.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Appends the children that are present (null, undefined and false are left
// out, where a bare append would write their names as text).
export function add(parent, ...children) {
  parent.append(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return parent;
}

// A text whose `quoted` parts are commands, as nodes with those parts in <code>.
export function prose(text) {
  return String(text)
    .split('`')
    .map((part, i) => (i % 2 ? el('code', {}, part) : part))
    .filter((part) => part !== '');
}

// The loading, empty and error states every surface shares.
export function loading(text = 'Loading…') {
  return el('p', { class: 'state state-loading', role: 'status' }, text);
}

export function empty(text) {
  return el('p', { class: 'state state-empty' }, prose(text));
}

export function notice(error, retry) {
  const message = error instanceof ApiError ? error.message : 'Part of this window did not load. Try again, or reload the page.';
  const box = el('div', { class: 'notice', role: 'alert' }, el('p', {}, prose(message)));
  const canRetry = retry && (!(error instanceof ApiError) || error.retryable);
  if (canRetry) box.append(el('button', { type: 'button', class: 'button', onclick: retry }, 'Try again'));
  return box;
}

// Replaces a container's content with the state of one load.
export async function fill(container, load, render) {
  container.replaceChildren(loading());
  try {
    const data = await load();
    container.replaceChildren(...[].concat(render(data)).filter((part) => part !== null && part !== undefined));
  } catch (err) {
    container.replaceChildren(notice(err, () => fill(container, load, render)));
  }
}
