// What a work area reaches (GET /api/modules/<id>/connections, or "all"
// for the shared view): the sources it reads with their state in words, the
// sources switched off for it, and the actions it may take.
import { el, empty } from '/kit/api.js';

const STATUS_WORDS = {
  available: 'working',
  off: 'switched off',
  permission_denied: 'not allowed to collect',
  failed: 'failing',
  unverified: 'not checked yet',
  not_enabled: 'not set up',
  agency_off: 'acting is off',
  forbidden: 'never',
  policy_only: 'rule only',
  not_configured: 'nothing connected',
  changed: 'changed',
};

export function swatch(color) {
  const dot = el('span', { class: 'swatch', 'aria-hidden': 'true' });
  if (/^#[0-9a-f]{6}$/i.test(color || '')) dot.style.backgroundColor = color;
  return dot;
}

// What one work area reaches: the sources it reads, the ones switched off
// for it, and the actions it may take.
export function wingsView(wings) {
  const sources = wings.sources || [];
  const actions = wings.actions || [];
  const off = wings.switched_off || [];
  const parts = [el('h3', {}, 'Reads')];
  parts.push(
    sources.length
      ? el(
          'ul',
          { class: 'plain wings-sources' },
          sources.map((s) => el('li', {}, `${s.label || s.module_source} · ${STATUS_WORDS[s.status] || s.status}`)),
        )
      : empty(wings.scope === 'shared' ? 'No connected source is read by any work area yet.' : 'No connected source reaches this work area yet.'),
  );
  if (off.length) {
    parts.push(
      el('h3', {}, 'Switched off here'),
      el('ul', { class: 'plain wings-off' }, off.map((s) => el('li', { 'data-source': s.source }, s.label))),
    );
  }
  parts.push(el('h3', {}, 'May do'));
  parts.push(
    actions.length
      ? el(
          'ul',
          { class: 'plain wings-actions' },
          actions.map((a) => el('li', {}, `${a.action_type} · ${STATUS_WORDS[a.status] || a.status}`)),
        )
      : empty(wings.scope === 'shared' ? 'No actions are set up yet.' : 'No actions are set up for this work area yet.'),
  );
  return el('div', { class: 'wings', 'data-wings': wings.module ? wings.module.id : '' }, parts);
}

