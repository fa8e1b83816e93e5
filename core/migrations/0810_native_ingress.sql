-- Buffered source batches: one attempt per (kind, batch id), born pending
-- when its envelope is published, done in the transaction that applies it.
-- Done rows stay as receipts, so a replayed batch returns its stored result.
CREATE TABLE IF NOT EXISTS native_ingress_attempts (
  kind TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  payload_sha256 TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'done')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  retry_after TEXT,
  receipt_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (kind, batch_id)
);
-- Serves both the due-row query (state 'pending') and the clean-up walk over
-- done rows in (updated_at, kind, batch_id) order.
CREATE INDEX IF NOT EXISTS native_ingress_attempts_walk
  ON native_ingress_attempts (state, updated_at, kind, batch_id);

-- The clean-up cursor over done rows: one row, id 1.
CREATE TABLE IF NOT EXISTS native_ingress_scan (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_updated_at TEXT,
  last_kind TEXT,
  last_batch_id TEXT
);

PRAGMA user_version=810;
