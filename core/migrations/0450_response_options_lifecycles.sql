-- Response option sets: the affordances of a situation and the compared
-- candidate responses, written once when a set is decided. Lists and
-- mappings are canonical JSON, flags 0 or 1.
CREATE TABLE IF NOT EXISTS affordance_models (
  id TEXT PRIMARY KEY,
  situation_ref TEXT NOT NULL,
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  valid_until TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS affordances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_id TEXT NOT NULL REFERENCES affordance_models(id),
  capability TEXT NOT NULL,
  possible INTEGER NOT NULL,
  useful INTEGER NOT NULL,
  permitted INTEGER NOT NULL,
  needs_confirmation INTEGER NOT NULL,
  confirmation_granted INTEGER NOT NULL,
  authority_blocked INTEGER NOT NULL,
  reason_codes TEXT NOT NULL DEFAULT '[]',
  UNIQUE (model_id, capability)
);

CREATE TABLE IF NOT EXISTS response_option_sets (
  id TEXT PRIMARY KEY,
  situation_ref TEXT NOT NULL,
  affordance_model_id TEXT NOT NULL REFERENCES affordance_models(id),
  silence_option_id TEXT NOT NULL,
  recommended_option_id TEXT NOT NULL,
  chosen_option_id TEXT NOT NULL,
  reason_codes TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_response_option_sets_created ON response_option_sets(created_at, id);

CREATE TABLE IF NOT EXISTS response_options (
  id TEXT PRIMARY KEY,
  option_set_id TEXT NOT NULL REFERENCES response_option_sets(id),
  position INTEGER NOT NULL,
  response_kind TEXT NOT NULL,
  capability TEXT NOT NULL,
  possible INTEGER NOT NULL,
  permitted INTEGER NOT NULL,
  appropriate INTEGER NOT NULL,
  recommended INTEGER NOT NULL,
  chosen INTEGER NOT NULL,
  needs_confirmation INTEGER NOT NULL,
  confirmation_granted INTEGER NOT NULL,
  authority_blocked INTEGER NOT NULL,
  expected_benefit TEXT NOT NULL,
  reversibility TEXT NOT NULL,
  preference_fit TEXT NOT NULL,
  consequence_classes TEXT NOT NULL,
  interruption_attributes TEXT NOT NULL,
  prior_utterance_refs TEXT NOT NULL DEFAULT '[]',
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  comparison TEXT NOT NULL,
  UNIQUE (option_set_id, position)
);

-- Response lifecycles: the current state of each owner-facing response (or
-- action) and the append-only journal of its changes. The rowid keeps the
-- insertion order the trace picks the newest delivered lifecycle by.
CREATE TABLE IF NOT EXISTS response_lifecycles (
  lifecycle_id TEXT PRIMARY KEY,
  lifecycle_kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  state TEXT NOT NULL,
  state_version INTEGER NOT NULL,
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  option_ref TEXT,
  delivery_ref TEXT,
  outcome_ref TEXT,
  scheduled_for TEXT,
  expires_at TEXT,
  failure TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_response_lifecycles_state ON response_lifecycles(state);
CREATE INDEX IF NOT EXISTS idx_response_lifecycles_expires ON response_lifecycles(expires_at);
CREATE INDEX IF NOT EXISTS idx_response_lifecycles_scheduled ON response_lifecycles(scheduled_for);
CREATE INDEX IF NOT EXISTS idx_response_lifecycles_delivery ON response_lifecycles(delivery_ref);

CREATE TABLE IF NOT EXISTS response_lifecycle_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lifecycle_id TEXT NOT NULL REFERENCES response_lifecycles(lifecycle_id),
  sequence INTEGER NOT NULL,
  event_kind TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  option_ref TEXT,
  delivery_ref TEXT,
  outcome_ref TEXT,
  scheduled_for TEXT,
  expires_at TEXT,
  failure TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL,
  UNIQUE (lifecycle_id, sequence)
);

PRAGMA user_version=450;
