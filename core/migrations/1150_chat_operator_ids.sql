-- The agent loop's runs and steps get an explicit integer key, copied from
-- the current rowid so that stored row references (and the boundary digests
-- built from them) keep their meaning and a VACUUM can never renumber them.

CREATE TABLE chat_operator_runs_new (
  id INTEGER PRIMARY KEY,
  request_key TEXT NOT NULL UNIQUE,
  question TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO chat_operator_runs_new(id, request_key, question, status, result, created_at, updated_at)
  SELECT rowid, request_key, question, status, result, created_at, updated_at FROM chat_operator_runs;
DROP TABLE chat_operator_runs;
ALTER TABLE chat_operator_runs_new RENAME TO chat_operator_runs;

CREATE TABLE chat_operator_steps_new (
  id INTEGER PRIMARY KEY,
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
INSERT INTO chat_operator_steps_new(id, request_key, step_key, name, args, mutation, status, result, created_at, updated_at)
  SELECT rowid, request_key, step_key, name, args, mutation, status, result, created_at, updated_at FROM chat_operator_steps;
DROP TABLE chat_operator_steps;
ALTER TABLE chat_operator_steps_new RENAME TO chat_operator_steps;

PRAGMA user_version=1150;
