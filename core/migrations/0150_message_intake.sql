-- Stored messages and the intake facts the message lane and the scheduled
-- inputs read: received messages, their intake decisions and repair status,
-- and the dated events (calendar mirror and extracted dates).
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  source_record_id TEXT NOT NULL,
  chat_id TEXT,
  sender_raw TEXT NOT NULL DEFAULT '',
  sender_name TEXT,
  sender_alias TEXT,
  ts TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  is_from_me INTEGER NOT NULL DEFAULT 0,
  attachments_meta TEXT NOT NULL DEFAULT '[]',
  conversation_kind TEXT NOT NULL DEFAULT 'unknown',
  is_bulk INTEGER NOT NULL DEFAULT 0,
  bulk_reason TEXT NOT NULL DEFAULT '',
  unsubscribe_http TEXT,
  unsubscribe_mailto TEXT,
  unsubscribe_one_click INTEGER NOT NULL DEFAULT 0,
  subject TEXT,
  provider_identity TEXT,
  processed INTEGER NOT NULL DEFAULT 0,
  extract_attempts INTEGER NOT NULL DEFAULT 0,
  source_revision INTEGER NOT NULL DEFAULT 1,
  headers_captured INTEGER NOT NULL DEFAULT 0,
  ingested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  UNIQUE (source, source_record_id)
);
-- The message lane's idle test looks for unprocessed rows after a floor.
CREATE INDEX IF NOT EXISTS idx_messages_processed_ts ON messages(processed, ts);
CREATE INDEX IF NOT EXISTS idx_messages_ts ON messages(ts);

CREATE TABLE IF NOT EXISTS intake_decisions (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  source_ref TEXT NOT NULL UNIQUE,
  source TEXT,
  decision TEXT NOT NULL,
  action_type TEXT,
  summary TEXT,
  reason_codes TEXT NOT NULL DEFAULT '[]',
  confidence REAL,
  recommendation_id INTEGER,
  resolved INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS message_repair_status (
  message_id INTEGER NOT NULL UNIQUE,
  checked_at TEXT NOT NULL,
  retry_at TEXT,
  reason TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  ts_end TEXT,
  source TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'appointment',
  tier INTEGER NOT NULL DEFAULT 1,
  payload TEXT NOT NULL DEFAULT '{}',
  ingested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_events_source_ts ON events(source, ts);

PRAGMA user_version=150;
