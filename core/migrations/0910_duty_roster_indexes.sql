-- The duty roster reads its assignments by template and by enabled flag; the
-- next-due index of the work scheme's script stays where it exists.
CREATE INDEX IF NOT EXISTS idx_duty_assignments_template ON duty_assignments(template);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_enabled ON duty_assignments(enabled);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_next_due ON duty_assignments(enabled, next_due);

-- The duty checks read bounded windows of `events`: calendar entries that
-- have not ended, dated rows by type and time, and a row's newer copy by its
-- record id, so that no check walks the whole table.
CREATE INDEX IF NOT EXISTS idx_events_source_end ON events(source, COALESCE(ts_end, ts), ts);
CREATE INDEX IF NOT EXISTS idx_events_type_ts ON events(type, ts);
CREATE INDEX IF NOT EXISTS idx_events_source_record ON events(source,
  (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.source_record_id') END));

-- The commitments check reads the owner's open obligations among every
-- obligation node; the view's own filter makes this partial index usable.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_obligation_debtor ON graph_nodes(
  json_extract(props, '$._model.debtor'), json_extract(props, '$._model.state'))
  WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations';
-- The week's review reads the cases updated in the last seven days.
CREATE INDEX IF NOT EXISTS idx_responsibilities_updated ON responsibilities(updated_at);

PRAGMA user_version=910;
