-- The owner's own handles (senders of is_from_me rows) are read on every
-- message run; without this the read scans the whole table.
CREATE INDEX IF NOT EXISTS idx_messages_own_sender ON messages(sender_raw) WHERE is_from_me = 1;

PRAGMA user_version=349;
