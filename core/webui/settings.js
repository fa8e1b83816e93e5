// The settings surface: what this Kavio is (versions, database, voice), the
// models it is set up to use, the private AI's setup, the work areas and what each of them reaches,
// how far back new material is considered, the standing duties with the mail
// and sources they keep quiet, and how this window signs in. Every key of the
// settings view is one control carrying `data-setting` (the key it writes),
// saved on change; a refusal shows beside it and the value on file comes back.
import { add, api, el, empty, fill, notice, prose } from '/living-state.js';
import { voicePackCard } from '/voice-pack-view.js';
import { timeElement } from '/owner-time.js';
import { swatch, wingsView } from '/module-connections.js';
import { connectionsList } from '/connections-ui.js';

export const title = 'Settings';

function facts(pairs) {
  return el(
    'dl',
    { class: 'facts' },
    pairs.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value)]),
  );
}

function aboutCard() {
  const body = el('div');
  fill(
    body,
    async () => ({ product: await api('/api/product'), health: await api('/api/health') }),
    ({ product, health }) =>
      facts([
        ['Program', product.product],
        ['Version', product.core_version],
        ['API version', String(product.api_version)],
        ['Database schema', String(product.schema_version)],
        ['Database', health.ok ? 'ready' : health.db],
        ['Speech output', health.voice && health.voice.tts ? 'available' : 'not installed'],
        ['Speech input', health.voice && health.voice.stt ? 'available' : 'not installed'],
      ]),
  );
  return el('section', { class: 'card', 'aria-labelledby': 'about-title' }, el('h2', { id: 'about-title' }, 'This Kavio'), body);
}

function modelsCard() {
  const body = el('div');
  fill(
    body,
    () => api('/api/model-activity'),
    (activity) => {
      if (!activity.models || !activity.models.length) {
        return el('p', { class: 'state state-empty' }, 'No model is set up yet.');
      }
      return el(
        'ul',
        { class: 'list', 'aria-label': 'Models' },
        activity.models.map((m) =>
          el(
            'li',
            {},
            el(
              'div',
              { class: 'item-head' },
              el('span', { class: 'item-title' }, m.model),
              el('span', { class: 'item-meta' }, m.provider),
              el('span', { class: `badge${m.enabled ? ' is-ok' : ''}` }, m.enabled ? 'in use' : 'paused'),
            ),
            el('p', { class: 'item-body' }, (m.roles || []).join(', ')),
          ),
        ),
      );
    },
  );
  return el('section', { class: 'card', id: 'model', 'aria-labelledby': 'models-title' }, el('h2', { id: 'models-title' }, 'Models'), body);
}

function signInCard() {
  return el(
    'section',
    { class: 'card', id: 'sign-in', 'aria-labelledby': 'signin-title' },
    el('h2', { id: 'signin-title' }, 'Signing in'),
    el(
      'p',
      {},
      prose(
        'This window signed in with the link `kavio-core serve` printed when it started. The sign-in lasts while the browser stays open; after a restart of Kavio, open the new link: while Kavio runs it is kept in the file `window-link` in its profile folder.',
      ),
    ),
  );
}

let fieldCount = 0;
function fieldId(name) {
  fieldCount += 1;
  return `${name}-${fieldCount}`;
}

// A labelled field for the small forms below.
function field(label, input) {
  input.id = input.id || fieldId('field');
  return el('div', { class: 'field' }, el('label', { for: input.id }, label), input);
}

// Runs one write from a form: controls off while it runs, the refusal in the
// form's status line, the controls back on after a refusal.
async function submitting(form, status, write) {
  const controls = [...form.querySelectorAll('button, input')];
  for (const c of controls) c.disabled = true;
  status.replaceChildren();
  try {
    await write();
    return true;
  } catch (err) {
    status.replaceChildren(notice(err));
    return false;
  } finally {
    for (const c of controls) if (c.isConnected) c.disabled = false;
  }
}

// ---- the settings view's keys: one write per change ----

// One labelled control that saves its key on change; the answer or the
// refusal shows beside it.
function keyRow(label, control, key, valueOf, extra) {
  const status = el('span', { class: 'form-status', role: 'status' });
  control.id = control.id || fieldId(key.replace(/[^a-z0-9]+/gi, '-'));
  control.dataset.key = key;
  control.dataset.setting = key;
  // The value as the file holds it: shown again when a write is refused.
  const shown = () => (control.type === 'checkbox' ? control.checked : control.value);
  let held = control.dataset.clearAfterSave ? '' : shown();
  const restore = () => {
    if (control.type === 'checkbox') control.checked = held;
    else control.value = held;
  };
  const save = async () => {
    status.replaceChildren();
    control.disabled = true;
    try {
      const answer = await api('/api/settings', { body: { key, value: valueOf(control), ...(extra ? extra() : {}) } });
      status.replaceChildren(control.savedText ? control.savedText(answer) : 'Saved.');
      if (control.dataset.clearAfterSave) control.value = '';
      held = control.dataset.clearAfterSave ? '' : shown();
      if (control.onsaved) control.onsaved(answer);
    } catch (err) {
      restore();
      if (control.onrefused) control.onrefused();
      status.replaceChildren(notice(err));
    } finally {
      control.disabled = false;
    }
  };
  control.addEventListener('change', save);
  const caption = el('label', { for: control.id }, label);
  if (control.type === 'checkbox') return el('div', { class: 'field field-toggle' }, control, caption, status);
  return el('div', { class: 'field' }, caption, control, status);
}

const checked = (c) => (c.checked ? '1' : '0');
const text = (c) => c.value;

function toggle(label, key, on) {
  return keyRow(label, el('input', { type: 'checkbox', checked: Boolean(on) }), key, checked);
}

function choice(label, key, options, current) {
  const select = el(
    'select',
    {},
    Object.entries(options).map(([value, name]) => el('option', { value, selected: value === current }, name)),
  );
  return keyRow(label, select, key, text);
}

function line(label, key, value, attrs = {}) {
  return keyRow(label, el('input', { type: 'text', value: value || '', ...attrs }), key, text);
}

// A group of inputs that together write one key (the two quiet hours, the
// browsers, a calendar's defaults): the group carries the key, any change
// saves the whole value, and a refusal puts every input back as the file holds it.
// `layout` places the inputs when they need labels of their own.
function groupRow(legend, key, inputs, valueOf, layout = inputs) {
  const status = el('span', { class: 'form-status', role: 'status' });
  const box = el('fieldset', { class: 'field field-group-control', 'data-setting': key }, el('legend', {}, legend), ...layout, status);
  const shown = () => inputs.map((c) => (c.type === 'checkbox' ? c.checked : c.value));
  let held = shown();
  box.addEventListener('change', async (event) => {
    if (!inputs.includes(event.target)) return;
    status.replaceChildren();
    for (const c of inputs) c.disabled = true;
    try {
      await api('/api/settings', { body: { key, value: valueOf(inputs) } });
      held = shown();
      status.replaceChildren('Saved.');
    } catch (err) {
      inputs.forEach((c, i) => {
        if (c.type === 'checkbox') c.checked = held[i];
        else c.value = held[i];
      });
      status.replaceChildren(notice(err));
    } finally {
      for (const c of inputs) if (c.isConnected) c.disabled = false;
    }
  });
  return box;
}

