-- Module homes and the wording screen on cases.
ALTER TABLE responsibilities ADD COLUMN showable INTEGER CHECK (showable IS NULL OR showable IN (0, 1));
ALTER TABLE responsibilities ADD COLUMN module TEXT;
ALTER TABLE responsibilities ADD COLUMN thread_node_id INTEGER;

PRAGMA user_version=83;
