// The drafts' data in words: the reasons the owner may give, what a settled
// draft's decision means, what each decision answers, and a draft's lines
// of state and metadata.
import { el } from '/kit/api.js';
import { timeElement } from '/kit/owner-time.js';

export const REASONS = [
  ['not_needed', 'I did not need it'],
  ['mine', 'I do this myself'],
  ['wrong_kind', 'Not the kind of help I want'],
  ['already_done', 'It is already done'],
];

export const SETTLED = {
  approved: 'Approved: Kavio goes ahead with the next step.',
  used: 'Used.',
  superseded: 'Replaced by a newer version.',
  not_now: 'Put aside for now.',
  not_useful: 'Marked not useful.',
};

export const DONE_TEXT = {
  approve: 'Kavio goes ahead with the next step.',
  use: 'Marked as used.',
  not_now: 'Put aside for now.',
  not_useful: 'Marked not useful. Kavio takes note.',
};

export function reasonLabel(code) {
  const hit = REASONS.find(([c]) => c === code);
  return hit ? hit[1] : '';
}

export function settledLine(d) {
  const parts = [SETTLED[d.disposition] || 'Decided.'];
  if (d.disposition === 'not_useful' && reasonLabel(d.decision_reason)) parts.push(`Reason: ${reasonLabel(d.decision_reason)}.`);
  if (d.disposition === 'approved') {
    if (d.continuation_draft_id !== null && d.continuation_draft_id !== undefined) {
      parts.push(`The next step is prepared as draft ${d.continuation_draft_id}.`);
    } else if (typeof d.execution_state === 'string' && d.execution_state) {
      parts.push(`Work state: ${d.execution_state.replace(/_/g, ' ')}.`);
    }
  }
  return el('p', { class: 'item-meta', 'data-settled': d.disposition }, parts.join(' '));
}

export function metaLine(d) {
  const parts = [];
  if (d.kind) parts.push(d.kind);
  if (Number.isInteger(d.version)) parts.push(`version ${d.version}`);
  if (!d.created_at) return el('p', { class: 'item-meta' }, parts.join(' · '));
  return el('p', { class: 'item-meta' }, [...parts, 'written '].join(' · '), timeElement(d.created_at));
}

