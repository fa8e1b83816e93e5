-- Work areas: the catalogue with its eight built-in rows, the owner's
-- per-module source switches, and the receipts of what happened to a
-- module's scope and rules.
CREATE TABLE IF NOT EXISTS advocate_modules (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  description TEXT NOT NULL,
  color TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  custom INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO advocate_modules (id, label, description, color, enabled, custom, created_at, updated_at) VALUES
  ('health', 'Health', 'Body, care, appointments and treatment.', '#5b9a78', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('work', 'Work', 'Job, colleagues, projects and deadlines.', '#4f7cac', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('family', 'Family', 'Relatives, children and the people at home.', '#c0775a', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('finance', 'Finance', 'Money, bills, banking and taxes.', '#b39a3c', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('admin', 'Admin', 'Paperwork, accounts, offices and renewals.', '#7d7f8c', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('social', 'Social', 'Friends, plans and invitations.', '#a2678f', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('home', 'Home', 'The house, repairs, deliveries and errands.', '#6f8f4e', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('recovery', 'Recovery', 'Rest, sleep and time to recover.', '#5f93a6', 0, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');

CREATE TABLE IF NOT EXISTS module_sources (
  module TEXT NOT NULL,
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  changed_at TEXT NOT NULL,
  UNIQUE (module, source)
);

CREATE TABLE IF NOT EXISTS module_receipts (
  id INTEGER PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  module TEXT,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  action_id INTEGER,
  count INTEGER NOT NULL DEFAULT 1
);
-- The gate reads the newest skip or switch of one source.
CREATE INDEX IF NOT EXISTS idx_module_receipts_subject ON module_receipts(subject, id);
CREATE INDEX IF NOT EXISTS idx_module_receipts_module ON module_receipts(module, updated_at);

PRAGMA user_version=201;
