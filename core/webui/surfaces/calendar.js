// Today: the day line and the day's agenda as the core keeps it. Above,
// today and tomorrow as two lanes on the day's minutes (zoom from the whole
// day to a quarter hour, the calendar context beneath, a "now" line, Remove
// on the suggestions) with the day's work beside them. Below, the agenda:
// the owner composes and accepts the draft, adds an intention of his own,
// says how a calendar entry uses his time, and takes a planned item out
// (with an optional note). The lanes show the core's own time texts. Last,
// the stage: where things come in (each stream opens a popup of its recent
// items), what is kept, the last model call and the last decisions about
// contacting the owner.
import { add, api, el, empty, fill, notice } from '/kit/api.js';
import { explanationForm, recentRemovals, removeButton } from '/surfaces/plan-removals.js';
import { answerPlanInTalk } from '/surfaces/talk.js';
import { isDayPayload, kindWords, place, statusWords } from '/surfaces/dayline-data.js';
import { clockText, DAY_MINUTES, dayZoom } from '/surfaces/dayline-zoom.js';
import { workPanel } from '/surfaces/dayline-work.js';
import { timeElement } from '/kit/owner-time.js';

export const title = 'Today';

const KIND_WORDS = {
  anchor: 'Calendar',
  free: 'Open',
  intention: 'Your choice',
  suggestion: 'Suggested',
  guess: 'A guess',
  baseline: 'Day shape',
};

const STATUS_WORDS = {
  draft: 'Draft: not accepted yet.',
  accepted: 'Accepted.',
  superseded: 'Set aside.',
};

// The owner's words for the three claims, in the core's names.
const ROLE_CHOICES = [
  ['attend', 'Takes my time'],
  ['do', 'A task for me'],
  ['notice', 'Just so I know'],
];

function clock(iso, zone) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return '';
  try {
    return new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone: zone }).format(when);
  } catch {
    return new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23', timeZone: 'UTC' }).format(when);
  }
}

function span(block, zone) {
  return `${clock(block.start_at, zone)}–${clock(block.end_at, zone)}`;
}

function blockItem(block, zone, act) {
  const retired = block.status === 'moved' || block.status === 'skipped';
  return add(
    el('li', {
      class: `agenda-block kind-${block.kind}${retired ? ' is-retired' : ''}`,
      'data-block': block.id,
      'data-kind': block.kind,
      'data-status': block.status,
    }),
    el('p', { class: 'item-meta' }, el('span', { class: 'agenda-time' }, span(block, zone)), ` · ${KIND_WORDS[block.kind] || block.kind}`,
      retired ? ` · ${block.status === 'skipped' ? 'removed' : 'moved'}` : ''),
    el('p', { class: 'item-title' }, block.title),
    block.reason ? el('p', { class: 'agenda-reason' }, block.reason) : null,
    block.removal_token && !retired ? removeButton(block, act) : null,
  );
}

function roleItem(role, act) {
  const id = `role-${role.event_ref.replace(/[^a-z0-9]/gi, '-')}`;
  const select = el(
    'select',
    { id, name: 'role' },
    ROLE_CHOICES.map(([value, label]) => el('option', { value, selected: role.role === value }, label)),
  );
  select.addEventListener('change', () =>
    act(() => api('/api/agenda/event-role', { body: { event_ref: role.event_ref, role: select.value } }), 'Saved: the day follows your word.'),
  );
  return add(
    el('li', { class: 'agenda-role', 'data-event': role.event_ref, 'data-role': role.role }),
    el('p', { class: 'item-title' }, role.summary),
    el('p', { class: 'item-meta' }, [role.calendar, role.all_day ? 'all day' : ''].filter(Boolean).join(' · ') || 'calendar entry'),
    el('p', { class: 'agenda-reason' }, role.rationale),
    el('div', { class: 'actions' }, el('label', { for: id }, 'This entry'), select,
      role.user_confirmed ? el('span', { class: 'item-meta agenda-confirmed' }, 'Your word') : null),
  );
}

