-- The model's reading of each promise candidate of a message, promoted or
-- not: one row per message and quote. The owner's correction of a reading
-- (user_confirmed, owner_correction) is the only writer of those columns.
CREATE TABLE IF NOT EXISTS message_readings (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL,
  quote TEXT NOT NULL DEFAULT '',
  what TEXT NOT NULL DEFAULT '',
  who TEXT NOT NULL DEFAULT '',
  speech_act TEXT NOT NULL DEFAULT 'unclear'
    CHECK (speech_act IN ('question', 'offer', 'commitment', 'request', 'remark', 'unclear')),
  addressee TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  owner_correction TEXT CHECK (owner_correction IS NULL OR owner_correction IN ('commitment', 'not_commitment')),
  UNIQUE (message_id, quote)
);

PRAGMA user_version=351;
