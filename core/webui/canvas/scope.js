// The living canvas's scope: which tool is open, kept in the address's
// fragment (#tool=<id>) so that a reload or a shared link opens the same
// tool and the history steps back through the tools opened.
const KEY = 'tool';

export function scopedTool(hash = location.hash) {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  return params.get(KEY) || '';
}

export function openScope(id) {
  const next = id ? `#${KEY}=${encodeURIComponent(id)}` : '';
  if (location.hash !== next) history.pushState(null, '', `${location.pathname}${location.search}${next}`);
  window.dispatchEvent(new Event('kavio:scope'));
}

// Calls `fn(id)` now and whenever the scope changes; returns the unsubscriber.
export function onScope(fn) {
  const run = () => fn(scopedTool());
  window.addEventListener('kavio:scope', run);
  window.addEventListener('hashchange', run);
  window.addEventListener('popstate', run);
  run();
  return () => {
    window.removeEventListener('kavio:scope', run);
    window.removeEventListener('hashchange', run);
    window.removeEventListener('popstate', run);
  };
}