function addForm(act) {
  const titleInput = el('input', { type: 'text', id: 'agenda-add-title', name: 'title', maxlength: '300', required: true });
  const minutes = el('input', { type: 'number', id: 'agenda-add-minutes', name: 'duration_minutes', min: '5', max: '480', value: '30' });
  const priority = el(
    'select',
    { id: 'agenda-add-priority', name: 'priority' },
    [
      ['30', 'Low'],
      ['50', 'Normal'],
      ['80', 'High'],
    ].map(([value, label]) => el('option', { value, selected: value === '50' }, label)),
  );
  const consequence = el('input', { type: 'text', id: 'agenda-add-consequence', name: 'consequence', maxlength: '500' });
  const form = el(
    'form',
    {
      class: 'agenda-add',
      // The core words every refusal; the browser's own checks would hide them.
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        act(
          () =>
            api('/api/agenda/add', {
              body: {
                title: titleInput.value,
                duration_minutes: Number(minutes.value),
                priority: Number(priority.value),
                consequence: consequence.value,
              },
            }),
          'Added to today.',
        );
      },
    },
    el('div', { class: 'field' }, el('label', { for: 'agenda-add-title' }, 'What you want to do'), titleInput),
    el('div', { class: 'field' }, el('label', { for: 'agenda-add-minutes' }, 'Minutes'), minutes),
    el('div', { class: 'field' }, el('label', { for: 'agenda-add-priority' }, 'Priority'), priority),
    el('div', { class: 'field' }, el('label', { for: 'agenda-add-consequence' }, 'If it slips (optional)'), consequence),
    el('div', { class: 'form-actions' }, el('button', { type: 'submit', class: 'button primary' }, 'Add to today')),
  );
  return form;
}

function stateLine(state) {
  if (!state) return null;
  const parts = [];
  if (state.current) parts.push(`Now: ${state.current.title}`);
  if (state.next) parts.push(`Next: ${state.next.title}${Number.isInteger(state.minutes_to_next) ? ` in ${state.minutes_to_next} min` : ''}`);
  if (state.feasibility === 'day_complete') parts.push('Nothing more is planned today.');
  return parts.length ? el('p', { class: 'agenda-now' }, parts.join(' · ')) : null;
}

const VERDICT_WORDS = {
  on_track: 'On track.',
  recoverable: 'Drifting, but recoverable.',
  replan: 'The plan no longer fits.',
  uncertain: 'Not sure yet.',
};

function judgmentLine(judgment) {
  if (!judgment) return null;
  return add(
    el('div', { class: 'agenda-judgment', 'data-classification': judgment.classification }),
    el('p', { class: 'item-title' }, VERDICT_WORDS[judgment.classification] || judgment.classification),
    judgment.rationale ? el('p', {}, judgment.rationale) : null,
    judgment.consequence ? el('p', { class: 'agenda-consequence' }, `If it slips: ${judgment.consequence}`) : null,
    judgment.recovery_action ? el('p', { class: 'item-meta agenda-recovery' }, `Smallest next move: ${judgment.recovery_action}`) : null,
  );
}

// The open check-back, if any: when the assistant will look again.
function checkLine(followups, zone) {
  const open = (followups || []).find((f) => f.status === 'scheduled' || f.status === 'prompted');
  if (!open) return null;
  return el('p', { class: 'item-meta agenda-check', 'data-kind': open.kind, 'data-followup': open.id },
    `Next check at ${clock(open.due_at, zone)}${open.rationale ? `: ${open.rationale}` : ''}`);
}

// The core names the revision Undo would take back, only when the undo
// route would accept it now (receipt kept, nothing changed since, no
// calendar effect, no fixed or calendar-linked block touched).
function undoable(data) {
  const ref = data.undo_reference;
  return Boolean(ref && ref.revision_id && ref.change_receipt);
}