// The settings view is read once per visit; a card that must show the file's
// new state after a write asks again.
let viewRead = null;
function settingsView(fresh = false) {
  if (fresh || !viewRead) viewRead = api('/api/settings');
  return viewRead;
}

function settingsCard(id, title, lede, render) {
  const body = el('div');
  const draw = (fresh) => fill(body, () => settingsView(fresh), (s) => render(s, () => draw(true)));
  draw(false);
  return el(
    'section',
    { class: 'card', id, 'aria-labelledby': `${id}-title` },
    el('h2', { id: `${id}-title` }, title),
    lede ? el('p', {}, lede) : null,
    body,
  );
}

const CHANNEL_WORDS = { ntfy: 'your ntfy topic', companion: 'the paired phone' };

function windowCard() {
  return settingsCard('window-settings', 'This window', 'How the window looks and whether it reads answers aloud.', (s) => {
    const prefs = s.settings || {};
    return [
      choice('Theme', 'window.theme', { auto: 'Follow the system', light: 'Light', dark: 'Dark' }, prefs['window.theme']),
      toggle('Speak answers aloud', 'window.auto_speak', prefs['window.auto_speak'] === '1'),
      line('Voice for spoken answers', 'window.tts_voice', prefs['window.tts_voice'], { maxlength: '64', placeholder: 'the system voice' }),
    ];
  });
}

function voiceCard() {
  return settingsCard('voice-settings', 'Voice and check-ins', 'When Kavio may speak, listen and ask on its own.', (s) => [
    toggle('Spoken notices', 'voice.enabled', s.voice_enabled),
    toggle('Listen for the wake word', 'voice.ambient_listening', s.ambient_listening),
    toggle('Check in on the plan during the day', 'presence.enabled', s.presence_enabled),
    toggle('Ask learning questions during check-ins', 'presence.surface_learning_questions', s.surface_questions),
    toggle('Speak up on its own when something matters', 'interventions.spontaneous', s.spontaneous),
  ]);
}

function noticesCard() {
  return settingsCard('quiet-notices', 'Quiet hours and notices', 'Kavio stays quiet between these times and sends its notices the way set here.', (s) => {
    const [quietFrom, quietTo] = s.quiet_hours || ['22:30', '06:30'];
    const from = el('input', { type: 'text', value: quietFrom, size: '5', inputmode: 'numeric', 'aria-label': 'Quiet from' });
    const to = el('input', { type: 'text', value: quietTo, size: '5', inputmode: 'numeric', 'aria-label': 'Quiet until' });
    const quiet = groupRow('Quiet hours (from, until, as HH:MM)', 'quiet_hours', [from, to], ([a, b]) => [a.value.trim(), b.value.trim()]);
    const channel = s.delivery_channel || '';
    const topic = line('Your ntfy topic', 'ntfy.topic', s.ntfy_topic, { maxlength: '64', autocomplete: 'off', spellcheck: 'false' });
    topic.append(el('p', { class: 'item-meta', 'data-field': 'delivery-channel' }, `Notices go now through ${CHANNEL_WORDS[channel] || channel}.`));
    return [
      quiet,
      topic,
      line('Companion app link', 'companion.app_url', s.companion_app_url, { inputmode: 'url', spellcheck: 'false', placeholder: 'https://…' }),
      line('Companion pairing page', 'companion.pair_page_url', s.companion_pair_page_url, { inputmode: 'url', spellcheck: 'false', placeholder: 'https://…' }),
    ];
  });
}

// The connected-source permissions one by one; the last two keep a moment
// to take the action back.
const SOURCE_SCOPE_WORDS = {
  'calendar.create': 'Add events to the calendar',
  'calendar.update': 'Move or change calendar events',
  'memory.note': 'Keep notes from your sources',
  'promise.archive': 'Archive promises that are done',
  'calendar.cancel': 'Cancel calendar events, with time to undo',
  'email.unsubscribe': 'Unsubscribe from mailing lists, with time to undo',
};

function permissionsCard() {
  return settingsCard('without-asking', 'What Kavio may do without asking', 'Everything else waits for your tap.', (s, redraw) => {
    const scopes = s.source_scopes || {};
    const calendar = toggle('Put plan changes into the calendar', 'actions.calendar_without_asking', s.calendar_without_asking);
    const sources = toggle('Act on connected sources (notes, archiving, unsubscribing)', 'actions.sources_without_asking', s.sources_without_asking);
    const each = Object.entries(SOURCE_SCOPE_WORDS).map(([scope, label]) =>
      toggle(label, `actions.source_scope.${scope}`, scopes[scope]),
    );
    // These switches share the consent lists: after a write, all of them show the file again.
    for (const row of [calendar, sources, ...each]) row.querySelector('input').onsaved = redraw;
    return [
      calendar,
      sources,
      el('div', { class: 'field-scopes', role: 'group', 'aria-label': 'Connected sources, one by one' }, ...each),
      toggle('Read this device’s context (focus, battery)', 'device.collect', s.device_collection),
    ];
  });
}

function browsersCard() {
  return settingsCard('browsers', 'Browsers', 'Kavio reads the history of the browsers ticked here, on this computer only.', (s) => {
    const browsers = (s.browsers && s.browsers.found) || [];
    const selected = new Set((s.browsers && s.browsers.selected) || []);
    const boxes = browsers.map((b) => el('input', { type: 'checkbox', value: b.id, checked: selected.has(b.id), id: fieldId(`browser-${b.id}`) }));
    const labels = browsers.map((b, i) =>
      el('label', { for: boxes[i].id }, ` ${b.label} (${b.visits} visits${b.installed ? '' : ', not found now'})`),
    );
    const rows = browsers.length
      ? boxes.map((box, i) => el('div', { class: 'check' }, box, labels[i]))
      : [el('p', { class: 'state state-empty' }, 'No browser found on this computer.')];
    const group = groupRow('Browsers to read', 'browser.browsers', boxes, (all) => all.filter((b) => b.checked).map((b) => b.value), rows);
    const facts = [];
    if (s.browsers && s.browsers.has_error) facts.push(el('p', { class: 'state state-error' }, 'The last read of browser history failed.'));
    else if (s.browsers && s.browsers.last_ok) facts.push(el('p', { class: 'item-meta' }, 'Last read ', timeElement(s.browsers.last_ok), '.'));
    return [group, ...facts];
  });
}

