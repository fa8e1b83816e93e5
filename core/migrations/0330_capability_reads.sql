-- The capability checks ask, per message source, when a message last
-- arrived; without this index that read visits every row of the source.
CREATE INDEX IF NOT EXISTS idx_messages_source_ingested ON messages(source, ingested_at);

PRAGMA user_version=330;
