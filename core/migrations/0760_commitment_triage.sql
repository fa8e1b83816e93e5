-- Commitment triage: one verdict per held obligation and wording. A changed
-- wording gets its own row; storing a verdict for a known pair replaces it.
CREATE TABLE IF NOT EXISTS commitment_triage (
  id INTEGER PRIMARY KEY,
  obligation_id INTEGER NOT NULL,
  text_hash TEXT NOT NULL,
  judged_at TEXT NOT NULL,
  model TEXT NOT NULL,
  verdict TEXT NOT NULL,
  why TEXT NOT NULL DEFAULT '',
  UNIQUE (obligation_id, text_hash)
);
PRAGMA user_version=760;
