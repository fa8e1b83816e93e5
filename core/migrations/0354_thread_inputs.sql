-- What the owner adds to a thread: files, notes, links, people, dates,
-- amounts, references and places. Rows are never deleted; removal hides.
CREATE TABLE IF NOT EXISTS thread_inputs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_node_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('file', 'note', 'link', 'person', 'date', 'amount', 'reference', 'place')),
  title TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '{}',
  file_name TEXT,
  file_mime TEXT,
  file_size INTEGER,
  file_sha256 TEXT,
  file_path TEXT,
  added_by TEXT NOT NULL DEFAULT 'owner',
  added_at TEXT NOT NULL,
  request_key TEXT NOT NULL UNIQUE,
  removed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_thread_inputs_node ON thread_inputs(source_node_id, removed_at);

PRAGMA user_version=354;
