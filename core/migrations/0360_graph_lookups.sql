-- Receipts of the named graph reads: which query looked where, for which
-- consumer and which chat turn. Ids only; trimmed to the newest rows on insert.
CREATE TABLE graph_lookups (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  query_id TEXT NOT NULL,
  consumer TEXT NOT NULL,
  anchor_ids TEXT NOT NULL DEFAULT '[]',
  path TEXT NOT NULL DEFAULT '[]',
  result_count INTEGER NOT NULL DEFAULT 0,
  duration_ms REAL NOT NULL DEFAULT 0,
  engine TEXT NOT NULL DEFAULT 'sqlite',
  turn_id TEXT
);
CREATE INDEX idx_graph_lookups_at ON graph_lookups(at, id);
CREATE INDEX idx_graph_lookups_turn ON graph_lookups(turn_id) WHERE turn_id IS NOT NULL;
PRAGMA user_version=360;
