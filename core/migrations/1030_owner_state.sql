-- The owner-state model: current feature values and their daily history,
-- the typed knowledge fields (product projection and current situation) and
-- the awareness coverage windows. health_samples(metric, ts_start) is
-- already indexed by the senses script.

CREATE TABLE IF NOT EXISTS features (
  name TEXT NOT NULL,
  "window" TEXT NOT NULL,
  value REAL NOT NULL,
  computed_at TEXT NOT NULL,
  UNIQUE (name, "window")
);

CREATE TABLE IF NOT EXISTS feature_history (
  name TEXT NOT NULL,
  day TEXT NOT NULL,
  "window" TEXT NOT NULL,
  value REAL NOT NULL,
  computed_at TEXT NOT NULL,
  UNIQUE (name, day, "window")
);

CREATE TABLE IF NOT EXISTS epistemic_states (
  state_key TEXT NOT NULL UNIQUE,
  subject TEXT NOT NULL,
  predicate TEXT NOT NULL,
  value_json TEXT,
  status TEXT NOT NULL,
  basis TEXT NOT NULL,
  confidence REAL NOT NULL,
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  alternatives TEXT NOT NULL DEFAULT '[]',
  observed_at TEXT,
  valid_until TEXT,
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  explanation TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_epistemic_states_predicate ON epistemic_states(predicate, updated_at);

CREATE TABLE IF NOT EXISTS awareness_tracking (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  started_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS awareness_windows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dimension TEXT NOT NULL,
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  source TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  confidence REAL NOT NULL,
  basis TEXT NOT NULL,
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  UNIQUE (dimension, source_ref)
);
CREATE INDEX IF NOT EXISTS idx_awareness_windows_end ON awareness_windows(end_at);

PRAGMA user_version=1030;
