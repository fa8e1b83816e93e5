-- The owner's instructions on a living thread (the target columns follow in 87).
CREATE TABLE thread_instructions (
  id INTEGER PRIMARY KEY,
  source_node_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  body TEXT NOT NULL,
  consumed_at TEXT,
  request_key TEXT UNIQUE
);
CREATE INDEX idx_thread_instructions_node ON thread_instructions(source_node_id, consumed_at);

PRAGMA user_version=86;
