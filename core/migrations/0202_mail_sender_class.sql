-- One class per mail sender, recomputed from stored mail; the owner's own
-- class overrides it and survives every recomputation.
CREATE TABLE IF NOT EXISTS mail_sender_class (
  sender TEXT NOT NULL UNIQUE,
  class TEXT,
  reasons TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  distinct_days INTEGER NOT NULL DEFAULT 0,
  ever_unsubscribable INTEGER NOT NULL DEFAULT 0,
  computed_at TEXT,
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  owner_class TEXT
);
-- Sender classes join on the lower-cased address.
CREATE INDEX IF NOT EXISTS idx_messages_source_sender ON messages(source, sender_raw);

PRAGMA user_version=202;
