-- v10 -> v11 (compatible v8+): redacted phone numbers of contacts
ALTER TABLE tobrin_contacts ADD COLUMN redacted_phone TEXT;
