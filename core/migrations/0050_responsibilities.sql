-- Responsibility cases, their step log and prepared drafts (first shape:
-- one case per source change; 0069 adds the revision to the identity).
CREATE TABLE responsibilities (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  source_node_id INTEGER NOT NULL,
  source_changed_at TEXT NOT NULL,
  source_reason TEXT NOT NULL,
  judgment TEXT NOT NULL,
  rationale TEXT NOT NULL DEFAULT '',
  operation TEXT NOT NULL
    CHECK (operation IN ('investigate', 'ask', 'prepare', 'propose_action', 'adapt_plan')),
  operation_payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL
    CHECK (state IN ('pending', 'working', 'waiting_owner', 'waiting_action', 'waiting_evidence', 'done', 'blocked', 'cancelled')),
  evidence TEXT NOT NULL DEFAULT '[]',
  goal_refs TEXT NOT NULL DEFAULT '[]',
  agenda_id INTEGER REFERENCES agendas(id) ON DELETE SET NULL,
  action_id INTEGER REFERENCES action_outbox(id) ON DELETE SET NULL,
  next_wakeup TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '',
  UNIQUE(source_node_id, source_changed_at)
);
CREATE INDEX idx_responsibilities_state ON responsibilities(state, next_wakeup, updated_at);
CREATE INDEX idx_responsibilities_source ON responsibilities(source_node_id, source_changed_at DESC);

CREATE TABLE agent_steps (
  responsibility_id INTEGER NOT NULL REFERENCES responsibilities(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  tool TEXT NOT NULL CHECK (tool <> ''),
  arguments TEXT NOT NULL DEFAULT '{}',
  result TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY(responsibility_id, seq)
);

CREATE TABLE prepared_drafts (
  id INTEGER PRIMARY KEY,
  responsibility_id INTEGER NOT NULL REFERENCES responsibilities(id),
  version INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  rationale TEXT NOT NULL DEFAULT '',
  source_refs TEXT NOT NULL DEFAULT '[]',
  source_node_id INTEGER,
  source_changed_at TEXT,
  source_revision INTEGER,
  basis TEXT NOT NULL DEFAULT '{}',
  next_step TEXT NOT NULL DEFAULT '',
  missing TEXT NOT NULL DEFAULT '[]',
  disposition TEXT NOT NULL DEFAULT 'draft'
    CHECK (disposition IN ('draft', 'approved', 'used', 'superseded', 'not_now', 'not_useful')),
  decided_at TEXT,
  decision_reason TEXT
);
CREATE INDEX idx_prepared_drafts_case ON prepared_drafts(responsibility_id, disposition);
CREATE INDEX idx_prepared_drafts_source ON prepared_drafts(source_node_id);

PRAGMA user_version=50;
