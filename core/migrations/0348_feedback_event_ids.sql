-- A control-topic event is applied at most once: its id stays with the
-- feedback row it made. Taps and window decisions carry none.
ALTER TABLE feedback ADD COLUMN event_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_feedback_event ON feedback(event_id);

PRAGMA user_version=348;
