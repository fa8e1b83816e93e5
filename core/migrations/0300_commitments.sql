-- Commitments: the promise ledger, the receipts of crossed obligation
-- deadlines and the unresolved ledger. Promise rows hold aliased text only.
CREATE TABLE IF NOT EXISTS promises (
  id INTEGER PRIMARY KEY,
  made_to TEXT NOT NULL DEFAULT '',
  what TEXT NOT NULL DEFAULT '',
  made_on TEXT NOT NULL,
  due_by TEXT,
  source TEXT NOT NULL DEFAULT 'manual',
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  provenance TEXT NOT NULL DEFAULT '[]',
  direction TEXT NOT NULL DEFAULT 'owner_to_other',
  due_basis TEXT NOT NULL DEFAULT 'unresolved',
  confidence REAL NOT NULL DEFAULT 0.6,
  evidence_quote TEXT NOT NULL DEFAULT '',
  temporal_role TEXT,
  status TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX IF NOT EXISTS idx_promises_status_confirmed ON promises(status, user_confirmed, made_on);

-- The promise sync finds a mirrored obligation by its exact evidence text.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_obligation_evidence
  ON graph_nodes(json_extract(props, '$._model.evidence'))
  WHERE type = 'obligation';

CREATE TABLE IF NOT EXISTS obligation_deadline_crossings (
  obligation_id INTEGER NOT NULL,
  tau TEXT NOT NULL,
  node_id INTEGER NOT NULL,
  crossed_at TEXT NOT NULL,
  UNIQUE (obligation_id, tau)
);

CREATE TABLE IF NOT EXISTS unresolved (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  source_refs TEXT NOT NULL DEFAULT '[]',
  goal_refs TEXT NOT NULL DEFAULT '[]',
  severity REAL NOT NULL DEFAULT 0.5,
  due_ts TEXT,
  opened_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  resolution TEXT,
  work_count INTEGER NOT NULL DEFAULT 0,
  last_worked_at TEXT,
  UNIQUE (kind, key)
);
CREATE INDEX IF NOT EXISTS idx_unresolved_open ON unresolved(resolved_at, kind);

PRAGMA user_version=300;
