-- The phone companion's mailbox: one row per pairing, one per message the
-- phone sent (stored before it acts), and how far each revision of a
-- delivery got on each phone.
CREATE TABLE IF NOT EXISTS companion_pairs (
  id TEXT PRIMARY KEY,
  container TEXT NOT NULL,
  key_ref TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  device_name TEXT,
  last_seen_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS companion_inbox (
  id TEXT PRIMARY KEY,
  pair_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  result_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  payload_sha256 TEXT
);

CREATE TABLE IF NOT EXISTS companion_delivery_receipts (
  pair_id TEXT NOT NULL,
  delivery_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  state TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(pair_id, delivery_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_companion_receipts_delivery
  ON companion_delivery_receipts(delivery_id, revision);

-- Every export first expires overdue queued rows, then walks each lane in
-- its order up to its bound; receipted rows are found from the phone's receipts.
CREATE INDEX IF NOT EXISTS idx_delivery_queue_expiry ON delivery_queue(state, expires_at);
CREATE INDEX IF NOT EXISTS idx_delivery_queue_kind ON delivery_queue(kind, state);
CREATE INDEX IF NOT EXISTS idx_delivery_queue_live ON delivery_queue(priority DESC, fire_at, id)
  WHERE state = 'queued';
CREATE INDEX IF NOT EXISTS idx_delivery_queue_finished ON delivery_queue(updated_at)
  WHERE state IN ('cancelled', 'expired');
CREATE INDEX IF NOT EXISTS idx_companion_receipts_pair ON companion_delivery_receipts(pair_id, state);

PRAGMA user_version=470;
