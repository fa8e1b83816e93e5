-- Guided session answers: append-only, one row for every answer ever given.
-- The row with the highest id for a question is its current answer.
CREATE TABLE IF NOT EXISTS guided_session_answers (
  id INTEGER PRIMARY KEY,
  question_id TEXT NOT NULL,
  canonical_session_id TEXT NOT NULL,
  source_session_id TEXT NOT NULL,
  answer_json TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1.0,
  user_confirmed INTEGER NOT NULL DEFAULT 1,
  evidence TEXT NOT NULL DEFAULT '[]',
  answered_at TEXT NOT NULL,
  supersedes_id INTEGER
);
-- Reads by question, and the newest row per question, walk this index.
CREATE INDEX IF NOT EXISTS idx_guided_session_answers_question ON guided_session_answers(question_id, id);

PRAGMA user_version=1170;
