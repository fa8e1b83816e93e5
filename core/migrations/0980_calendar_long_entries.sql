-- The duty checks read the calendar entries that have not ended and start
-- within their window. Short entries are found by their start; this index
-- holds the entries of more than two days (and those whose times do not
-- parse), so that neither read walks every future entry.
CREATE INDEX IF NOT EXISTS idx_events_calendar_long ON events(COALESCE(ts_end, ts))
  WHERE source = 'calendar' AND COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9) > 2;

PRAGMA user_version=980;
