-- The References chain of a mail (the identifiers of the conversation before
-- it), which a reply's References carries ahead of the mail's own id. Mail
-- read over IMAP before its Message-ID and Reply-To were kept has its
-- headers read again by the header backfill.
ALTER TABLE messages ADD COLUMN mail_references TEXT;
UPDATE messages SET headers_captured = 0
 WHERE source = 'mail' AND message_id IS NULL AND instr(source_record_id, ':') > 0;

PRAGMA user_version=1565;