const SUBJECTS = { '': '(no default)', owner: 'me', child: 'a child', other: 'someone else', household: 'the household' };
const CLAIMS = { '': '(no default)', attend: 'being there', do: 'something to do', notice: 'something to know' };

function calendarsCard() {
  return settingsCard('calendar-defaults', 'Calendars', 'What the events of each calendar are usually about, and which Google calendar it is.', (s) => {
    const defaults = s.calendar_defaults || {};
    const names = s.calendar_google_names || {};
    const feeds = (s.calendars || []).filter((n) => typeof n === 'string');
    const calendars = [...new Set([...feeds, ...Object.keys(defaults), ...Object.keys(names)])];
    if (!calendars.length) return el('p', { class: 'state state-empty' }, 'No calendar is read yet. Calendar feeds are added on Set up.');
    return calendars.map((name) => {
      const current = defaults[name] || {};
      const options = (table, chosen) => Object.entries(table).map(([v, l]) => el('option', { value: v, selected: v === (chosen || '') }, l));
      const subject = el('select', { 'aria-label': `${name}: usually about` }, options(SUBJECTS, current.subject));
      const claim = el('select', { 'aria-label': `${name}: usually means` }, options(CLAIMS, current.claim));
      return el(
        'div',
        { class: 'field-group', 'data-calendar': name },
        el('h3', {}, name),
        groupRow('Usually about, and usually means', `calendars.defaults.${name}`, [subject, claim], ([a, b]) => ({ subject: a.value, claim: b.value })),
        line('Google calendar', `calendars.google.names.${name}`, names[name] || ''),
      );
    });
  });
}

function writingCard() {
  return settingsCard('writing', 'Writing', 'Rules Kavio keeps in everything it writes to you; add phrases it must never write.', (s) => {
    const policy = s.writing_policy || {};
    const phrases = el('textarea', { rows: '3' }, (policy.custom_phrases || []).join('\n'));
    const fixed = (policy.fixed_rules || []).map((r) => r.text).filter(Boolean);
    return [
      fixed.length
        ? el('details', {}, el('summary', {}, `The ${fixed.length} fixed rules`), el('ul', { class: 'list plain', 'aria-label': 'Fixed writing rules' }, fixed.map((r) => el('li', {}, r))))
        : null,
      policy.enforcement ? el('p', { class: 'item-meta' }, String(policy.enforcement)) : null,
      keyRow('Phrases never to write (one a line)', phrases, 'language_policy.custom_phrases', (c) => c.value.split('\n').filter((p) => p.trim())),
    ];
  });
}

const MODES = [
  ['hybrid', 'Custom model setup'],
  ['cloud_trial', 'Kavio cloud'],
  ['claude_subscription', 'My own Claude subscription'],
];

// The typed connection of a provider the model card sets up itself (its
// fields come from the core): base address, model name with the provider's
// listed models offered, the key (sent once, kept in the secret store and
// never shown), a test turn and the save. Nothing is written before Save.
function typedConnection(s, provider, redraw) {
  const setup = s.model_setup || {};
  const fields = (setup.providers || {})[provider] || {};
  const current = setup.provider === provider;
  const status = el('div', { class: 'form-status', role: 'status', 'data-field': 'model-status' });
  const rows = [];
  const input = (label, name, attrs) => {
    const control = el('input', { id: fieldId(`model-${name}`), 'data-field': `model-${name}`, autocomplete: 'off', spellcheck: 'false', ...attrs });
    rows.push(el('div', { class: 'field' }, el('label', { for: control.id }, label), control));
    return control;
  };
  const base = fields.base_url
    ? input('Base address', 'base-url', { type: 'text', value: current ? setup.base_url || '' : '', placeholder: fields.default_base_url || 'https://host/v1' })
    : null;
  const listed = el('datalist', { id: fieldId('model-names') });
  const name = input('Model name', 'name', { type: 'text', maxlength: '200', list: listed.id, value: current ? setup.name || '' : '' });
  const offer = (names) => listed.replaceChildren(...names.map((n) => el('option', { value: n })));
  if (!fields.lists_models && provider === 'anthropic') offer(Object.keys(setup.suggested || {}));
  const onFile = Boolean((setup.key_on_file || {})[provider]);
  const key = fields.key ? input('API key', 'key', { type: 'password', placeholder: onFile ? 'on file' : '' }) : null;
  const body = () => ({ provider, base_url: base ? base.value : '', name: name.value, key: key ? key.value : '' });
  const say = (words, error) => status.replaceChildren(el('p', { class: error ? 'state state-error' : 'item-meta' }, words));
  const listButton = fields.lists_models ? el('button', { type: 'button', class: 'button', 'data-action': 'model-list' }, 'Show the listed models') : null;
  const testButton = el('button', { type: 'button', class: 'button', 'data-action': 'model-test' }, 'Test connection');
  const saveButton = el('button', { type: 'button', class: 'button primary', 'data-action': 'model-save' }, 'Save');
  const form = el('div', { class: 'model-typed', 'data-provider': provider }, ...rows, listed,
    el('div', { class: 'actions' }, listButton, testButton, saveButton), status);
  // A refusal names its field; that field is marked until the next try.
  const marked = { base_url: base, name, key };
  const run = (path, done, pending) =>
    submitting(form, status, async () => {
      for (const c of Object.values(marked)) if (c) c.removeAttribute('aria-invalid');
      if (pending) say(pending);
      try {
        done(await api(path, { body: body() }));
      } catch (err) {
        const field = err.body && marked[err.body.field];
        if (field) field.setAttribute('aria-invalid', 'true');
        throw err;
      }
    });
  if (listButton) {
    listButton.addEventListener('click', () =>
      run('/api/settings/model/models', (answer) => {
        if (!answer.ok) return say(answer.detail, true);
        offer(answer.models);
        say(answer.models.length ? `Listed: ${answer.models.join(', ')}.` : 'The server lists no models.');
      }),
    );
  }
  testButton.addEventListener('click', () =>
    run('/api/settings/model/test', (answer) => say(answer.detail, !answer.ok), 'Testing… (at most 10 seconds)'),
  );
  saveButton.addEventListener('click', () =>
    run('/api/settings/model', () => {
      if (key) key.value = '';
      redraw();
    }),
  );
  return form;
}

const TYPED = ['anthropic', 'openai_compat', 'ollama'];

