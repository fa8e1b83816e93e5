-- The record gate's name back-fill and sender resolution look messages up
-- by (source, sender); without these each is a scan of the table. The
-- partial index holds only the rows still waiting for a name, so the
-- back-fill after every named line touches nothing else.
CREATE INDEX IF NOT EXISTS idx_messages_source_sender ON messages(source, sender_raw);
CREATE INDEX IF NOT EXISTS idx_messages_unnamed_sender ON messages(source, sender_raw)
  WHERE sender_name IS NULL OR sender_name = '';
-- Sender resolution visits only the rows still without an alias.
CREATE INDEX IF NOT EXISTS idx_messages_unaliased_sender ON messages(source, sender_raw)
  WHERE sender_alias IS NULL;

PRAGMA user_version=220;
