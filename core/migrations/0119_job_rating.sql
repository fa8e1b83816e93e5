-- Job rating of responsibility cases.
ALTER TABLE responsibilities ADD COLUMN priority INTEGER CHECK (priority IS NULL OR priority BETWEEN 0 AND 4);
ALTER TABLE responsibilities ADD COLUMN due_at TEXT;
ALTER TABLE responsibilities ADD COLUMN wake_condition TEXT;
ALTER TABLE responsibilities ADD COLUMN revisits INTEGER NOT NULL DEFAULT 0;

PRAGMA user_version=119;