function modelConnectionCard() {
  return settingsCard('model-connection', 'Model connection', null, (s, redraw) => {
    // The provider list: the typed ones change nothing before Save; the
    // others switch on change as before.
    const providers = s.model_providers || {};
    const select = el('select', { id: fieldId('model-provider'), 'data-setting': 'model.provider', 'data-key': 'model.provider' },
      Object.entries(providers).map(([v, l]) => el('option', { value: v, selected: v === s.model_provider }, l)));
    const providerStatus = el('span', { class: 'form-status', role: 'status' });
    const area = el('div', { 'data-field': 'model-fields' });
    const wai = s.workers_ai || {};
    const fieldsFor = (provider) => {
      if (TYPED.includes(provider)) return [typedConnection(s, provider, redraw)];
      const out = [];
      if (provider === 'workers_ai') {
        const account = line('Cloudflare account ID', 'workers_ai.account_id', wai.account_id, { autocomplete: 'off', spellcheck: 'false' });
        account.querySelector('input').onsaved = async () => {
          // The switch waits for the account; it goes ahead once one is saved.
          if (s.model_provider !== 'workers_ai') await api('/api/settings', { body: { key: 'model.provider', value: 'workers_ai' } }).catch(() => {});
          redraw();
        };
        // The token is sent once and never shown again: the field empties after
        // the save and only says that one is on file.
        const tokenInput = el('input', { type: 'password', autocomplete: 'off', placeholder: wai.token_on_file ? 'on file' : '' });
        tokenInput.dataset.clearAfterSave = '1';
        const token = keyRow('Workers AI API token', tokenInput, 'workers_ai.token', text);
        tokenInput.onsaved = () => {
          tokenInput.placeholder = 'on file';
        };
        out.push(account, token);
        if (wai.token_on_file) out.push(el('p', { class: 'item-meta' }, 'A token is on file; paste a new one only to replace it.'));
      }
      if (provider === s.model_provider) out.unshift(choice('Model', 'model.name', s.model_options || {}, (s.settings || {})['model.name']));
      return out;
    };
    area.replaceChildren(...fieldsFor(s.model_provider));
    select.addEventListener('change', async () => {
      providerStatus.replaceChildren();
      const chosen = select.value;
      area.replaceChildren(...fieldsFor(chosen));
      // Workers AI switches once its account is saved (the account field does it).
      if (TYPED.includes(chosen) || (chosen === 'workers_ai' && !wai.account_id)) return;
      try {
        await api('/api/settings', { body: { key: 'model.provider', value: chosen } });
        redraw();
      } catch (err) {
        providerStatus.replaceChildren(notice(err));
      }
    });
    const inf = s.inference || {};
    const consent = keyRow('I agree that the selected model processes private text',
      el('input', { type: 'checkbox', checked: Boolean(inf.private_text_consent) }), 'inference.private_text_consent', checked);
    const consentBox = consent.querySelector('input');
    const modeSelect = el('select', {}, MODES.map(([v, l]) => el('option', { value: v, selected: v === inf.mode }, l)));
    const mode = keyRow('Inference', modeSelect, 'inference.mode', text, () => ({ consent: consentBox.checked }));
    modeSelect.onsaved = redraw;
    // What answers now, in doctor's words.
    const inUse = el('p', { class: 'item-meta', 'data-field': 'inference-facts' });
    const tell = (brains) => {
      const cloud = (brains && brains.cloud) || {};
      const said = [];
      if (cloud.set_up === false) said.push(`${cloud.words}.`);
      else if (cloud.words) said.push(`In use now: ${cloud.words}.`);
      else if (cloud.model) said.push(`In use now: ${cloud.model}.`);
      if (!inf.claude_cli_available) said.push('Your own Claude subscription needs Claude Code installed and signed in.');
      inUse.textContent = said.join(' ');
    };
    tell(null);
    api('/api/brains').then(tell).catch(() => {});
    const j = s.judgement || {};
    return [
      el('div', { class: 'field' }, el('label', { for: select.id }, 'Connection'), select, providerStatus),
      area,
      mode,
      inUse,
      consent,
      choice('Typed judgements', 'judgement.provider', j.providers || {}, j.provider),
      line('Local model', 'caretaker.name', '', { placeholder: 'installed model name' }),
    ];
  });
}

// ---- the processing window ----

function lookbackCard() {
  return settingsCard(
    'processing-window',
    'How far back',
    'Kavio starts new work only on messages and events from this many hours back. Older material stays available as context.',
    (settings) => {
      const hours = settings && settings.processing ? settings.processing.lookback_hours : 72;
      const input = el('input', { type: 'number', min: '1', max: '8760', step: '1', value: String(hours), inputmode: 'numeric' });
      // The core checks the value and words the refusal.
      input.savedText = (answer) => `Saved: new material from the last ${answer.processing.lookback_hours} hours is considered.`;
      // Whole numbers go as numbers; anything else as typed, so the core words the refusal.
      return keyRow('Hours to look back', input, 'processing.lookback_hours', (c) => {
        const typed = c.value.trim();
        return /^\d+$/.test(typed) ? Number(typed) : typed;
      });
    },
  );
}

// ---- the plan calendar ----

// The Google calendar that carries the day plan: a picker of the owner's
// calendars (those Kavio reads from are shown but cannot be chosen), or an
// id field with the core's reason when no list can be shown.
function planCalendarCard() {
  const body = el('div');
  const saved = el('p', { class: 'flash', role: 'status' });
  const status = el('div', { class: 'form-status', role: 'status' });
  let drawn = 0;
  const draw = () =>
    fill(
      body,
      () => {
        drawn += 1;
        return api('/api/settings/plan-calendars');
      },
      (picker) => {
        let input;
        if (picker.mode === 'select') {
          input = el(
            'select',
            {},
            el('option', { value: '' }, 'Not yet'),
            picker.calendars.map((c) =>
              el(
                'option',
                { value: c.id, disabled: Boolean(c.blocked), selected: c.id === picker.current },
                c.blocked ? `${c.name} — ${c.blocked}` : c.name,
              ),
            ),
          );
        } else {
          input = el('input', { type: 'text', value: picker.current || '', placeholder: 'calendar id', spellcheck: 'false' });
        }
        // The choice saves on change; the core's sentence on where the plan goes
        // stays after the card is drawn again.
        const picked = keyRow('Plan calendar', input, 'calendars.kavio_calendar', text);
        input.onsaved = (answer) => {
          saved.replaceChildren(answer.detail);
          draw();
        };
        const create = el('button', { type: 'button', class: 'button' }, 'Create a calendar for the plan');
        create.addEventListener('click', async () => {
          saved.replaceChildren();
          status.replaceChildren();
          create.disabled = true;
          try {
            const answer = await api('/api/settings/plan-calendar/create', { body: {} });
            if (answer.ok === false) {
              status.replaceChildren(el('p', { class: 'state state-error' }, answer.detail));
              return;
            }
            saved.replaceChildren(answer.detail);
            draw();
          } catch (err) {
            status.replaceChildren(notice(err));
          } finally {
            if (create.isConnected) create.disabled = false;
          }
        });
        const form = el('div', { class: 'actions plan-calendar' }, picked, create);
        const target = el('p', { class: 'item-meta', 'data-field': 'calendar-write' });
        settingsView(drawn > 1)
          .then((view) => {
            const w = view.calendar_write || {};
            target.textContent = w.calendar_id
              ? `The plan goes now to ${w.calendar_id}${w.account ? ` of ${w.account}` : ''}.`
              : 'No calendar holds the plan yet.';
          })
          .catch(() => {});
        return [
          el('p', {}, 'Kavio writes your day plan into this calendar, and only there.'),
          target,
          picker.help ? el('p', { class: 'help' }, picker.help) : null,
          form,
        ].filter(Boolean);
      },
    );
  draw();
  return el(
    'section',
    { class: 'card', id: 'plan-calendar', 'aria-labelledby': 'plan-calendar-title' },
    el('h2', { id: 'plan-calendar-title' }, 'Plan calendar'),
    body,
    status,
    saved,
  );
}

