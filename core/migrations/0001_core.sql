-- The store's own tables: the shared key/value table, capability trust
-- grants, the privacy vault and its quarantine, the model-call log and the
-- caretaker's side-check observations.

CREATE TABLE sys_kv (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE capability_trust (
  capability TEXT NOT NULL UNIQUE,
  trusted_at TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT ''
);

CREATE TABLE entities (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE,
  real_value TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'other',
  role TEXT NOT NULL DEFAULT '',
  variants TEXT NOT NULL DEFAULT '[]',
  safe_facts TEXT NOT NULL DEFAULT '',
  sensitivity INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE alias_seq (
  base TEXT PRIMARY KEY,
  last_n INTEGER NOT NULL
);

CREATE TABLE quarantine (
  id INTEGER PRIMARY KEY,
  surface_form TEXT NOT NULL,
  guessed_kind TEXT NOT NULL DEFAULT '',
  context_snippet TEXT NOT NULL DEFAULT '',
  seen_count INTEGER NOT NULL DEFAULT 1,
  resolved INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_quarantine_open ON quarantine(resolved, seen_count DESC);
CREATE INDEX idx_quarantine_surface ON quarantine(surface_form, resolved);

CREATE TABLE llm_calls (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  brain TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  purpose TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  ok INTEGER NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  input_tokens INTEGER,
  output_tokens INTEGER,
  fresh_input_tokens INTEGER,
  cache_read_input_tokens INTEGER,
  cache_creation_input_tokens INTEGER,
  endpoint_scope TEXT
);
-- The usage and egress summaries read by day (ts) and group by model,
-- provider and brain; the brains status reads the newest row per brain/model.
CREATE INDEX idx_llm_calls_ts ON llm_calls(ts, model, provider, brain);
CREATE INDEX idx_llm_calls_brain_model ON llm_calls(brain, model, id);
CREATE INDEX idx_llm_calls_provider ON llm_calls(provider, id);

CREATE TABLE caretaker_observations (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  disposition TEXT NOT NULL
    CHECK (disposition IN ('continue', 'wait', 'escalate', 'unavailable'))
);

PRAGMA user_version=1;
