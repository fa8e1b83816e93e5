-- v12 -> v13 (compatible v8+): outgoing-event buffer
CREATE TABLE tobrin_retry_buffer (
	our_jid    TEXT   NOT NULL,
	chat_jid   TEXT   NOT NULL,
	message_id TEXT   NOT NULL,
	format     TEXT   NOT NULL,
	plaintext  bytea  NOT NULL,
	timestamp  BIGINT NOT NULL,

	PRIMARY KEY (our_jid, chat_jid, message_id),
	FOREIGN KEY (our_jid) REFERENCES tobrin_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX tobrin_retry_buffer_timestamp_idx ON tobrin_retry_buffer (our_jid, timestamp);
