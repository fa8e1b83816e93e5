// Where each source is set up, and what the forms of Set up hold now.
import { api, el, fill } from '/kit/api.js';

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

function stateLine(read) {
  const box = el('div', { 'data-field': 'source-state' });
  fill(box, read, (text) => el('p', {}, text));
  return box;
}

export function sourceSectionsCard() {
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
