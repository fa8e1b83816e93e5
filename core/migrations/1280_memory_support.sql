-- The messages that support an inferred memory, with each message's content
-- revision when the support was recorded. Written and replaced as a whole
-- set per memory; a message changed since then no longer supports it.
CREATE TABLE IF NOT EXISTS memory_support (
  memory_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  source_revision INTEGER NOT NULL,
  PRIMARY KEY (memory_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_memory_support_message ON memory_support(message_id);
PRAGMA user_version=1280;
