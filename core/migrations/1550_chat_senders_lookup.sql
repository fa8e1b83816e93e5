-- A chat's incoming senders, counted once per shown thread: the equality
-- columns first, then the grouped names, so the count walks only the chat's
-- incoming messages in group order and never reads the table.
CREATE INDEX IF NOT EXISTS idx_messages_chat_senders
  ON messages(source, chat_id, is_from_me, sender_alias, sender_name);

PRAGMA user_version=1550;
