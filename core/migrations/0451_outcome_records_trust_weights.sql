-- Outcome records: what the owner did with one delivered response, written
-- once. Trust weights: bounded integer units projected from an append-only
-- log of applications and reversals. The uniques arbitrate concurrent
-- refreshes: an outcome once, a sequence once, an outcome once per weight.
CREATE TABLE IF NOT EXISTS outcome_records (
  outcome_id TEXT PRIMARY KEY,
  outcome_kind TEXT NOT NULL,
  evidence_refs TEXT NOT NULL,
  option_ref TEXT NOT NULL,
  lifecycle_ref TEXT NOT NULL REFERENCES response_lifecycles(lifecycle_id),
  delivery_ref TEXT NOT NULL,
  owner_signal_ref TEXT NOT NULL,
  owner_signal_kind TEXT NOT NULL,
  supersedes_outcome_id TEXT REFERENCES outcome_records(outcome_id),
  recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outcome_records_signal ON outcome_records(owner_signal_ref);
CREATE INDEX IF NOT EXISTS idx_outcome_records_lifecycle ON outcome_records(lifecycle_ref);

CREATE TABLE IF NOT EXISTS trust_weights (
  weight_name TEXT PRIMARY KEY,
  initial_units INTEGER NOT NULL,
  value_units INTEGER NOT NULL,
  minimum_units INTEGER NOT NULL,
  maximum_units INTEGER NOT NULL,
  accepted_step_units INTEGER NOT NULL,
  corrected_step_units INTEGER NOT NULL,
  interrupted_step_units INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS trust_weight_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  weight_name TEXT NOT NULL REFERENCES trust_weights(weight_name),
  sequence INTEGER NOT NULL,
  event_kind TEXT NOT NULL,
  outcome_ref TEXT,
  reverses_event_id INTEGER REFERENCES trust_weight_events(id),
  requested_delta_units INTEGER NOT NULL,
  applied_delta_units INTEGER NOT NULL,
  from_units INTEGER NOT NULL,
  to_units INTEGER NOT NULL,
  reason_code TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  UNIQUE (weight_name, sequence),
  UNIQUE (weight_name, outcome_ref)
);

PRAGMA user_version=451;
