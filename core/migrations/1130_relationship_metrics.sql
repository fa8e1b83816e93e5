-- Per-handle traffic metrics with the tie strength, the sender verdicts of
-- mail-only entities, the remembered unanswered-question verdicts and the
-- per-item attempts of the hourly model stages.
CREATE TABLE IF NOT EXISTS relationship_metrics (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  sender_raw TEXT NOT NULL,
  window_days INTEGER,
  msg_count INTEGER,
  msgs_from_owner INTEGER,
  msgs_to_owner INTEGER,
  chars_from_owner INTEGER,
  chars_to_owner INTEGER,
  owner_opens INTEGER,
  other_opens INTEGER,
  episodes INTEGER,
  median_reply_minutes_owner REAL,
  median_reply_minutes_other REAL,
  night_share REAL,
  last_contact_at TEXT,
  first_contact_at TEXT,
  tie_strength REAL,
  computed_at TEXT,
  UNIQUE (source, sender_raw)
);
CREATE INDEX IF NOT EXISTS idx_messages_source_sender_ts ON messages(source, sender_raw, ts);
CREATE INDEX IF NOT EXISTS idx_messages_source_chat_ts ON messages(source, chat_id, ts);

CREATE TABLE IF NOT EXISTS sender_triage (
  entity_id INTEGER NOT NULL,
  key_hash TEXT NOT NULL,
  judged_at TEXT,
  model TEXT,
  verdict TEXT,
  why TEXT,
  UNIQUE (entity_id, key_hash)
);

-- One verdict per conversation and its last message: a conversation is
-- judged again only once a new message arrives.
CREATE TABLE IF NOT EXISTS unanswered_verdicts (
  conversation_ref TEXT NOT NULL,
  last_message_id INTEGER NOT NULL,
  waiting INTEGER NOT NULL DEFAULT 0,
  judged_at TEXT NOT NULL,
  PRIMARY KEY (conversation_ref, last_message_id)
);

-- A failed item of a model stage waits out its back-off instead of holding
-- the head of the queue; failure is the error's type name only.
CREATE TABLE IF NOT EXISTS stage_attempts (
  stage TEXT NOT NULL,
  item TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  retry_at TEXT,
  failure TEXT,
  PRIMARY KEY (stage, item)
);

PRAGMA user_version=1130;
