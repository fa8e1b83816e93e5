// Speech in the window: a play button on each reply, which asks the core for
// the reply's clip, and the filler clips spoken while a turn is outstanding.
// Nothing is shown when this machine has no speech output.
import { api, el } from '/kit/api.js';
import { voicePackCard } from '/surfaces/voice-pack-view.js';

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
  if (!response.ok) {
    const err = new Error(`speech ${response.status}`);
    err.status = response.status;
    throw err;
  }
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
    } catch (err) {
      button.dataset.state = 'failed';
      // No voice installed: say where the voice pack stands, with its retry.
      if (err && err.status === 503 && !container.querySelector('.voice-pack')) container.append(voicePackCard());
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

// ---- hearing: dictation and what the core heard ----------------------------

let sttAvailable = null;   // a promise of whether transcription exists

function transcriptionAvailable() {
  if (!sttAvailable) sttAvailable = api('/api/voice/status').then((s) => s.stt === true, () => false);
  return sttAvailable;
}

// The transcript of one recording; rejects when the core cannot transcribe.
export async function transcribe(blob) {
  const response = await fetch('/api/transcribe', {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': blob.type || 'audio/webm' },
    body: blob,
  });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || `transcription ${response.status}`);
  return typeof body.text === 'string' ? body.text : '';
}

// A dictation button beside Talk's input: press to record, press again to
// stop; the transcript is appended to the input. Shown only when this
// machine can transcribe and the browser can record. It stands before the
// input, so the composer still ends with the input and Send.
export async function addDictation(container, input) {
  if (!navigator.mediaDevices || typeof MediaRecorder === 'undefined') return null;
  if (!(await transcriptionAvailable())) return null;
  const button = el('button', { type: 'button', class: 'dictate', 'aria-pressed': 'false' }, 'Dictate');
  // The button says what it is doing: the owner sees that it listens.
  const WORDS = {
    recording: 'Listening… press to stop',
    transcribing: 'Writing it down…',
    done: 'Dictate',
    failed: 'Not heard: dictate again',
    'no-microphone': 'No microphone: dictate again',
  };
  const setState = (state) => {
    button.dataset.state = state;
    button.textContent = WORDS[state] || 'Dictate';
    button.setAttribute('aria-pressed', state === 'recording' ? 'true' : 'false');
  };
  let recorder = null;
  button.addEventListener('click', async () => {
    if (recorder) {
      recorder.stop();
      return;
    }
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch {
      setState('no-microphone');
      return;
    }
    const parts = [];
    recorder = new MediaRecorder(stream);
    recorder.addEventListener('dataavailable', (e) => parts.push(e.data));
    recorder.addEventListener('stop', async () => {
      stream.getTracks().forEach((t) => t.stop());
      recorder = null;
      setState('transcribing');
      try {
        const text = await transcribe(new Blob(parts, { type: parts[0]?.type || 'audio/webm' }));
        if (text) input.value = input.value ? `${input.value} ${text}` : text;
        setState('done');
      } catch {
        setState('failed');
      }
    });
    recorder.start();
    setState('recording');
  });
  if (input.parentNode === container) container.insertBefore(button, input);
  else container.append(button);
  return button;
}

const RESPONSE_WORDS = { spoken: 'answered aloud', held: 'answer held', silent: 'no answer' };

// "What Kavio heard": the latest transcripts of the room, oldest first, each
// with its kind and what the assistant said back.
export async function renderHeard(container) {
  const section = el('section', { class: 'heard' }, el('h3', {}, 'What Kavio heard'));
  container.replaceChildren(section);
  let items = [];
  try {
    items = (await api('/api/voice/activity')).activity || [];
  } catch {
    section.append(el('p', { class: 'heard-empty' }, 'Hearing is not available.'));
    return section;
  }
  if (!items.length) {
    section.append(el('p', { class: 'heard-empty' }, 'Nothing heard yet.'));
    return section;
  }
  const list = el('ol', { class: 'heard-list' });
  for (const item of items) {
    const row = el('li', { class: 'heard-item', 'data-kind': item.kind, 'data-response-state': item.response_state },
      el('span', { class: 'heard-transcript' }, item.transcript),
      el('span', { class: 'heard-kind' }, item.kind.replaceAll('_', ' ')));
    if (item.response) row.append(el('span', { class: 'heard-response' }, item.response));
    row.append(el('span', { class: 'heard-state' }, RESPONSE_WORDS[item.response_state] || item.response_state));
    list.append(row);
  }
  section.append(list);
  return section;
}
