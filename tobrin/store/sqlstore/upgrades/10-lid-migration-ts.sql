-- v9 -> v10 (compatible v8+): LID migration time of the device
ALTER TABLE tobrin_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0;
