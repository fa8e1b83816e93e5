-- The source references of outbox rows, one row per (reference, action), so a
-- request marker is found through an index instead of a scan of every row's
-- JSON list. Written by the proposal in the row's own transaction.
CREATE TABLE IF NOT EXISTS action_source_refs (
  ref TEXT NOT NULL,
  action_id INTEGER NOT NULL REFERENCES action_outbox(id) ON DELETE CASCADE,
  PRIMARY KEY (ref, action_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_action_source_refs_action ON action_source_refs(action_id);

INSERT OR IGNORE INTO action_source_refs (ref, action_id)
SELECT j.value, a.id FROM action_outbox a, json_each(a.source_refs) j
WHERE json_valid(a.source_refs) AND json_type(a.source_refs) = 'array' AND j.type = 'text';

PRAGMA user_version=1010;
