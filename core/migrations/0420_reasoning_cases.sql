-- One row per verified owner-facing reasoning decision: references in the
-- internal form and two short aliased texts, never the request or source
-- text. Rows are appended and never changed.
CREATE TABLE IF NOT EXISTS reasoning_cases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  response_kind TEXT NOT NULL,
  response_id TEXT NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('answer', 'clarify', 'abstain', 'silence')),
  purpose TEXT NOT NULL CHECK (purpose IN ('learn', 'reduce_work', 'insufficient')),
  rationale TEXT NOT NULL CHECK (rationale <> ''),
  confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
  evidence_refs TEXT NOT NULL DEFAULT '[]',
  disputed_claims TEXT NOT NULL DEFAULT '[]',
  required_capabilities TEXT NOT NULL DEFAULT '[]',
  brain TEXT NOT NULL CHECK (brain IN ('local', 'cloud', 'deterministic', 'deterministic_fallback')),
  model TEXT NOT NULL DEFAULT '',
  next_move TEXT NOT NULL DEFAULT '',
  candidate_action_id TEXT NOT NULL DEFAULT '',
  next_move_class TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_reasoning_cases_response ON reasoning_cases(response_kind, response_id);

CREATE TRIGGER IF NOT EXISTS reasoning_cases_append_only BEFORE UPDATE ON reasoning_cases
BEGIN
  SELECT RAISE(ABORT, 'reasoning cases are append-only');
END;

PRAGMA user_version=420;
