-- Divergences waiting to be told to the owner, one row per occurrence.
CREATE TABLE gaps (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '[]',
  domain TEXT NOT NULL DEFAULT '',
  cause TEXT NOT NULL DEFAULT '',
  salience REAL NOT NULL DEFAULT 0,
  opened_at TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  said_at TEXT,
  rec_id INTEGER,
  deferred_until TEXT,
  acknowledged_at TEXT,
  dismissed_at TEXT,
  closed_at TEXT,
  close_reason TEXT,
  UNIQUE(kind, key)
);
CREATE INDEX idx_gaps_open ON gaps(closed_at, salience DESC);

PRAGMA user_version=30;
