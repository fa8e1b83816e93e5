-- v2 -> v3 (compatible v3+): message secrets
CREATE TABLE tobrin_message_secrets (
	our_jid    TEXT,
	chat_jid   TEXT,
	sender_jid TEXT,
	message_id TEXT,
	key        bytea NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES tobrin_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
