-- The duty roster reads its assignments by template and by enabled flag; the
-- next-due index of the work scheme's script stays where it exists.
CREATE INDEX IF NOT EXISTS idx_duty_assignments_template ON duty_assignments(template);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_enabled ON duty_assignments(enabled);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_next_due ON duty_assignments(enabled, next_due);

-- The duty checks read bounded windows of `events`: calendar entries that
-- have not ended, dated rows by type and time, and a row's newer copy by its
-- record id, so that no check walks the whole table.
CREATE INDEX IF NOT EXISTS idx_events_source_end ON events(source, COALESCE(ts_end, ts));
CREATE INDEX IF NOT EXISTS idx_events_type_ts ON events(type, ts);
CREATE INDEX IF NOT EXISTS idx_events_source_record ON events(source,
  (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.source_record_id') END));

PRAGMA user_version=910;
