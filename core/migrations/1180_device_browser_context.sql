-- The machine's own senses: device edges and samples, mirrored browser
-- visits and the short interests condensed from them.
CREATE TABLE IF NOT EXISTS device_context_events (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
-- The latest row of one kind or pair of kinds.
CREATE INDEX IF NOT EXISTS idx_device_context_events_kind ON device_context_events(kind, id);

CREATE TABLE IF NOT EXISTS device_samples (
  ts TEXT PRIMARY KEY,
  idle_seconds REAL,
  screen_locked INTEGER
);

CREATE TABLE IF NOT EXISTS browser_visits (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  browser TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  ingested_at TEXT NOT NULL,
  UNIQUE (browser, ts, url)
);
CREATE INDEX IF NOT EXISTS idx_browser_visits_ts ON browser_visits(ts);
CREATE INDEX IF NOT EXISTS idx_browser_visits_id ON browser_visits(id);

CREATE TABLE IF NOT EXISTS browser_insights (
  id INTEGER PRIMARY KEY,
  insight_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  evidence TEXT NOT NULL DEFAULT '[]',
  source_count INTEGER NOT NULL DEFAULT 0,
  first_seen TEXT,
  last_seen TEXT,
  valid_until TEXT,
  confidence REAL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

PRAGMA user_version=1180;
