-- The Calendar page lists every owner calendar the mirror has seen. This
-- partial index holds exactly the rows that list reads (its WHERE is the
-- list's own), keyed by source and then the name, so the list walks one short
-- index in name order and reads the name from it, instead of parsing the
-- payload of every calendar row on every page.
CREATE INDEX IF NOT EXISTS idx_events_calendar_names ON events(source, json_extract(payload, '$.calendar'))
  WHERE source = 'calendar' AND json_valid(payload) AND json_type(payload, '$.plan_calendar') IS NULL;

PRAGMA user_version=1560;
