-- The local reasoning of each message (and of the consistency checks), one
-- row per source reference, in aliased text only. A later store for the
-- same reference replaces everything but created_at, source and model.
CREATE TABLE IF NOT EXISTS intake_reasoning (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  source_ref TEXT NOT NULL UNIQUE,
  source TEXT,
  model TEXT,
  summary TEXT NOT NULL DEFAULT '',
  interpretation TEXT NOT NULL DEFAULT '',
  decision_hint TEXT NOT NULL,
  confidence REAL,
  missing_context TEXT NOT NULL DEFAULT '[]',
  suggested_questions TEXT NOT NULL DEFAULT '[]',
  reason_codes TEXT NOT NULL DEFAULT '[]'
);

PRAGMA user_version=370;
