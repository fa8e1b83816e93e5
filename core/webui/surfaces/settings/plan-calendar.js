import { api, el, fill, notice } from '/kit/api.js';
import { keyRow, text } from '/kit/form.js';
import { settingsView } from '/surfaces/settings/view.js';

// The Google calendar that carries the day plan: a picker of the owner's
// calendars (those Kavio reads from are shown but cannot be chosen), or an
// id field with the core's reason when no list can be shown.
export function planCalendarCard() {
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
