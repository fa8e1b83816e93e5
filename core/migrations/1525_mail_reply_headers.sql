-- What a reply to a mail needs besides its sender and subject: the
-- original's Message-ID, which the reply's In-Reply-To and References
-- name so that it threads, and the Reply-To address it goes to when the
-- sender gave one.
ALTER TABLE messages ADD COLUMN message_id TEXT;
ALTER TABLE messages ADD COLUMN reply_to TEXT;

PRAGMA user_version=1525;