function observeForm(act) {
  const input = el('input', { type: 'text', id: 'agenda-observe', name: 'activity', maxlength: '500' });
  return el(
    'form',
    {
      class: 'agenda-observe',
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        act(() => api('/api/agenda/observe', { body: { activity: input.value } }), 'Noted.');
      },
    },
    el('div', { class: 'field' }, el('label', { for: 'agenda-observe' }, 'What are you doing now?'), input),
    el('div', { class: 'form-actions' }, el('button', { type: 'submit', class: 'button', 'data-action': 'observe' }, 'Tell')),
  );
}

function adaptationLine(adaptation) {
  const n = adaptation.changed_blocks;
  return `${adaptation.rationale} ${n === 1 ? '1 block changed.' : `${n} blocks changed.`}`;
}

const CAPACITY_WORDS = { current: 'capacity evidence is current', stale: 'capacity evidence is stale', unknown: 'capacity unknown' };

// The planning basis in one line: what a planner may lean on today.
function planningLine(planning) {
  if (!planning || !planning.intent_status) return null;
  const goals = planning.intent_status === 'confirmed' ? 'your goals are confirmed' : 'no confirmed goals';
  const capacity = CAPACITY_WORDS[planning.capacity_status] || CAPACITY_WORDS.unknown;
  const n = Number.isInteger(planning.candidate_count) ? planning.candidate_count : 0;
  const options = n === 0 ? 'no options' : n === 1 ? '1 option' : `${n} options`;
  return el('p', {
    class: 'item-meta agenda-planning',
    'data-intent': planning.intent_status,
    'data-capacity': planning.capacity_status,
    'data-candidates': String(n),
  }, `Planning basis: ${goals} · ${capacity} · ${options}`);
}

function agendaView(data, act) {
  const agenda = data.agenda;
  if (!agenda) {
    return [
      empty('Today has no plan yet.'),
      el('div', { class: 'form-actions' },
        el('button', { type: 'button', class: 'button primary', 'data-action': 'create', onclick: () => act(() => api('/api/agenda/create', { body: {} }), 'Today is drafted.') }, 'Compose today')),
    ];
  }
  const zone = agenda.timezone;
  const actions = [];
  if (agenda.status === 'draft') {
    actions.push(
      el('button', { type: 'button', class: 'button primary', 'data-action': 'accept', onclick: () => act(() => api('/api/agenda/accept', { body: { agenda_id: agenda.id } }), 'Accepted: this is today\'s plan.') }, 'Accept this plan'),
      el('button', { type: 'button', class: 'button', 'data-action': 'create', onclick: () => act(() => api('/api/agenda/create', { body: {} }), 'Today is drafted again.') }, 'Compose again'),
    );
  } else if (agenda.status === 'accepted') {
    actions.push(
      el('button', { type: 'button', class: 'button', 'data-action': 'adapt', onclick: () => act(() => api('/api/agenda/replan', { body: {} }), (reply) => adaptationLine(reply.adaptation)) }, 'Adapt the rest of today'),
    );
    if (data.judgment && data.judgment.classification === 'recoverable') {
      actions.push(el('button', { type: 'button', class: 'button', 'data-action': 'recover', onclick: () => act(() => api('/api/agenda/recover', { body: {} }), 'I will check back on that.') }, 'I\'ll do that'));
    }
  }
  if ((agenda.status === 'accepted' || agenda.status === 'draft') && undoable(data)) {
    actions.push(el('button', { type: 'button', class: 'button', 'data-action': 'undo', onclick: () => act(() => api('/api/agenda/undo', { body: {} }), 'The last change is undone.') }, 'Undo the last change'));
  }
  if (agenda.status === 'superseded') {
    actions.push(
      el('button', { type: 'button', class: 'button primary', 'data-action': 'create', onclick: () => act(() => api('/api/agenda/create', { body: {} }), 'Today is drafted.') }, 'Compose today'),
    );
  }
  const blocks = agenda.blocks || [];
  const roles = data.event_roles || [];
  return [
    el('section', { class: 'card agenda-day', 'aria-labelledby': 'agenda-day-title', 'data-agenda': agenda.id, 'data-status': agenda.status },
      el('h2', { id: 'agenda-day-title' }, agenda.local_date),
      el('p', { class: 'item-meta agenda-status' }, STATUS_WORDS[agenda.status] || agenda.status, ` Times in ${zone}.`),
      stateLine(data.state),
      planningLine(data.planning),
      judgmentLine(data.judgment),
      checkLine(data.followups, zone),
      agenda.status === 'accepted' ? observeForm(act) : null,
      blocks.length ? el('ol', { class: 'list agenda-blocks', 'aria-label': 'Today\'s blocks' }, blocks.map((b) => blockItem(b, zone, act))) : empty('This plan has no blocks.'),
      actions.length ? el('div', { class: 'form-actions' }, actions) : null),
    el('section', { class: 'card agenda-roles', 'aria-labelledby': 'agenda-roles-title' },
      el('h2', { id: 'agenda-roles-title' }, 'Calendar entries'),
      roles.length
        ? el('ul', { class: 'list' }, roles.map((r) => roleItem(r, act)))
        : empty('No calendar entry falls on today.')),
    el('section', { class: 'card agenda-intention', 'aria-labelledby': 'agenda-add-heading' },
      el('h2', { id: 'agenda-add-heading' }, 'Add something of your own'),
      addForm(act)),
  ];
}

