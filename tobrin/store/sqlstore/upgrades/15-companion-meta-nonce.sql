-- v14 -> v15 (compatible v8+): companion meta nonce of the device
ALTER TABLE tobrin_device ADD COLUMN companion_meta_nonce TEXT NOT NULL DEFAULT '';
