-- The presence loop's decisions, the State box's readout history and the
-- owner's right/wrong checks of those readouts.
CREATE TABLE IF NOT EXISTS presence_ticks (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  trigger_type TEXT NOT NULL,
  outcome TEXT NOT NULL,
  recommendation_id INTEGER,
  reason_codes TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_presence_ticks_type_time ON presence_ticks(trigger_type, created_at);

-- The presence loop scans open decisions in (created_at, id) order.
CREATE INDEX IF NOT EXISTS idx_intake_decisions_created ON intake_decisions(created_at, id);

CREATE TABLE IF NOT EXISTS derived_states (
  state_key TEXT NOT NULL,
  ts TEXT NOT NULL,
  value TEXT NOT NULL,
  level REAL,
  confidence REAL NOT NULL DEFAULT 0,
  UNIQUE (state_key, ts)
);
CREATE INDEX IF NOT EXISTS idx_derived_states_ts ON derived_states(ts);

CREATE TABLE IF NOT EXISTS state_checks (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  state_key TEXT NOT NULL,
  guess TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0,
  verdict TEXT NOT NULL CHECK (verdict IN ('right', 'wrong')),
  truth TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_state_checks_ts ON state_checks(ts);

PRAGMA user_version=1310;
