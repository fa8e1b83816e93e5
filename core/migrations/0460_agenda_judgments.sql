-- Drift judgements of a day's plan: one per agenda and observation. A
-- judgement outlives the draft it judged (the agenda id goes null), and
-- texts are stored in alias form.
CREATE TABLE agenda_judgments (
  id INTEGER PRIMARY KEY,
  agenda_id INTEGER REFERENCES agendas(id) ON DELETE SET NULL,
  observation_id INTEGER,
  created_at TEXT NOT NULL,
  classification TEXT NOT NULL CHECK (classification IN ('on_track', 'recoverable', 'replan', 'uncertain')),
  rationale TEXT NOT NULL DEFAULT '',
  consequence TEXT NOT NULL DEFAULT '',
  recovery_action TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0 CHECK (confidence >= 0 AND confidence <= 1),
  evidence TEXT NOT NULL DEFAULT '[]',
  brain TEXT NOT NULL DEFAULT 'local' CHECK (brain IN ('local', 'deterministic_fallback'))
);
CREATE INDEX idx_agenda_judgments_agenda ON agenda_judgments(agenda_id, observation_id, id);

PRAGMA user_version=460;
