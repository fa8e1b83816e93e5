-- What the core says to the paired phone; rows are revised, never deleted.
CREATE TABLE delivery_queue (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  actions_json TEXT NOT NULL DEFAULT '[]',
  payload_json TEXT NOT NULL DEFAULT '{}',
  fire_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 3,
  dedupe_key TEXT UNIQUE,
  state TEXT NOT NULL DEFAULT 'queued',
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_delivery_queue_state ON delivery_queue(state, fire_at);

PRAGMA user_version=40;
