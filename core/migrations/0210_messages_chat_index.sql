-- A thread is judged by the newest message of its chat: one keyed read.
CREATE INDEX IF NOT EXISTS idx_messages_source_chat_ts ON messages(source, chat_id, ts);

PRAGMA user_version=210;
