-- The record gate's name back-fill and sender resolution look messages up
-- by (source, sender); without this index each is a scan of the table.
CREATE INDEX IF NOT EXISTS idx_messages_source_sender ON messages(source, sender_raw);

PRAGMA user_version=220;
