// Times as the owner reads them: in the zone Kavio is set to (not the
// browser's), one form per kind: a time of day ("14:05"), a date ("Sat 19
// Dec") and a date with its time ("Sat 19 Dec, 14:05"). The zone is read once
// per page; until it is known, or when it cannot be read, UTC stands in.
import { api } from '/kit/api.js';

const ZONE_WAIT_MS = 3000;

async function configuredZone() {
  try {
    const answer = await Promise.race([
      api('/api/onboarding/timezone'),
      new Promise((resolve) => setTimeout(() => resolve(null), ZONE_WAIT_MS)),
    ]);
    return answer && typeof answer.current === 'string' && answer.current ? answer.current : 'UTC';
  } catch {
    return 'UTC';
  }
}

let zone = 'UTC';
export const zoneReady = configuredZone().then((z) => {
  zone = z;
  return z;
});

const FORMS = {
  time: { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
  date: { weekday: 'short', day: 'numeric', month: 'short' },
  datetime: { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
};

function formatted(when, kind, tz) {
  const form = FORMS[kind] || FORMS.datetime;
  try {
    return new Intl.DateTimeFormat('en-GB', { ...form, timeZone: tz }).format(when);
  } catch {
    return new Intl.DateTimeFormat('en-GB', { ...form, timeZone: 'UTC' }).format(when);
  }
}

// The owner's words for an instant (an ISO 8601 text or a Date); '' when it
// cannot be read.
export function ownerTime(value, kind = 'datetime') {
  const when = value instanceof Date ? value : new Date(typeof value === 'string' ? value : NaN);
  if (Number.isNaN(when.getTime())) return '';
  return formatted(when, kind, zone);
}

// A <time> element for an instant: the machine form in `datetime`, the
// owner's words as its text, redrawn once the zone is known.
export function timeElement(value, kind = 'datetime', attrs = {}) {
  const node = document.createElement('time');
  for (const [k, v] of Object.entries(attrs)) if (v !== null && v !== undefined) node.setAttribute(k, v);
  if (typeof value === 'string') node.setAttribute('datetime', value);
  node.textContent = ownerTime(value, kind);
  zoneReady.then(() => {
    node.textContent = ownerTime(value, kind);
  });
  return node;
}
