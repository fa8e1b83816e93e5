-- The owner's standing choices on a thread: placement, closure, bin, ice
-- and the revision he last saw.
CREATE TABLE IF NOT EXISTS thread_preferences (
  source_node_id INTEGER PRIMARY KEY,
  modules TEXT,
  closed_at TEXT,
  trashed_at TEXT,
  paused_until TEXT,
  ice_level INTEGER CHECK (ice_level IS NULL OR ice_level IN (1, 2, 3)),
  seen_revision TEXT,
  seen_at TEXT,
  updated_at TEXT NOT NULL
);

PRAGMA user_version=353;