// ---- who writes prepared work ----

function writerCard() {
  return settingsCard(
    'work-writer',
    'Who writes prepared work',
    'Documents are always written and reviewed by the local model. A cloud writer sees only a short checked brief for reply options, never your messages.',
    (settings) => {
      const wg = (settings && settings.work_generation) || { provider: 'local', providers: {}, model: '' };
      const row = choice('Writer', 'work_generation.provider', wg.providers || {}, wg.provider);
      row.querySelector('select').savedText = (answer) => `Saved: ${(wg.providers || {})[answer.provider] || answer.provider} writes reply options.`;
      return row;
    },
  );
}

// ---- standing duties: what Kavio keeps quiet on its own, and the way back ----

function standingDutiesCard() {
  const body = el('div');
  const status = el('div', { class: 'form-status', role: 'status' });
  const saved = el('p', { class: 'flash', role: 'status' });
  // One write; then the whole card is drawn again from the core's answer.
  async function write(button, key, value, done, undo) {
    saved.replaceChildren();
    status.replaceChildren();
    button.disabled = true;
    try {
      await api('/api/settings', { body: { key, value } });
    } catch (err) {
      if (undo) undo();
      status.replaceChildren(notice(err));
      button.disabled = false;
      return;
    }
    saved.replaceChildren(done);
    draw();
  }
  function dutyItem(d) {
    const box = el('input', { type: 'checkbox', id: fieldId(`duty-${d.id}`), checked: d.enabled, 'data-setting': `standing_duties.${d.id}` });
    box.addEventListener('change', () =>
      write(box, `standing_duties.${d.id}`, box.checked ? '1' : '0', `${d.label}: ${box.checked ? 'on' : 'off'}.`, () => {
        box.checked = !box.checked;
      }),
    );
    return el(
      'li',
      { class: 'duty', 'data-duty': d.id },
      el('div', { class: 'item-head' }, box, el('label', { for: box.id, class: 'item-title' }, d.label)),
      el('p', { class: 'item-body' }, d.description),
      el('p', { class: 'item-meta' }, `Covers: ${(d.coverage || []).join('; ')}. Never: ${(d.exclusions || []).join('; ')}.`),
    );
  }
  function dutyHistory(days) {
    if (!days || !days.length) return empty('No mail triage has run yet.');
    const heads = ['Day', 'Attempted', 'Reviewed', 'Unavailable', 'Changed', 'Handled'];
    return el(
      'table',
      { class: 'duty-history', 'aria-label': 'Mail triage history' },
      el('thead', {}, el('tr', {}, heads.map((h) => el('th', { scope: 'col' }, h)))),
      el(
        'tbody',
        {},
        days.map((d) =>
          el(
            'tr',
            { 'data-day': d.day },
            [d.day, d.attempted, d.reviewed, d.unavailable, d.source_changed, d.handled].map((v) =>
              el('td', {}, String(v)),
            ),
          ),
        ),
      ),
    );
  }
  function listOf(label, items, emptyText, render) {
    if (!items || !items.length) return empty(emptyText);
    return el('ul', { class: 'list', 'aria-label': label }, items.map(render));
  }
  let drawn = 0;
  function draw() {
    fill(
      body,
      () => settingsView(drawn++ > 0),
      (settings) => [
        el('ul', { class: 'list duties', 'aria-label': 'Standing duties' }, (settings.standing_duties || []).map(dutyItem)),
        el('h3', {}, 'Mail kept out of active work'),
        listOf('Handled mail', settings.handled_mail, 'No mail is being kept quiet.', (m) => {
          const restore = el('button', { type: 'button', class: 'button', 'data-setting': 'standing_duties.restore_message' }, 'Restore');
          restore.addEventListener('click', () =>
            write(restore, 'standing_duties.restore_message', m.id, `Restored: ${m.title}.`),
          );
          return el(
            'li',
            { 'data-message': String(m.id) },
            el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, m.title), restore),
            el('p', { class: 'item-meta' }, m.effect),
          );
        }),
        el('h3', {}, 'Mail triage, last 14 days'),
        dutyHistory(settings.duty_history),
        el('h3', {}, 'Quiet sources'),
        listOf('Quiet sources', settings.quiet_sources, 'No source is being left in the background.', (q) => {
          const reopen = el('button', { type: 'button', class: 'button', 'data-setting': 'standing_duties.source' }, 'Reopen');
          reopen.addEventListener('click', () =>
            write(reopen, 'standing_duties.source', { id: q.id, mode: 'contextual' }, `Reopened: ${q.title}.`),
          );
          return el(
            'li',
            { 'data-source': String(q.id) },
            el('div', { class: 'item-head' }, el('span', { class: 'item-title' }, q.title), reopen),
          );
        }),
      ],
    );
  }
  draw();
  return el(
    'section',
    { class: 'card', id: 'standing-duties', 'aria-labelledby': 'duties-title' },
    el('h2', { id: 'duties-title' }, 'Standing duties'),
    el('p', {}, 'What Kavio keeps quiet on its own. Nothing here moves or deletes anything in your mailbox.'),
    body,
    status,
    saved,
  );
}

// ---- the owner's own MCP servers ----

const MANIFEST_HINT =
  'The description is a JSON object naming how Kavio starts or reaches the server, for example `{"transport": "stdio", "location": "local", "command": "/usr/local/bin/my-server", "args": []}`, or for a provider\'s own server `{"transport": "http", "location": "provider", "url": "https://mcp.example.com/mcp", "upstream_hosts": ["mcp.example.com"]}`; the core names what it refuses.';
