-- The owner's removals of planned items and his notes on them. No foreign
-- key to agendas: a removal outlives its agenda, later days find it by date.
CREATE TABLE plan_removals (
  id INTEGER PRIMARY KEY,
  block_id INTEGER NOT NULL,
  agenda_id INTEGER NOT NULL,
  local_date TEXT NOT NULL,
  kind TEXT NOT NULL,
  source_ref TEXT NOT NULL DEFAULT '',
  atom_kind TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  feedback_until TEXT NOT NULL,
  explanation TEXT
);
CREATE INDEX idx_plan_removals_date ON plan_removals(local_date);
CREATE INDEX idx_plan_removals_block ON plan_removals(block_id, id);

CREATE TABLE plan_removal_notes (
  id INTEGER PRIMARY KEY,
  removal_id INTEGER NOT NULL REFERENCES plan_removals(id),
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('occurrence', 'preference')),
  text TEXT NOT NULL,
  withdrawn_at TEXT
);
CREATE INDEX idx_plan_removal_notes_removal ON plan_removal_notes(removal_id, id);

PRAGMA user_version=431;
