// The voice pack's state in Settings: where the download stands, what is
// installed, and a retry when it stopped with an error.
import { api, el } from '/kit/api.js';

const STATES = {
  idle: 'not downloaded yet',
  unavailable: 'not offered in this build',
  starting: 'starting',
  downloading: 'downloading',
  verifying: 'checking',
  extracting: 'unpacking',
  installing: 'installing',
  ready: 'installed',
  error: 'stopped',
};

function describe(d) {
  const label = STATES[d.state] || String(d.state || 'unknown');
  if (d.state === 'downloading' && d.total_bytes > 0) {
    const pct = Math.floor((100 * (d.downloaded_bytes || 0)) / d.total_bytes);
    return `${label} (${pct}%)`;
  }
  if (d.state === 'ready' && d.installed_version) return `${label} (${d.installed_version})`;
  if (d.state === 'error' && d.error_code) return `${label} (${d.error_code})`;
  return label;
}

// The card; it refreshes itself while the work is active.
export function voicePackCard() {
  const state = el('p', { class: 'voice-pack-state', 'data-state': 'loading' }, 'Loading…');
  const retry = el('button', { type: 'button', class: 'voice-pack-retry', hidden: true }, 'Try again');
  let timer = null;
  const show = (d) => {
    state.dataset.state = d.state;
    state.textContent = describe(d);
    retry.hidden = d.state !== 'error';
    clearTimeout(timer);
    if (d.active) timer = setTimeout(load, 1000);
  };
  async function load() {
    try {
      const status = await api('/api/voice/status');
      show(status.download || { state: 'unavailable' });
    } catch {
      state.dataset.state = 'unreachable';
      state.textContent = 'The voice pack state could not be read.';
    }
  }
  retry.addEventListener('click', async () => {
    retry.disabled = true;
    try {
      show(await api('/api/voice/pack/retry', { body: {} }));
    } catch {
      state.textContent = 'The retry could not be started.';
    } finally {
      retry.disabled = false;
    }
  });
  load();
  return el(
    'section',
    { class: 'card voice-pack', 'aria-labelledby': 'voice-pack-title' },
    el('h2', { id: 'voice-pack-title' }, 'Voice pack'),
    state,
    retry,
  );
}