const CASE_STATES = {
  pending: 'Not planned yet.',
  working: 'Planning now.',
  waiting_owner: 'Waiting for your word.',
  blocked: 'Needs attention.',
  done: 'Settled.',
};

// Tomorrow's draft as its work case sees it: the summary, the one question,
// a retry while the case allows one, and answering it in Talk.
// Without a work case the panel follows the day line: a draft shown there
// is never called missing here.
function tomorrowPanel(box) {
  const flash = el('p', { class: 'item-meta tomorrow-flash', role: 'status', 'aria-live': 'polite' });
  let dayState = '';
  let bare = null;
  const render = (handle, message) => {
    if (!handle) {
      bare = message || '';
      box.replaceChildren(el('h2', { id: 'tomorrow-title' }, 'Tomorrow'), empty(dayState === 'draft'
        ? 'Tomorrow\'s draft is on the day line above; nothing in it waits for your word.'
        : 'Tomorrow has no draft waiting yet.'));
      if (message) box.append(el('p', { class: 'tomorrow-problem' }, message));
      return;
    }
    bare = null;
    const retry = el('button', { type: 'button', class: 'button', 'data-action': 'tomorrow-retry' }, 'Retry planning');
    retry.addEventListener('click', async () => {
      retry.disabled = true;
      try {
        const reply = await api('/api/day/tomorrow/retry', { body: handle });
        render(reply.plan_context, null);
      } catch (err) {
        const data = err && err.body && typeof err.body === 'object' ? err.body : null;
        render(data && 'plan_context' in data ? data.plan_context : handle, (data && data.error) || (err && err.message) || 'The retry failed.');
      }
    });
    const talkButton = el('button', { type: 'button', class: 'button', 'data-action': 'tomorrow-talk' }, 'Answer in Talk');
    talkButton.addEventListener('click', () => {
      answerPlanInTalk(handle);
      flash.textContent = 'Your next message in Talk answers this draft.';
    });
    box.replaceChildren(
      el('h2', { id: 'tomorrow-title' }, 'Tomorrow'),
      el('p', { class: 'item-title tomorrow-summary' }, handle.summary || ''),
      el('p', { class: 'item-meta tomorrow-state', 'data-state': handle.state }, CASE_STATES[handle.state] || handle.state),
      handle.question ? el('p', { class: 'tomorrow-question' }, handle.question) : null,
      message ? el('p', { class: 'tomorrow-problem' }, message) : null,
      el('div', { class: 'form-actions' }, handle.can_retry ? retry : null, talkButton),
      flash,
    );
    box.dataset.case = String(handle.case_id);
  };
  api('/api/day.tomorrow.work').then((handle) => render(handle, null), (err) => render(null, err && err.message));
  return {
    dayState(state) {
      if (state === dayState) return;
      dayState = state || '';
      if (bare !== null) render(null, bare);
    },
  };
}

