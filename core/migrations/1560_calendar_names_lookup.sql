-- The Calendar page lists every owner calendar the mirror has seen. This
-- partial index holds exactly the rows that list reads, keyed by the name,
-- so the list walks one short index in name order instead of parsing the
-- payload of every event on every page.
CREATE INDEX IF NOT EXISTS idx_events_calendar_names ON events(json_extract(payload, '$.calendar'))
  WHERE source = 'calendar' AND json_valid(payload) AND json_type(payload, '$.plan_calendar') IS NULL;

PRAGMA user_version=1560;
