-- Same-person proposals between two sender identities, and the overnight
-- tidy's proposals for the owner. A verdict on a link (1 same person, -1 not)
-- is never changed by a later run; a proposal is written once whatever
-- became of it, absent ids counting as equal.
CREATE TABLE IF NOT EXISTS identity_links (
  id INTEGER PRIMARY KEY,
  source_a TEXT NOT NULL,
  sender_raw_a TEXT NOT NULL,
  source_b TEXT NOT NULL,
  sender_raw_b TEXT NOT NULL,
  basis TEXT NOT NULL DEFAULT 'shared_display_name',
  display_name_norm TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0.5,
  evidence TEXT NOT NULL DEFAULT '[]',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  user_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (user_confirmed IN (-1, 0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (source_a, sender_raw_a, source_b, sender_raw_b)
);
CREATE INDEX IF NOT EXISTS idx_identity_links_b ON identity_links(source_b, sender_raw_b);

CREATE TABLE IF NOT EXISTS graph_tidy_proposals (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('merge', 'stale')),
  keep_id INTEGER,
  drop_id INTEGER,
  node_id INTEGER,
  reason TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0.5,
  status TEXT NOT NULL DEFAULT 'proposed' CHECK (status IN ('proposed', 'accepted', 'rejected', 'applied')),
  decided_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_graph_tidy_proposals_once
  ON graph_tidy_proposals(kind, COALESCE(keep_id, -1), COALESCE(drop_id, -1), COALESCE(node_id, -1));
CREATE INDEX IF NOT EXISTS idx_graph_tidy_proposals_status ON graph_tidy_proposals(status, id);

PRAGMA user_version=1190;