const CHANGE_WORDS = { new: 'New', changed: 'Changed', removed: 'Gone' };

function positioned(node, item) {
  const at = place(item);
  if (!at) return null;
  node.style.top = `${at.top}%`;
  node.style.height = `${at.height}%`;
  return node;
}

// Ticks every quarter hour; the lane's density hides the ones too close at
// the current zoom.
function laneTicks() {
  const ticks = [];
  for (let m = 0; m <= DAY_MINUTES; m += 15) {
    const tick = el('span', { class: `dl-tick${m % 60 ? (m % 30 ? ' q15' : ' q30') : m % 120 ? ' q60' : ' q120'}`, 'aria-hidden': 'true' }, clockText(m));
    tick.style.top = `${(m / DAY_MINUTES) * 100}%`;
    ticks.push(tick);
  }
  return ticks;
}

function blockLabel(b) {
  const kind = kindWords(b.kind);
  const status = statusWords(b.status);
  return `${b.start}–${b.end}, ${b.title}${kind ? `, ${kind}` : ''}${status ? `, ${status}` : ''}`;
}

// One block of a lane: focusable, with its time, title, kind and status in
// words; a removable one carries its Remove button.
function laneBlock(b, view) {
  const masked = b.source_available === false;
  const removable = typeof b.removal_token === 'string' && b.removal_token && b.status !== 'skipped' && b.status !== 'moved';
  const node = el('div', {
    class: `day-block kind-${b.kind}${b.region ? ` region-${b.region}` : ''}${b.status === 'skipped' ? ' is-skipped' : ''}`,
    tabindex: '0',
    role: 'group',
    'aria-label': blockLabel(b),
    'data-block': b.id,
    'data-block-id': b.id,
    'data-kind': b.kind,
    'data-status': b.status,
    'data-masked': masked ? 'true' : 'false',
  },
  el('span', { class: 'day-block-time' }, `${b.start}–${b.end}`), ' ',
  el('span', { class: 'day-block-title' }, b.title), ' ',
  el('span', { class: 'day-block-words' }, [kindWords(b.kind), statusWords(b.status)].filter(Boolean).join(' · ')),
  removable
    ? el('button', { type: 'button', class: 'button dl-remove', 'data-action': 'lane-remove', 'aria-label': `Remove "${b.title}" from the day`, onclick: () => view.remove(b) }, 'Remove')
    : null);
  return positioned(node, b);
}

// A block the owner removed on this page: the core now plans the span as
// free, and the lane still shows what was there, skipped.
function skippedBlock(entry) {
  const b = entry.block;
  const node = el('div', {
    class: `day-block kind-${b.kind} is-skipped`,
    tabindex: '0',
    role: 'group',
    'aria-label': `${b.start}–${b.end}, ${b.title}, ${kindWords(b.kind)}, skipped`,
    'data-block': b.id,
    'data-block-id': b.id,
    'data-kind': b.kind,
    'data-status': 'skipped',
    'data-masked': 'false',
    'data-removal-id': entry.receipt.removal_id,
  },
  el('span', { class: 'day-block-time' }, `${b.start}–${b.end}`), ' ',
  el('span', { class: 'day-block-title' }, b.title), ' ',
  el('span', { class: 'day-block-words' }, `${kindWords(b.kind)} · skipped`));
  return positioned(node, b);
}