const CONNECTIONS_WHERE =
  'Servers added here are listed under Connections below, where their tools are discovered and approved; `kavio-core connections list` shows them too.';

function connectionsCard() {
  const id = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
  const manifest = el('textarea', { rows: '5', spellcheck: 'false' });
  const status = el('div', { class: 'form-status', role: 'status' });
  const saved = el('p', { class: 'flash', role: 'status' });
  const list = el('ul', { class: 'connection-list' });
  const form = el(
    'form',
    {
      class: 'actions connection-add',
      novalidate: true,
      onsubmit: async (event) => {
        event.preventDefault();
        saved.replaceChildren();
        let parsed;
        try {
          parsed = JSON.parse(manifest.value);
        } catch {
          parsed = manifest.value;   // the core words the refusal
        }
        let answer;
        const ok = await submitting(form, status, async () => {
          answer = await api('/api/connections/add', { body: { id: id.value.trim(), manifest: parsed } });
        });
        if (ok) {
          saved.replaceChildren('Registered disabled. Discover, review and approve specific reads before enabling.');
          document.dispatchEvent(new CustomEvent('kavio:connections-changed'));
          list.replaceChildren(
            ...answer.connections.map((c) => el('li', { 'data-connection': c.id }, `${c.id}: ${c.state}`)),
          );
        }
      },
    },
    field('Connection name', id),
    field('Server description (JSON)', manifest),
    el('p', { class: 'item-meta connection-hint' }, prose(MANIFEST_HINT)),
    el('button', { type: 'submit', class: 'button primary' }, 'Add'),
  );
  return el(
    'section',
    { class: 'card', id: 'connections', 'aria-labelledby': 'connections-title' },
    el('h2', { id: 'connections-title' }, 'Your own servers'),
    el('p', {}, 'A server you add starts switched off. Kavio reads from it only after you review and approve specific reads.'),
    el('p', { class: 'connection-where' }, prose(CONNECTIONS_WHERE)),
    form,
    status,
    saved,
    list,
  );
}

// ---- work areas ----

// The switches of the sources one work area reads.
function sourceSwitches(block, reload) {
  if (!block || !block.sources || !block.sources.length) return null;
  const status = el('div', { class: 'row-status' });
  const items = block.sources.map((s) => {
    const box = el('input', { type: 'checkbox', id: fieldId(`src-${block.id}-${s.source}`), checked: !!s.on });
    box.addEventListener('change', async () => {
      box.disabled = true;
      status.replaceChildren();
      try {
        await api('/api/settings/modules', {
          body: { operation: 'source', module: block.id, source: s.source, enabled: box.checked },
        });
        await reload();
      } catch (err) {
        box.checked = !box.checked;
        box.disabled = false;
        status.replaceChildren(notice(err));
      }
    });
    return el('li', { 'data-source': s.source }, box, ' ', el('label', { for: box.id }, s.label));
  });
  return el(
    'fieldset',
    { class: 'sources' },
    el('legend', {}, 'Sources this work area reads'),
    el('ul', { class: 'plain switches' }, items),
    status,
  );
}

function moduleForm({ module, onSaved, onCancel }) {
  const label = el('input', { type: 'text', maxlength: '64', value: module ? module.label : '' });
  const description = el('input', {
    type: 'text',
    maxlength: '240',
    value: module ? module.description : '',
  });
  const color = el('input', { type: 'color', value: module ? module.color : '#829daa' });
  const status = el('div', { class: 'form-status', role: 'status' });
  const form = el(
    'form',
    {
      class: module ? 'module-form rename' : 'module-form create',
      novalidate: true,
      onsubmit: async (event) => {
        event.preventDefault();
        const body = { label: label.value, description: description.value, color: color.value };
        if (module) body.id = module.id;
        let answer;
        const ok = await submitting(form, status, async () => {
          answer = await api('/api/modules', { body });
        });
        if (ok) onSaved(answer);
      },
    },
    field('Name', label),
    field('What belongs here', description),
    field('Colour', color),
    el(
      'div',
      { class: 'actions' },
      el('button', { type: 'submit', class: 'button primary' }, module ? 'Save' : 'Add work area'),
      onCancel ? el('button', { type: 'button', class: 'button', onclick: onCancel }, 'Cancel') : null,
    ),
    status,
  );
  return form;
}

function moduleItem(m, block, reload) {
  const row = el('li', { id: `module-${m.id}`, 'data-module': m.id });
  const head = el(
    'div',
    { class: 'item-head' },
    swatch(m.color),
    el('span', { class: 'item-title' }, m.label),
    m.custom ? el('span', { class: 'item-meta' }, 'made by you') : null,
    m.enabled ? null : el('span', { class: 'badge' }, 'off'),
  );
  const wingsSlot = el('div', { class: 'wings-slot' });
  const actions = el('div', { class: 'actions' });
  const wingsButton = el('button', { type: 'button', class: 'button', 'aria-expanded': 'false' }, 'What it reaches');
  wingsButton.setAttribute('aria-label', `What ${m.label} reaches`);
  wingsButton.addEventListener('click', () => {
    const open = wingsButton.getAttribute('aria-expanded') === 'true';
    wingsButton.setAttribute('aria-expanded', String(!open));
    if (open) wingsSlot.replaceChildren();
    else fill(wingsSlot, () => api(`/api/modules/${encodeURIComponent(m.id)}/connections`), wingsView);
  });
  const renameButton = el('button', { type: 'button', class: 'button' }, 'Rename');
  renameButton.setAttribute('aria-label', `Rename ${m.label}`);
  renameButton.addEventListener('click', () => {
    const form = moduleForm({
      module: m,
      onSaved: () => reload(`module-${m.id}`),
      onCancel: () => {
        form.replaceWith(actions);
        renameButton.focus();
      },
    });
    actions.replaceWith(form);
    form.querySelector('input').focus();
  });
  actions.append(renameButton, wingsButton);
  return add(row, head, el('p', { class: 'item-body' }, m.description), sourceSwitches(block, () => reload(`module-${m.id}`)), actions, wingsSlot);
}

