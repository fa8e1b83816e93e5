-- v15 -> v16 (compatible v8+): root secret id of chat settings
ALTER TABLE tobrin_chat_settings ADD COLUMN wasa_root_secret_id TEXT NOT NULL DEFAULT '';
