// The settings surface: what this Kavio is (versions, database, voice), the
// models it is set up to use, the private AI's setup, the work areas and what each of them reaches,
// how far back new material is considered, the standing duties with the mail
// and sources they keep quiet, and how this window signs in. Every key of the
// settings view is one control carrying `data-setting` (the key it writes),
// saved on change; a refusal shows beside it and the value on file comes back.
// Each card is a module of settings/; their controls come from kit/form.js.
import { el } from '/kit/api.js';
import { voicePackCard } from '/surfaces/voice-pack-view.js';
import { connectionsList } from '/surfaces/connections-ui.js';
import { forgetView } from '/surfaces/settings/view.js';
import { aboutCard } from '/surfaces/settings/about.js';
import { modelsCard } from '/surfaces/settings/models.js';
import { signInCard } from '/surfaces/settings/sign-in.js';
import { windowCard } from '/surfaces/settings/this-window.js';
import { voiceCard } from '/surfaces/settings/voice.js';
import { noticesCard } from '/surfaces/settings/notices.js';
import { permissionsCard } from '/surfaces/settings/permissions.js';
import { browsersCard } from '/surfaces/settings/browsers.js';
import { calendarsCard } from '/surfaces/settings/calendar-defaults.js';
import { writingCard } from '/surfaces/settings/writing.js';
import { modelConnectionCard } from '/surfaces/settings/model-connection.js';
import { lookbackCard } from '/surfaces/settings/lookback.js';
import { planCalendarCard } from '/surfaces/settings/plan-calendar.js';
import { writerCard } from '/surfaces/settings/writer.js';
import { standingDutiesCard } from '/surfaces/settings/standing-duties.js';
import { connectionsCard } from '/surfaces/settings/own-servers.js';
import { workAreasCard } from '/surfaces/settings/work-areas.js';
import { privateAiCard } from '/surfaces/settings/private-ai.js';
import { notificationsCard } from '/surfaces/settings/notifications.js';
import { phoneCard } from '/surfaces/settings/phone.js';
import { sourceSectionsCard } from '/surfaces/settings/source-sections.js';

export const title = 'Settings';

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
  forgetView();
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