function workAreasCard() {
  const body = el('div');
  const section = el(
    'section',
    { class: 'card', id: 'work-areas', 'aria-labelledby': 'work-areas-title' },
    el('h2', { id: 'work-areas-title' }, 'Work areas'),
    el(
      'p',
      {},
      'Work areas file threads, cases and actions by the part of life they belong to. Each reads only the sources switched on for it; a model still sees a message whole.',
    ),
    body,
  );
  // After a write the list is rebuilt; the keyboard returns to the changed row.
  const reload = (focusId) =>
    fill(
      body,
      async () => ({ catalogue: await api('/api/modules'), settings: await api('/api/settings/modules') }),
      ({ catalogue, settings }) => {
        const blocks = new Map(((settings && settings.modules) || []).map((b) => [b.id, b]));
        const modules = (catalogue && catalogue.modules) || [];
        const list = modules.length
          ? el('ul', { class: 'list modules', 'aria-label': 'Work areas' }, modules.map((m) => moduleItem(m, blocks.get(m.id), reload)))
          : empty('No work areas yet.');
        const allSlot = el('div', { class: 'wings-slot' });
        const allButton = el('button', { type: 'button', class: 'button', 'aria-expanded': 'false' }, 'What all work areas reach');
        allButton.addEventListener('click', () => {
          const open = allButton.getAttribute('aria-expanded') === 'true';
          allButton.setAttribute('aria-expanded', String(!open));
          if (open) allSlot.replaceChildren();
          else fill(allSlot, () => api('/api/modules/all/connections'), wingsView);
        });
        const adding = el('div', { class: 'spaced' }, el('h3', {}, 'New work area'), moduleForm({ module: null, onSaved: () => reload('work-areas-title') }));
        if (focusId) {
          queueMicrotask(() => {
            const target = document.getElementById(focusId);
            if (!target) return;
            target.setAttribute('tabindex', '-1');
            target.focus({ preventScroll: false });
          });
        }
        return [list, el('div', { class: 'actions' }, allButton), allSlot, adding];
      },
    );
  reload();
  return section;
}

// ---- private AI ----

const GB = 1000000000;

function gigabytes(bytes) {
  return `${(Number(bytes || 0) / GB).toFixed(1)} GB`;
}

// The small local model's setup as the core reports it: its own sentence,
// the download's progress and, after a failure, the owner's retry. A setup
// in progress is read again every few seconds while the card is shown.
function privateAiCard() {
  const body = el('div');
  const section = el(
    'section',
    { class: 'card', id: 'private-ai', 'aria-labelledby': 'private-ai-title' },
    el('h2', { id: 'private-ai-title' }, 'Private AI'),
    body,
  );
  let timer = null;
  const again = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (section.isConnected) draw();
    }, 3000);
  };
  const draw = () =>
    fill(
      body,
      () => api('/api/setup/private-ai'),
      (status) => {
        const parts = [el('p', { class: 'item-body', 'data-field': 'private-ai-detail', role: 'status' }, status.detail || '')];
        const rows = [];
        if (status.model) rows.push(['Model', status.model]);
        else if (status.selected) rows.push(['Model', status.selected]);
        if (status.state === 'downloading' && status.download_bytes) {
          rows.push(['Downloaded', `${gigabytes(status.completed_bytes)} of ${gigabytes(status.download_bytes)}`]);
          parts.push(
            el('progress', {
              max: String(status.download_bytes),
              value: String(Math.min(status.completed_bytes || 0, status.download_bytes)),
              'aria-label': 'Download progress',
            }),
          );
        }
        if (rows.length) parts.unshift(facts(rows));
        if (status.state === 'error') {
          const result = el('p', { class: 'item-body', 'data-field': 'private-ai-retry' });
          const button = el('button', { type: 'button', class: 'button' }, 'Retry');
          button.addEventListener('click', async () => {
            button.disabled = true;
            try {
              const answer = await api('/api/setup/private-ai/retry', { body: {} });
              result.textContent = answer.ok ? 'Starting again…' : 'Setup is not waiting for a retry.';
              again();
            } catch (err) {
              result.textContent = err && err.message ? err.message : 'The retry could not be asked for.';
              button.disabled = false;
            }
          });
          parts.push(button, result);
        }
        if (status.managed && ['starting', 'checking', 'downloading', 'testing'].includes(status.state)) again();
        return parts;
      },
    );
  draw();
  return section;
}

// The test notice: the fixed notice through whichever channel is set up.
function notificationsCard() {
  const result = el('p', { class: 'item-body', role: 'status', 'data-field': 'test-notification' });
  const button = el('button', { type: 'button', class: 'button' }, 'Send a test notification');
  button.addEventListener('click', async () => {
    button.disabled = true;
    result.textContent = 'Sending…';
    try {
      const answer = await api('/api/settings/test-notification', { body: {} });
      result.textContent =
        answer.state === 'queued' ? 'Queued for your phone.' : `Sent through ${answer.channel}. Check your phone.`;
    } catch (err) {
      result.textContent = err && err.message ? err.message : 'The test could not be sent.';
    } finally {
      button.disabled = false;
    }
  });
  return el(
    'section',
    { class: 'card', id: 'notifications', 'aria-labelledby': 'notifications-title' },
    el('h2', { id: 'notifications-title' }, 'Notifications'),
    el('p', {}, 'Kavio tells you things through your paired phone or your own ntfy server. A test shows whether the notice arrives.'),
    button,
    result,
  );
}

// What the mail form on Set up holds, in a sentence.
async function mailState() {
  const info = await api('/api/setup/info');
  if (info.mail_host) {
    const who = info.mail_username ? `${info.mail_username} at ${info.mail_host}` : info.mail_host;
    return `Mail is read over IMAP from ${who}, read-only.`;
  }
  return 'No mail account is set up yet.';
}

// What the WhatsApp forms on Set up hold, in a sentence or two.
async function whatsappState() {
  const [reader, sender] = await Promise.all([api('/api/setup/whatsapp/status'), api('/api/setup/whatsapp-sender/status')]);
  const session = reader.session || {};
  const parts = [session.enabled ? 'WhatsApp reading is on.' : 'WhatsApp reading is off.'];
  if (reader.message) parts.push(reader.message);
  parts.push(sender.enabled ? 'WhatsApp sending is enabled.' : 'WhatsApp sending is off.');
  return parts.join(' ');
}

// Sections the capability report's next steps point at. Each says where the
// work is done and, for the forms of Set up, what they hold now.
const SOURCE_SECTIONS = [
  {
    id: 'calendars-section',
    title: 'Calendars',
    text: 'Calendars are read through their secret addresses, which you add on Set up.',
    link: ['/?surface=setup#calendars', 'Open Set up → Calendars'],
  },
  { id: 'mail-section', title: 'Email', state: mailState, link: ['/?surface=setup#mail', 'Open Set up → Mail'] },
  { id: 'wa-section', title: 'WhatsApp', state: whatsappState, link: ['/?surface=setup#whatsapp', 'Open Set up → WhatsApp'] },
  {
    id: 'senses-section',
    title: 'Sources',
    text: 'Which sources each work area reads is chosen under Work areas.',
    link: ['/?surface=settings#work-areas', 'Go to Work areas'],
  },
];