// One day of the day line: its lane of blocks over the calendar context
// layer, what changed since the last review, and the day's actions.
function dayColumn(data, key, view) {
  const day = data[key];
  const blocks = day.blocks || [];
  const shownIds = new Set(blocks.map((b) => b.id));
  const skipped = key === 'today' ? [...view.removed.values()].filter((r) => !shownIds.has(r.block.id)) : [];
  const track = el('div', { class: 'dl-track' },
    laneTicks(),
    (day.context || []).map((c) => positioned(
      el('div', { class: 'day-context', 'data-ref': c.source_ref, 'data-claim': c.claim, title: `${c.start || ''}–${c.end || ''} ${c.title}` },
        el('span', {}, c.title)), c)),
    blocks.map((b) => laneBlock(b, view)),
    skipped.map(skippedBlock),
    key === 'today' && Number.isFinite(data.now_min)
      ? positioned(el('div', { class: 'dl-now', 'aria-label': `Now, ${data.as_of || clockText(data.now_min)}` },
        el('span', {}, 'now')), { start_min: data.now_min, end_min: data.now_min })
      : null,
  );
  const lane = view.zoom.attach(el('div', {
    class: 'dl-viewport',
    tabindex: '0',
    role: 'region',
    'aria-label': `${day.display_title}: the day line. + and − zoom, 0 shows the whole day.`,
  }, track));
  const review = day.review;
  const reviewBox = review
    ? add(el('div', { class: 'day-review', 'data-revision': review.revision, 'data-reviewed-at': review.reviewed_at || '' }),
      el('p', { class: 'item-meta' }, review.has_baseline
        ? (review.changes.length ? 'Changed since you last looked:' : 'No change since you last looked.')
        : 'Not reviewed yet.'),
      review.changes.length
        ? el('ul', { class: 'list day-changes' }, review.changes.map((c) => {
          const shown = blocks.find((b) => b.id === c.id);
          const title = shown ? shown.title : (c.before && c.before.title) || '';
          return el('li', { 'data-change': c.kind, 'data-block': c.id }, `${CHANGE_WORDS[c.kind] || c.kind}: ${title}`);
        }))
        : null,
      el('button', {
        type: 'button', class: 'button', 'data-action': 'day-review', 'data-day': key,
        onclick: () => view.act(() => api('/api/day/review', { body: { date: day.date, revision: review.revision } }), 'Marked as reviewed.'),
      }, 'Mark as reviewed'))
    : null;
  const actions = [];
  if (key === 'tomorrow' && day.state === 'draft' && day.agenda_id !== null) {
    actions.push(
      el('button', { type: 'button', class: 'button primary', 'data-action': 'day-accept',
        onclick: () => view.act(() => api('/api/day/accept', { body: { agenda_id: day.agenda_id } }), 'Tomorrow is accepted.') }, 'Accept'),
      el('button', { type: 'button', class: 'button', 'data-action': 'day-decline',
        onclick: () => view.act(() => api('/api/day/decline', { body: { agenda_id: day.agenda_id } }), 'Tomorrow is declined.') }, 'Decline'),
    );
  }
  return add(
    el('section', { class: 'day-column', 'data-day': key, 'data-date': day.date, 'data-state': day.state || (day.accepted ? 'accepted' : '') }),
    add(el('div', { class: 'dl-head' }),
      el('h3', { class: 'day-title' }, day.display_title),
      key === 'tomorrow' ? el('p', { class: 'item-meta day-state' }, day.state === 'none' ? 'No plan yet.' : day.state === 'draft' ? 'Draft.' : 'Accepted.') : null,
      key === 'today' && !blocks.length && !skipped.length ? el('p', { class: 'item-meta dl-empty' }, 'Nothing planned.') : null),
    lane,
    reviewBox,
    actions.length ? el('div', { class: 'form-actions' }, actions) : null,
  );
}

function streamPopup(source) {
  const list = el('div', { class: 'stage-stream-items' });
  const close = el('button', { type: 'button', class: 'button' }, 'Close');
  const dialog = el(
    'dialog',
    { class: 'stage-stream', 'data-stream': source.key, 'aria-labelledby': `stage-stream-${source.key}` },
    el('h3', { id: `stage-stream-${source.key}` }, source.label),
    list,
    close,
  );
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  fill(list, () => api(`/api/stage/stream?key=${encodeURIComponent(source.key)}`), (data) =>
    (data.items || []).length
      ? el('ul', { class: 'list' }, data.items.map((i) =>
          el('li', {},
            el('span', { class: 'item-meta' }, [i.at, i.who, i.where].filter(Boolean).join(' · ')),
            el('span', {}, i.text))))
      : empty('Nothing has come in on this stream yet.'));
}

