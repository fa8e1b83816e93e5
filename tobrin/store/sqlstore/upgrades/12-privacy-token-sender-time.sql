-- v11 -> v12 (compatible v8+): sender time of privacy tokens and their expiry index
ALTER TABLE tobrin_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_tobrin_privacy_tokens_our_jid_timestamp ON tobrin_privacy_tokens (our_jid, timestamp);