// The paired phone: a pairing code to scan, each phone's state in the
// core's words, and revoking a phone (its key leaves the secret store).
function phoneCard() {
  const list = el('div', { 'data-field': 'phone-pairs' });
  const code = el('div', { class: 'phone-code', 'data-field': 'phone-code' });
  const result = el('p', { class: 'item-body', role: 'status', 'data-field': 'phone-result' });
  const draw = () =>
    fill(list, () => api('/api/companion/status'), (status) => {
      const parts = [];
      if (!status.helper_ready) {
        parts.push(
          el('p', { class: 'state state-empty', 'data-field': 'phone-helper' },
            status.helper_available
              ? 'The phone connection helper is not signed, so it cannot reach your phone.'
              : 'The phone connection helper is not installed beside Kavio.'),
        );
      }
      if (!status.pairs.length) parts.push(empty('No phone is paired.'));
      for (const pair of status.pairs) {
        const words =
          pair.state === 'paired'
            ? `${pair.device_name || 'Phone'}: paired${pair.last_seen_label ? `, last seen ${pair.last_seen_label}` : ''}`
            : pair.state === 'pending'
              ? 'Waiting for the phone to scan the code.'
              : 'Pairing expired.';
        const revoke = el('button', { type: 'button', class: 'button' }, 'Revoke');
        revoke.addEventListener('click', async () => {
          revoke.disabled = true;
          try {
            await api('/api/companion/revoke', { body: { pair_id: pair.id } });
            result.textContent = 'The phone was revoked.';
            code.replaceChildren();
          } catch (err) {
            result.textContent = err && err.message ? err.message : 'The phone could not be revoked.';
          }
          draw();
        });
        parts.push(
          el('div', { class: 'phone-pair', 'data-pair': pair.id, 'data-state': pair.state },
            el('p', {}, words),
            pair.last_error ? el('p', { class: 'state state-error' }, pair.last_error) : null,
            revoke),
        );
      }
      return parts;
    });
  const pairButton = el('button', { type: 'button', class: 'button' }, 'Pair a phone');
  pairButton.addEventListener('click', async () => {
    pairButton.disabled = true;
    result.textContent = 'Making a pairing code…';
    try {
      const answer = await api('/api/companion/pair', { body: {} });
      const image = el('img', {
        src: `data:image/svg+xml;base64,${btoa(answer.qr_svg)}`,
        alt: 'Pairing code for the Kavio phone app',
        width: '240',
        height: '240',
      });
      code.replaceChildren(image);
      result.textContent = 'Scan this code with the Kavio app on your phone within ten minutes.';
    } catch (err) {
      result.textContent = err && err.message ? err.message : 'No pairing code could be made.';
    } finally {
      pairButton.disabled = false;
    }
    draw();
  });
  draw();
  // The computer is named in this platform's words, which the core gives.
  const lede = el('p', {}, 'Pair the Kavio app on your phone to get notices there and answer them.');
  api('/api/setup/info')
    .then((info) => {
      if (info.this_computer) lede.append(` Only ${info.this_computer} and the phone can read what travels between them.`);
    })
    .catch(() => {});
  return el(
    'section',
    { class: 'card', id: 'phone-section', 'aria-labelledby': 'phone-section-title' },
    el('h2', { id: 'phone-section-title' }, 'Phone'),
    lede,
    pairButton,
    code,
    result,
    list,
  );
}

function stateLine(read) {
  const box = el('div', { 'data-field': 'source-state' });
  fill(box, read, (text) => el('p', {}, text));
  return box;
}

function sourceSectionsCard() {
  return SOURCE_SECTIONS.map((s) =>
    el(
      'section',
      { class: 'card source-section', id: s.id, 'aria-labelledby': `${s.id}-title` },
      el('h2', { id: `${s.id}-title` }, s.title),
      s.state ? stateLine(s.state) : el('p', { class: s.link ? '' : 'state state-empty' }, s.text),
      s.link ? el('p', {}, el('a', { href: s.link[0] }, s.link[1])) : null,
    ),
  );
}

// A short index of the page's sections, so the first screen says what is
// here; each link opens its section's heading.
function settingsIndex(page) {
  const links = [...page.querySelectorAll('section[aria-labelledby]')]
    .filter((s) => !s.parentElement.closest('section'))
    .map((s) => page.querySelector(`#${CSS.escape(s.getAttribute('aria-labelledby'))}`))
    .filter((h) => h && h.id && h.textContent.trim())
    .map((h) => el('li', {}, el('a', { href: `#${h.id}` }, h.textContent.trim())));
  return el('nav', { class: 'settings-index', 'aria-label': 'Settings sections' }, el('ul', {}, links));
}

export function mount(root) {
  viewRead = null;
  const index = el('nav', { class: 'settings-index', 'aria-label': 'Settings sections' });
  root.append(
    el('h1', {}, 'Settings'),
    el('div', { class: 'grid-2' }, aboutCard(), modelsCard()),
    index,
    el('div', { class: 'spaced' }, voicePackCard()),
    el('div', { class: 'spaced' }, privateAiCard()),
    el('div', { class: 'spaced' }, workAreasCard()),
    el('div', { class: 'spaced' }, modelConnectionCard()),
    el('div', { class: 'spaced grid-2' }, windowCard(), voiceCard()),
    el('div', { class: 'spaced grid-2' }, noticesCard(), permissionsCard()),
    el('div', { class: 'spaced' }, calendarsCard()),
    el('div', { class: 'spaced grid-2' }, browsersCard(), writingCard()),
    el('div', { class: 'spaced' }, lookbackCard()),
    el('div', { class: 'spaced' }, planCalendarCard()),
    el('div', { class: 'spaced' }, writerCard()),
    el('div', { class: 'spaced' }, standingDutiesCard()),
    el('div', { class: 'spaced' }, notificationsCard()),
    el('div', { class: 'spaced' }, phoneCard()),
    el('div', { class: 'spaced' }, connectionsCard()),
    el('div', { class: 'spaced' }, connectionsList()),
    el('div', { class: 'spaced' }, signInCard()),
    el('div', { class: 'spaced grid-2' }, sourceSectionsCard()),
  );
  index.replaceWith(settingsIndex(root));
  // An address such as /settings#module-work opens on that work area once it is drawn.
  let wanted = '';
  try {
    wanted = decodeURIComponent(location.hash.slice(1));
  } catch {
    wanted = '';   // a malformed address opens at the top
  }
  if (wanted) {
    const present = document.getElementById(wanted);
    if (present) {
      present.scrollIntoView({ block: 'start' });
      return null;
    }
    const seen = new MutationObserver(() => {
      const target = document.getElementById(wanted);
      if (target) {
        seen.disconnect();
        target.scrollIntoView({ block: 'start' });
      }
    });
    seen.observe(root, { childList: true, subtree: true });
    return () => seen.disconnect();
  }
  return null;
}
