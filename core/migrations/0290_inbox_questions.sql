-- The question inbox: every question for the owner, at most one open per
-- gated decision.
CREATE TABLE IF NOT EXISTS inbox_questions (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  question TEXT NOT NULL,
  question_key TEXT NOT NULL,
  gate_kind TEXT NOT NULL,
  gate_id INTEGER NOT NULL,
  choices TEXT NOT NULL DEFAULT '[]',
  default_reading TEXT NOT NULL DEFAULT '',
  source_refs TEXT NOT NULL DEFAULT '[]',
  asker TEXT NOT NULL DEFAULT '',
  stage TEXT NOT NULL DEFAULT 'open',
  answered_at TEXT,
  answer TEXT,
  withdrawn_at TEXT,
  withdraw_reason TEXT,
  revised_at TEXT,
  revision TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_inbox_questions_open_gate
  ON inbox_questions(gate_kind, gate_id) WHERE stage = 'open';
CREATE INDEX IF NOT EXISTS idx_inbox_questions_stage ON inbox_questions(stage, created_at);
CREATE INDEX IF NOT EXISTS idx_inbox_questions_key ON inbox_questions(question_key, stage, answered_at);

PRAGMA user_version=290;
