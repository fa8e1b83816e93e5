-- Owner premise changes and singleton work keys on cases.
ALTER TABLE responsibilities ADD COLUMN correction TEXT NOT NULL DEFAULT '';
ALTER TABLE responsibilities ADD COLUMN work_key TEXT;
CREATE UNIQUE INDEX idx_responsibilities_work_key ON responsibilities(work_key) WHERE work_key IS NOT NULL;

PRAGMA user_version=78;
