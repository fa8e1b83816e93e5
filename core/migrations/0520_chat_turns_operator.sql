-- The owner's conversation rows, shared by every writer of them, and the
-- chat agent loop's durable ledger: one run per owner turn and one row per
-- tool step, intent committed before the tool runs and its result after.

CREATE TABLE IF NOT EXISTS chat_turns (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  question TEXT NOT NULL,
  reply_aliased TEXT NOT NULL,
  model_replayable INTEGER NOT NULL DEFAULT 0 CHECK (model_replayable IN (0, 1)),
  companion_request_id TEXT,
  channel TEXT NOT NULL DEFAULT 'window'
);

CREATE INDEX IF NOT EXISTS idx_chat_turns_companion_request
  ON chat_turns(companion_request_id) WHERE companion_request_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_chat_turns_created_at ON chat_turns(created_at);

CREATE TABLE IF NOT EXISTS chat_operator_runs (
  request_key TEXT PRIMARY KEY,
  question TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_operator_steps (
  request_key TEXT NOT NULL,
  step_key TEXT NOT NULL,
  name TEXT NOT NULL,
  args TEXT NOT NULL,
  mutation INTEGER NOT NULL CHECK (mutation IN (0, 1)),
  status TEXT NOT NULL,
  result TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (request_key, step_key)
);

PRAGMA user_version=520;
