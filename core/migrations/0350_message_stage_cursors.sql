-- Sender resolution and the mail sender classes keep a cursor over message
-- ids in sys_kv ('messages.resolve.cursor', 'messages.classify.cursor'), so
-- that a run with nothing new reads nothing it read before. Any other change
-- to what they read forgets the cursor, and the next run reads it all again.
-- The messages job's own writes forget it as well; it writes it back last.

-- The newest name of a sender, without visiting each of its messages.
CREATE INDEX IF NOT EXISTS idx_messages_named_sender_ts ON messages(source, sender_raw, ts)
  WHERE sender_name IS NOT NULL AND sender_name <> '';
-- All mail of one sender address, as the sender classes group it.
CREATE INDEX IF NOT EXISTS idx_messages_mail_sender_key ON messages(lower(sender_raw)) WHERE source = 'mail';

CREATE TRIGGER IF NOT EXISTS resolve_cursor_entity_insert AFTER INSERT ON entities
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;
CREATE TRIGGER IF NOT EXISTS resolve_cursor_entity_update AFTER UPDATE ON entities
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;
CREATE TRIGGER IF NOT EXISTS resolve_cursor_entity_delete AFTER DELETE ON entities
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;

CREATE TRIGGER IF NOT EXISTS resolve_cursor_quarantine_insert AFTER INSERT ON quarantine
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;
CREATE TRIGGER IF NOT EXISTS resolve_cursor_quarantine_update AFTER UPDATE ON quarantine
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;
CREATE TRIGGER IF NOT EXISTS resolve_cursor_quarantine_delete AFTER DELETE ON quarantine
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;

-- New rows are found by their ids; a stored row that changes what either
-- stage groups by or reads forgets the cursor.
CREATE TRIGGER IF NOT EXISTS resolve_cursor_message_update AFTER UPDATE OF source, sender_raw, sender_name, is_from_me
  ON messages
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor';
END;
CREATE TRIGGER IF NOT EXISTS classify_cursor_message_update
  AFTER UPDATE OF source, sender_raw, ts, unsubscribe_http, unsubscribe_mailto, bulk_reason ON messages
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.classify.cursor';
END;
CREATE TRIGGER IF NOT EXISTS message_cursors_message_delete AFTER DELETE ON messages
BEGIN
  DELETE FROM sys_kv WHERE key IN ('messages.resolve.cursor', 'messages.classify.cursor');
END;

CREATE TRIGGER IF NOT EXISTS classify_cursor_class_insert AFTER INSERT ON mail_sender_class
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.classify.cursor';
END;
CREATE TRIGGER IF NOT EXISTS classify_cursor_class_update
  AFTER UPDATE OF sender, class, reasons, confidence, message_count, distinct_days, ever_unsubscribable
  ON mail_sender_class
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.classify.cursor';
END;
CREATE TRIGGER IF NOT EXISTS classify_cursor_class_delete AFTER DELETE ON mail_sender_class
BEGIN
  DELETE FROM sys_kv WHERE key = 'messages.classify.cursor';
END;

PRAGMA user_version=350;
