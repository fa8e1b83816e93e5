// The model connection: the provider, its fields, the inference mode and the consent to it.
import { api, el, notice } from '/kit/api.js';
import { checked, choice, fieldId, keyRow, line, submitting, text } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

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

export function modelConnectionCard() {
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
