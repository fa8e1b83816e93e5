-- Calendar proposals by their start time: the consequence engine's
-- duplicate check reads only the proposals near a new entry's span instead
-- of every outbox row.
CREATE INDEX IF NOT EXISTS idx_action_outbox_calendar_start
  ON action_outbox((CASE WHEN json_valid(params) THEN json_extract(params, '$.start') END))
  WHERE action_type = 'calendar.create';

PRAGMA user_version=510;
