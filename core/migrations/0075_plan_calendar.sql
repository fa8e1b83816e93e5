-- The plan-calendar mirror: the block's calendar event, the events the core
-- wrote, and the owner's edits read back from that calendar.
ALTER TABLE agenda_blocks ADD COLUMN calendar_event_id TEXT;
CREATE INDEX idx_agenda_blocks_calendar_event ON agenda_blocks(calendar_event_id);

CREATE TABLE plan_calendar_events (
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL UNIQUE,
  calendar_id TEXT NOT NULL,
  local_date TEXT NOT NULL,
  block_id INTEGER,
  origin TEXT NOT NULL CHECK (origin IN ('kavio', 'owner')),
  owner_held INTEGER NOT NULL DEFAULT 0 CHECK (owner_held IN (0, 1)),
  atom_kind TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  etag TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'live' CHECK (status IN ('live', 'deleted')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  seen_at TEXT
);
CREATE INDEX idx_plan_calendar_events_date ON plan_calendar_events(local_date, status);

CREATE TABLE plan_owner_edits (
  id INTEGER PRIMARY KEY,
  observed_at TEXT NOT NULL,
  local_date TEXT NOT NULL,
  event_id TEXT NOT NULL,
  block_id INTEGER,
  edit TEXT NOT NULL CHECK (edit IN ('moved', 'resized', 'renamed', 'deleted', 'added')),
  before_json TEXT NOT NULL DEFAULT '{}',
  after_json TEXT NOT NULL DEFAULT '{}',
  replanned_at TEXT
);
CREATE INDEX idx_plan_owner_edits_date ON plan_owner_edits(local_date, replanned_at);

PRAGMA user_version=75;
