-- Time- and size-limited copy of one gateway call's exchange.
CREATE TABLE model_dialogues (
  call_id INTEGER PRIMARY KEY REFERENCES llm_calls(id),
  state TEXT NOT NULL DEFAULT 'recorded' CHECK (state IN ('recorded', 'expired')),
  captured_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  system TEXT,
  user TEXT,
  response TEXT,
  original_chars TEXT NOT NULL DEFAULT '{}',
  truncated TEXT NOT NULL DEFAULT '{}',
  payload_bytes INTEGER NOT NULL DEFAULT 0,
  expired_reason TEXT CHECK (expired_reason IS NULL OR expired_reason IN ('retention', 'storage_limit'))
);
CREATE INDEX idx_model_dialogues_state ON model_dialogues(state, expires_at);

PRAGMA user_version=60;
