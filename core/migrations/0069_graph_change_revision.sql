-- A case answers one revision of a source change: the revision joins the
-- case's identity. Run statement by statement inside the repair's own
-- transaction with foreign keys off (agent_steps and prepared_drafts refer
-- to this table), so it holds no transaction statements.
CREATE TABLE responsibilities_new (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  source_node_id INTEGER NOT NULL,
  source_changed_at TEXT NOT NULL,
  source_revision INTEGER NOT NULL DEFAULT 1,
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
  gap_id INTEGER REFERENCES gaps(id) ON DELETE SET NULL,
  action_id INTEGER REFERENCES action_outbox(id) ON DELETE SET NULL,
  followup_id INTEGER REFERENCES agenda_followups(id) ON DELETE SET NULL,
  revision_id INTEGER REFERENCES agenda_revisions(id) ON DELETE SET NULL,
  next_wakeup TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '',
  observed_at TEXT,
  UNIQUE(source_node_id, source_changed_at, source_revision)
);
INSERT INTO responsibilities_new (
  id, created_at, updated_at, source_node_id, source_changed_at, source_revision, source_reason,
  judgment, rationale, operation, operation_payload, state, evidence, goal_refs, agenda_id,
  action_id, next_wakeup, attempt_count, result)
SELECT
  id, created_at, updated_at, source_node_id, source_changed_at, 1, source_reason,
  judgment, rationale, operation, operation_payload, state, evidence, goal_refs, agenda_id,
  action_id, next_wakeup, attempt_count, result
FROM responsibilities;
DROP TABLE responsibilities;
ALTER TABLE responsibilities_new RENAME TO responsibilities;
CREATE INDEX idx_responsibilities_state ON responsibilities(state, next_wakeup, updated_at);
CREATE INDEX idx_responsibilities_source
  ON responsibilities(source_node_id, source_changed_at DESC, source_revision DESC);
PRAGMA user_version=69;
