-- Persist-before-act outbox: one row per proposed action, never deleted.
CREATE TABLE action_outbox (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  action_type TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  params TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL
    CHECK (status IN ('draft', 'proposed', 'approved', 'executing', 'executed', 'failed', 'rejected', 'expired')),
  disposition TEXT NOT NULL
    CHECK (disposition IN ('auto', 'notify_grace', 'notify_confirm', 'conversation_confirm', 'forbidden')),
  reason_codes TEXT NOT NULL DEFAULT '[]',
  features_used TEXT NOT NULL DEFAULT '[]',
  goal_refs TEXT NOT NULL DEFAULT '[]',
  source_refs TEXT NOT NULL DEFAULT '[]',
  tainted INTEGER NOT NULL DEFAULT 0,
  requires_confirmation INTEGER NOT NULL DEFAULT 1,
  proposed_by TEXT NOT NULL DEFAULT 'kavio',
  approved_by TEXT,
  not_before TEXT,
  approved_at TEXT,
  executed_at TEXT,
  result TEXT,
  failure TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_action_outbox_status ON action_outbox(status, not_before);
CREATE INDEX idx_action_outbox_type ON action_outbox(action_type, status);

PRAGMA user_version=10;
