-- One row per voice decision, spoken or not; rows are only appended and
-- readers take the latest by id.
CREATE TABLE IF NOT EXISTS voice_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  level INTEGER,
  spoke INTEGER NOT NULL DEFAULT 0 CHECK (spoke IN (0, 1)),
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS voice_log_spoke ON voice_log(spoke, id);

PRAGMA user_version=1040;
