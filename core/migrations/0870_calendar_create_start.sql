-- The duplicate-create gate reads live calendar creates near one start
-- instant: their start texts, by range, without walking every create.
CREATE INDEX IF NOT EXISTS idx_action_outbox_calendar_start
  ON action_outbox (CASE WHEN json_valid(params) THEN json_extract(params, '$.start') END)
  WHERE action_type = 'calendar.create';

PRAGMA user_version=870;
