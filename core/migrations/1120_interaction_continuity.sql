-- One record per recommendation offered to the owner: how far its delivery
-- got and whether the conversation it opened is still open.
CREATE TABLE IF NOT EXISTS interaction_continuity (
  id INTEGER PRIMARY KEY,
  recommendation_id INTEGER NOT NULL UNIQUE,
  permission_signature TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'addressed', 'dismissed')),
  delivery_state TEXT NOT NULL DEFAULT 'registered'
    CHECK (delivery_state IN ('queued', 'spoken', 'deferred', 'notified', 'listening', 'registered', 'unavailable',
                              'attention_requested')),
  owner_quote TEXT,
  request_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_interaction_continuity_state ON interaction_continuity(state);

PRAGMA user_version=1120;
