-- Entries the assistant wrote to the owner's calendar, watched in the mirror
-- so that one he removes is recorded as his correction.
CREATE TABLE IF NOT EXISTS calendar_write_watch (
  id INTEGER PRIMARY KEY,
  action_id INTEGER NOT NULL UNIQUE,
  summary TEXT NOT NULL,
  start_ts TEXT NOT NULL,
  shape TEXT NOT NULL,
  created_at TEXT NOT NULL,
  seen_at TEXT,
  resolved_at TEXT,
  outcome TEXT CHECK (outcome IS NULL OR outcome IN ('past', 'never_appeared', 'removed_by_owner'))
);
CREATE INDEX IF NOT EXISTS idx_calendar_write_watch_open ON calendar_write_watch(resolved_at, id);
CREATE INDEX IF NOT EXISTS idx_calendar_write_watch_shape ON calendar_write_watch(shape, outcome);

PRAGMA user_version=1360;
