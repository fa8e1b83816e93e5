-- The learning ledger: the one pool of questions the assistant wants the
-- owner to answer. Texts are stored in alias form; a question is asked once
-- per source reference and stored text, whatever became of it.
CREATE TABLE IF NOT EXISTS learning_questions (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  domain TEXT NOT NULL DEFAULT '',
  question TEXT NOT NULL,
  why TEXT NOT NULL DEFAULT '',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  confidence REAL NOT NULL DEFAULT 0.5,
  evidence TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'answered', 'dismissed')),
  answer TEXT,
  recommendation_id INTEGER,
  last_surfaced TEXT,
  UNIQUE (source_ref, question)
);
CREATE INDEX IF NOT EXISTS idx_learning_questions_open ON learning_questions(status, created_at, id);

PRAGMA user_version=740;
