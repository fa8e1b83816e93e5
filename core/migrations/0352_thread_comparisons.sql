-- One judgement's forecast on a living thread: its choice, effects and
-- compared alternatives, kept for the change revision it saw.
CREATE TABLE IF NOT EXISTS thread_comparisons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_node_id INTEGER NOT NULL,
  responsibility_id INTEGER,
  created_at TEXT NOT NULL,
  source_revision INTEGER,
  assessment TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_thread_comparisons_node ON thread_comparisons(source_node_id, source_revision);

PRAGMA user_version=352;
