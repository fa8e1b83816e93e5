-- One relationship reading per correspondent handle of a message source.
CREATE TABLE IF NOT EXISTS relationship_profiles (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  sender_raw TEXT NOT NULL,
  relationship_kind TEXT NOT NULL CHECK (relationship_kind IN ('family', 'partner', 'co_parent', 'close_friend',
    'friend', 'colleague', 'client', 'professional', 'community', 'service', 'acquaintance', 'unknown')),
  summary TEXT,
  confidence REAL,
  evidence TEXT NOT NULL DEFAULT '[]',
  reason_codes TEXT NOT NULL DEFAULT '[]',
  user_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (user_confirmed IN (-1, 0, 1)),
  profiled_through_message_id INTEGER,
  conversation_scope TEXT NOT NULL DEFAULT 'unknown' CHECK (conversation_scope IN ('direct', 'group', 'mixed', 'unknown')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (source, sender_raw)
);

PRAGMA user_version=1300;
