-- thread_care: one persisted care judgement per living thread. The row keeps
-- the last accepted assessment with the inputs it was made from, and beside
-- it the count, marker and time of failed attempts since.
CREATE TABLE IF NOT EXISTS thread_care (
  node_id INTEGER PRIMARY KEY,
  source_revision TEXT,
  source_marker TEXT,
  assessment TEXT,
  evidence_json TEXT NOT NULL DEFAULT '[]',
  lifecycle TEXT CHECK (lifecycle IS NULL OR lifecycle IN ('active', 'watch', 'archived')),
  importance TEXT CHECK (importance IS NULL OR importance IN ('urgent', 'important', 'normal', 'quiet')),
  importance_reason TEXT,
  review_interval TEXT CHECK (review_interval IS NULL OR review_interval IN ('soon', 'daily', 'weekly')),
  reviewed_at TEXT,
  review_at TEXT,
  expires_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  retry_at TEXT,
  retry_marker TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL
);

PRAGMA user_version=790;
