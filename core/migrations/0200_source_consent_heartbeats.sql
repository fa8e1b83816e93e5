-- The owner's consent per source and the one liveness table of every
-- connector. Consent rows are inserted positionally, so the four columns
-- keep this order.
CREATE TABLE IF NOT EXISTS source_permissions (
  source TEXT NOT NULL UNIQUE,
  collect INTEGER NOT NULL DEFAULT 0,
  derive INTEGER NOT NULL DEFAULT 0,
  proactive INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS heartbeats (
  connector TEXT NOT NULL UNIQUE,
  last_ok TEXT,
  last_error TEXT
);

PRAGMA user_version=200;