function stageView(stage) {
  const ai = stage.ai;
  return el(
    'div',
    { class: 'stage-cards' },
    el('section', { class: 'card stage-card', 'data-card': 'incoming' },
      el('h3', {}, 'Coming in'),
      el('ul', { class: 'list' }, (stage.sources || []).map((s) =>
        el('li', { 'data-source': s.key },
          el('button', { type: 'button', class: 'link-button', onclick: () => streamPopup(s) }, s.label),
          el('span', { class: 'item-meta' }, ` ${s.today} today · ${s.total} in all`))))),
    el('section', { class: 'card stage-card', 'data-card': 'kept' },
      el('h3', {}, 'Kept on this computer'),
      el('p', { class: 'stage-number' }, String(stage.kept)),
      el('p', { class: 'item-meta' }, 'records, all stored locally')),
    el('section', { class: 'card stage-card', 'data-card': 'ai' },
      el('h3', {}, 'Last model call'),
      ai
        ? el('p', {}, ai.purpose, el('span', { class: 'item-meta' }, ` · ${ai.brain} · ${ai.ok ? 'answered' : 'failed'} · `, timeElement(ai.at)))
        : empty('No model call yet.')),
    el('section', { class: 'card stage-card', 'data-card': 'decisions' },
      el('h3', {}, 'Contact decisions'),
      (stage.decisions || []).length
        ? el('ul', { class: 'list' }, stage.decisions.map((d) =>
            el('li', { 'data-decision': d.id, 'data-level': d.level },
              el('span', { class: 'item-title' }, d.verdict),
              ' ', d.message,
              el('span', { class: 'item-meta' }, [d.sent ? 'sent' : 'held', ...(d.reasons || [])].join(' · ')))))
        : empty('No decision about contacting you yet.')),
  );
}

function zoomBar(zoom) {
  return el('div', { class: 'dl-zoom', role: 'group', 'aria-label': 'Zoom' },
    el('button', { type: 'button', class: 'button', 'data-zoom': 'in', 'aria-label': 'Zoom in', onclick: () => zoom.zoomIn() }, '+'),
    el('button', { type: 'button', class: 'button', 'data-zoom': 'out', 'aria-label': 'Zoom out', onclick: () => zoom.zoomOut() }, '−'),
    el('button', { type: 'button', class: 'button', 'data-zoom': 'day', onclick: () => zoom.whole() }, 'Whole day'));
}

function dayPageView(data, view) {
  if (!isDayPayload(data)) throw new Error('unexpected day reply');
  const holding = data.holding || { items: [] };
  const from = Number.isFinite(data.day_start_min) ? data.day_start_min : 480;
  const to = Number.isFinite(data.day_end_min) ? data.day_end_min : 1320;
  // The view the owner had survives a reload of the day.
  if (!view.zoom) view.zoom = dayZoom({ from, to });
  const zoom = view.zoom;
  zoom.reset();
  const columns = el('div', { class: 'day-columns' }, dayColumn(data, 'today', view), dayColumn(data, 'tomorrow', view));
  requestAnimationFrame(() => zoom.apply());
  return [
    zoomBar(zoom),
    columns,
    add(el('div', { class: 'day-holding', 'data-count': holding.count }),
      el('h3', {}, 'Holding'),
      holding.working_on ? el('p', { class: 'item-meta' }, `Working on: ${holding.working_on}`) : null,
      (holding.items || []).length
        ? el('ul', { class: 'list' }, holding.items.map((i) => el('li', { 'data-kind': i.kind }, i.title, ' ', el('span', { class: 'item-meta' }, i.opened))))
        : empty('Nothing is waiting.')),
  ];
}

export const styles = ['/surfaces/calendar.css'];
export const scripts = ['/vendor/d3-interpolate/zoom.js'];

