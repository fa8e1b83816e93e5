-- The owner's MCP feeds: one cursor row per connection stream, the typed
-- items the notes and tasks adapters map, and the records a feed refused
-- because they came back changed under an existing receipt, kept until the
-- owner reconciles them.

CREATE TABLE IF NOT EXISTS mcp_cursors (
  connection_id TEXT NOT NULL,
  stream TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (connection_id, stream)
);

CREATE TABLE IF NOT EXISTS external_items (
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  title TEXT,
  state TEXT,
  due TEXT,
  updated_at TEXT,
  url TEXT,
  excerpt TEXT,
  payload TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  UNIQUE (source, item_id)
);

CREATE TABLE IF NOT EXISTS mcp_feed_conflicts (
  connection_id TEXT NOT NULL,
  source TEXT NOT NULL,
  record_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  UNIQUE (connection_id, source, record_id)
);

PRAGMA user_version=970;
