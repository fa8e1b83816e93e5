-- When a promise last changed status: a kept or broken promise is done at
-- that time, not when it was made. Rows written before the column have no
-- known completion time.
ALTER TABLE promises ADD COLUMN status_changed_at TEXT;

PRAGMA user_version=900;
