// Speech in the window: a play button on each reply, which asks the core for
// the reply's clip, and the filler clips spoken while a turn is outstanding.
// Nothing is shown when this machine has no speech output.
import { api, el } from '/living-state.js';

let available = null;   // a promise of whether speech output exists

function speechAvailable() {
  if (!available) available = api('/api/voice/status').then((s) => s.tts === true, () => false);
  return available;
}

let playing = null;

function stopPlaying() {
  if (playing) {
    playing.pause();
    playing = null;
  }
}

async function clipFor(text, extra = {}) {
  const response = await fetch('/api/speak', {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json', Accept: 'audio/wav' },
    body: JSON.stringify({ text, ...extra }),
  });
  if (!response.ok) throw new Error(`speech ${response.status}`);
  return URL.createObjectURL(await response.blob());
}

function play(url) {
  stopPlaying();
  const audio = new Audio(url);
  playing = audio;
  audio.addEventListener('ended', () => {
    if (playing === audio) playing = null;
  });
  return audio.play().catch(() => {});
}

// Appends a play button to `container` for the reply `text`.
export async function addPlayButton(container, text) {
  if (!text || !(await speechAvailable())) return null;
  const button = el('button', { type: 'button', class: 'play-reply', 'aria-label': 'Play this reply' }, 'Play');
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.dataset.state = 'loading';
    try {
      await play(await clipFor(text, { response_mode: 'voice' }));
      button.dataset.state = 'played';
    } catch {
      button.dataset.state = 'failed';
    } finally {
      button.disabled = false;
    }
  });
  container.append(button);
  return button;
}

let fillerCache = null;   // phrase -> [object URLs], TAKES of each

async function fillers() {
  if (!fillerCache) {
    fillerCache = (async () => {
      const catalog = await api('/api/voice/fillers');
      const clips = [];
      for (const phrase of catalog.phrases || []) {
        for (let t = 0; t < (catalog.takes || 1); t++) clips.push(clipFor(phrase).catch(() => null));
      }
      return (await Promise.all(clips)).filter(Boolean);
    })().catch(() => []);
  }
  return fillerCache;
}

// While a model call is outstanding: one filler clip after `delayMs`, never
// after the turn has ended. Returns the function that ends it.
export function startFillers(delayMs = 1500) {
  let ended = false;
  let mine = null;
  const timer = setTimeout(async () => {
    if (ended || !(await speechAvailable())) return;
    const clips = await fillers();
    if (ended || !clips.length) return;
    play(clips[Math.floor(Math.random() * clips.length)]);
    mine = playing;
  }, delayMs);
  return () => {
    ended = true;
    clearTimeout(timer);
    if (mine && playing === mine) stopPlaying();
  };
}
