// What Kavio may do without asking.
import { el } from '/kit/api.js';
import { toggle } from '/kit/form.js';
import { settingsCard } from '/surfaces/settings/view.js';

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

export function permissionsCard() {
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
