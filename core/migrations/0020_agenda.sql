-- The day agenda: agendas, their blocks, the revision log, observations and
-- promised follow-up checks.
CREATE TABLE agendas (
  id INTEGER PRIMARY KEY,
  local_date TEXT NOT NULL,
  timezone TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('draft', 'accepted', 'superseded')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  accepted_at TEXT,
  source_refs TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX idx_agendas_date ON agendas(local_date, status);

CREATE TABLE agenda_blocks (
  id INTEGER PRIMARY KEY,
  agenda_id INTEGER NOT NULL REFERENCES agendas(id) ON DELETE CASCADE,
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  flexibility TEXT NOT NULL DEFAULT 'flexible',
  priority INTEGER,
  reason TEXT NOT NULL DEFAULT '',
  consequence TEXT NOT NULL DEFAULT '',
  source_ref TEXT NOT NULL DEFAULT '',
  expected_place TEXT NOT NULL DEFAULT '',
  goal_ref TEXT NOT NULL DEFAULT '',
  atom_kind TEXT,
  layer TEXT,
  evidence_json TEXT,
  satisfies_json TEXT,
  status TEXT NOT NULL DEFAULT 'planned',
  revision INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_agenda_blocks_agenda ON agenda_blocks(agenda_id, start_at);

CREATE TABLE agenda_revisions (
  id INTEGER PRIMARY KEY,
  agenda_id INTEGER NOT NULL REFERENCES agendas(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  trigger TEXT NOT NULL,
  rationale TEXT NOT NULL DEFAULT '',
  changes TEXT NOT NULL DEFAULT '{}',
  observation_id INTEGER
);
CREATE INDEX idx_agenda_revisions_agenda ON agenda_revisions(agenda_id, id);

CREATE TABLE agenda_observations (
  id INTEGER PRIMARY KEY,
  agenda_id INTEGER REFERENCES agendas(id) ON DELETE SET NULL,
  observed_at TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'direct',
  activity TEXT NOT NULL DEFAULT '',
  place_ref TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 1.0,
  raw_state TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_agenda_observations_agenda ON agenda_observations(agenda_id, observed_at);

-- after_observation_id came later; repair 64 adds it where it is missing.
CREATE TABLE agenda_followups (
  id INTEGER PRIMARY KEY,
  agenda_id INTEGER NOT NULL REFERENCES agendas(id) ON DELETE CASCADE,
  block_id INTEGER,
  judgment_id INTEGER,
  revision_id INTEGER,
  kind TEXT NOT NULL DEFAULT 'evidence_check',
  due_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  rationale TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'scheduled',
  outcome TEXT,
  completed_at TEXT,
  observation_id INTEGER,
  prompt_recommendation_id INTEGER
);
CREATE INDEX idx_agenda_followups_due ON agenda_followups(status, due_at);

PRAGMA user_version=20;
