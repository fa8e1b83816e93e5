-- Where each new matter was placed: one receipt per judgement, the owning
-- home of every thread, and the owner's moves of a thread between modules.
CREATE TABLE IF NOT EXISTS module_births (
  id INTEGER PRIMARY KEY,
  source_node_id INTEGER NOT NULL,
  source_revision INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL CHECK (origin IN ('birth', 'rehome')),
  route TEXT NOT NULL CHECK (route IN ('vesk', 'text_model', 'owner', 'unanswered')),
  thread_options TEXT NOT NULL DEFAULT '[]',
  thread_answer TEXT,
  thread_node_id INTEGER,
  module_options TEXT NOT NULL DEFAULT '[]',
  module_answer TEXT,
  module TEXT,
  watch_only INTEGER NOT NULL DEFAULT 0 CHECK (watch_only IN (0, 1)),
  confidence REAL,
  user_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (user_confirmed IN (0, 1)),
  evidence TEXT NOT NULL DEFAULT '[]',
  notice TEXT,
  guard TEXT,
  created_at TEXT NOT NULL,
  responsibility_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_module_births_node ON module_births(source_node_id, source_revision, origin, id);
CREATE INDEX IF NOT EXISTS idx_module_births_case ON module_births(responsibility_id);

CREATE TABLE IF NOT EXISTS thread_homes (
  node_id INTEGER NOT NULL UNIQUE,
  module TEXT,
  watch_only INTEGER NOT NULL DEFAULT 0 CHECK (watch_only IN (0, 1)),
  origin TEXT NOT NULL CHECK (origin IN ('birth', 'owner', 'rehome', 'move')),
  birth_id INTEGER,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS thread_moves (
  id INTEGER PRIMARY KEY,
  node_id INTEGER NOT NULL,
  from_module TEXT,
  to_module TEXT NOT NULL,
  related TEXT NOT NULL DEFAULT '[]',
  withdrawn_action_ids TEXT NOT NULL DEFAULT '[]',
  proposed_action_ids TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_thread_moves_node ON thread_moves(node_id, id);

PRAGMA user_version=1270;
