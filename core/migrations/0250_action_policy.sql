-- The owner's approval rules: one shared mode per scope, and a module's own
-- mode per action type. A scope without a row keeps its type's default.
CREATE TABLE IF NOT EXISTS action_policies (
  scope TEXT NOT NULL UNIQUE,
  mode TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS module_policy (
  module TEXT NOT NULL,
  action_type TEXT NOT NULL,
  mode TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  UNIQUE (module, action_type)
);

-- The private action server's health and receipts live in the shared MCP
-- connection records; the outbox is their first writer.
CREATE TABLE IF NOT EXISTS mcp_connections (
  id TEXT PRIMARY KEY,
  manifest TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'disabled',
  inventory TEXT NOT NULL DEFAULT '{}',
  failures INTEGER NOT NULL DEFAULT 0,
  retry_at TEXT,
  last_ok TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_receipts (
  connection_id TEXT NOT NULL,
  source TEXT NOT NULL,
  record_id TEXT NOT NULL,
  revision TEXT NOT NULL,
  received_at TEXT NOT NULL,
  UNIQUE (connection_id, source, record_id)
);

-- The execution pass selects approved rows by id; the grace sweep reads
-- proposed rows by window end.
CREATE INDEX IF NOT EXISTS idx_action_outbox_status_id ON action_outbox(status, id);

PRAGMA user_version=250;
