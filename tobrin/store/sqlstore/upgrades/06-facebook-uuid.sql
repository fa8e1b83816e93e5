-- v5 -> v6 (compatible v6+): device's account UUID
ALTER TABLE tobrin_device ADD COLUMN facebook_uuid uuid;
