-- What the first scan found about the owner, one row per fact key. A row the
-- owner decided on (user_confirmed = 1) is never changed by a scan.
CREATE TABLE IF NOT EXISTS owner_facts (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  value TEXT NOT NULL DEFAULT 'null',
  confidence REAL NOT NULL DEFAULT 0,
  evidence TEXT NOT NULL DEFAULT '{}',
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
-- The scan's own-message windows (quiet hours, open-loop sources).
CREATE INDEX IF NOT EXISTS idx_messages_from_me_ts ON messages(is_from_me, ts);
-- Memory rows found by their source (the corpus import looks each one up).
CREATE INDEX IF NOT EXISTS idx_graph_nodes_claim_source_ref
  ON graph_nodes(json_extract(props, '$._model.source_ref')) WHERE type = 'claim';

PRAGMA user_version=1320;
