-- Audited revisions of stored mail rows: one row per revision, append-only,
-- written positionally (the column order is part of the contract), with the
-- snapshots before and after and how the server's copy was proved to be the
-- stored message.
CREATE TABLE IF NOT EXISTS message_source_revisions (
  message_id INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  revised_at TEXT NOT NULL,
  reason TEXT NOT NULL,
  adapter TEXT NOT NULL,
  provider_identity TEXT,
  before_fingerprint TEXT NOT NULL,
  after_fingerprint TEXT NOT NULL,
  before_snapshot TEXT NOT NULL,
  after_snapshot TEXT NOT NULL,
  verification TEXT NOT NULL,
  UNIQUE (message_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_message_source_revisions_message ON message_source_revisions(message_id);

PRAGMA user_version=400;