// The receipt of a removal made on this page, with the optional note.
function receiptView(receipt, act) {
  return el('section', { class: 'card dl-receipt', 'data-removal-id': receipt.removal_id, 'aria-labelledby': `dl-receipt-${receipt.removal_id}` },
    el('h2', { id: `dl-receipt-${receipt.removal_id}` }, 'Removed'),
    el('p', { class: 'dl-receipt-line' }, `"${receipt.title}" is skipped on ${receipt.local_date}; its time is free again.`),
    explanationForm(receipt, act, 'receipt-note'));
}

export function mount(root) {
  const flash = el('p', { class: 'flash', role: 'status', 'aria-live': 'polite' });
  const problem = el('div', { class: 'agenda-problem', 'aria-live': 'polite' });
  const body = el('div', { class: 'agenda-body' });
  const removals = el('div', { class: 'agenda-removals' });
  const receipts = el('div', { class: 'dl-receipts', 'aria-live': 'polite' });
  const work = workPanel();
  let alive = true;

  const view = { zoom: null, removed: new Map(), act: (...a) => act(...a), remove: (b) => removeBlock(b) };
  const dayPage = el('section', { class: 'card day-page', 'aria-label': 'Today and tomorrow' });
  let tomorrowView = null;
  const loadDay = () => fill(dayPage, () => api('/api/day'), (data) => {
    tomorrowView?.dayState(data && data.tomorrow ? data.tomorrow.state : '');
    return dayPageView(data, view);
  });
  const load = () => Promise.all([fill(body, () => api('/api/agenda'), (data) => agendaView(data, act)), loadDay(), work.reload()]);
  const loadRemovals = () => recentRemovals(removals, act);
  // After a change both lists are read again; a refusal changed nothing, so
  // the page stays as it is and keeps what the owner typed.
  async function act(work, done) {
    flash.textContent = '';
    problem.replaceChildren();
    let reply;
    try {
      reply = await work();
    } catch (err) {
      problem.replaceChildren(notice(err));
      return;
    }
    if (done) flash.textContent = typeof done === 'function' ? done(reply) : done;
    if (!alive) return;
    await load();
    await loadRemovals();
  }

  // Remove from the lane: the receipt and its note field stay on the page;
  // a stale token (the block changed meanwhile) reloads the day.
  async function removeBlock(block) {
    flash.textContent = '';
    problem.replaceChildren();
    let receipt;
    try {
      receipt = await api('/api/agenda/remove', { body: { block_id: block.id, token: block.removal_token } });
    } catch (err) {
      problem.replaceChildren(notice(err));
      if (err && err.status === 409 && alive) await load();
      return;
    }
    if (!receipt || typeof receipt !== 'object' || receipt.block_id !== block.id) {
      problem.replaceChildren(notice(new Error('unexpected removal reply')));
      return;
    }
    view.removed.set(block.id, { block: { ...block, status: 'skipped' }, receipt });
    flash.textContent = 'Taken out. You can say why below.';
    receipts.prepend(receiptView(receipt, act));
    if (!alive) return;
    await load();
    await loadRemovals();
    receipts.querySelector('textarea')?.focus({ preventScroll: true });
  }

  const tomorrow = el('section', { class: 'card agenda-tomorrow', 'aria-labelledby': 'tomorrow-title' });
  const stageBox = el('div', { class: 'stage-body' });
  root.append(
    el('h1', {}, 'Today'),
    flash,
    problem,
    receipts,
    el('div', { class: 'dl-layout' }, dayPage, work.box),
    body,
    tomorrow,
    el('section', { class: 'card agenda-removed', 'aria-labelledby': 'agenda-removed-title' },
      el('h2', { id: 'agenda-removed-title' }, 'Taken out lately'),
      removals),
    el('section', { class: 'stage', 'aria-labelledby': 'stage-title' }, el('h2', { id: 'stage-title' }, 'Stage'), stageBox),
  );
  const resize = () => view.zoom && view.zoom.apply();
  window.addEventListener('resize', resize);
  load().then(loadRemovals);
  fill(stageBox, () => api('/api/stage'), stageView);
  tomorrowView = tomorrowPanel(tomorrow);
  return () => {
    alive = false;
    window.removeEventListener('resize', resize);
  };
}
