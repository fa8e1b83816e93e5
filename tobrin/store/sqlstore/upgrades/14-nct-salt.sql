-- v13 -> v14 (compatible v8+): NCT salt
CREATE TABLE tobrin_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,

	FOREIGN KEY (our_jid) REFERENCES tobrin_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
