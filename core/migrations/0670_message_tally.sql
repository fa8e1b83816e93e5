-- The number of stored messages, kept by two triggers, so that the
-- scheduled-input fingerprint of every model job (the message lane starts one
-- every minute) reads one row instead of walking an index of every message.
-- Statements that skip a row (ON CONFLICT DO NOTHING, OR IGNORE) fire no
-- trigger; the code never REPLACEs a message, whose deletion would not fire
-- one either. A script that rebuilds `messages` must create both triggers
-- again and recount; until it does, the fingerprint counts the table itself.
CREATE TABLE IF NOT EXISTS message_tally (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  n INTEGER NOT NULL
);
INSERT OR REPLACE INTO message_tally(id, n) VALUES (1, (SELECT count(*) FROM messages));
CREATE TRIGGER IF NOT EXISTS message_tally_insert AFTER INSERT ON messages
BEGIN
  UPDATE message_tally SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS message_tally_delete AFTER DELETE ON messages
BEGIN
  UPDATE message_tally SET n = n - 1 WHERE id = 1;
END;

PRAGMA user_version=670;
