-- One row per signal the owner gave a notice (a tap, a window decision or a
-- control-topic event); repeated taps are all kept.
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY,
  rec_id INTEGER,
  ts TEXT NOT NULL,
  signal TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_feedback_rec ON feedback(rec_id);

PRAGMA user_version=280;
