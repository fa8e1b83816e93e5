-- Generated tools: one row per saved version of a checked, tested program.
-- Rows are written once and never changed or deleted; lists and lookups
-- filter by the permission signature the version was saved under.
CREATE TABLE IF NOT EXISTS generated_tools (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  source_hash TEXT NOT NULL,
  tests_hash TEXT NOT NULL,
  permission_signature TEXT NOT NULL,
  source TEXT NOT NULL,
  tests_json TEXT NOT NULL,
  results_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  provenance_hash TEXT NOT NULL,
  UNIQUE (name, version)
);
CREATE INDEX IF NOT EXISTS generated_tools_signature ON generated_tools (permission_signature, id);

PRAGMA user_version=750;
