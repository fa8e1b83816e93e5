-- The duty roster reads its assignments by template and by enabled flag; the
-- next-due index of the work scheme's script stays where it exists.
CREATE INDEX IF NOT EXISTS idx_duty_assignments_template ON duty_assignments(template);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_enabled ON duty_assignments(enabled);
CREATE INDEX IF NOT EXISTS idx_duty_assignments_next_due ON duty_assignments(enabled, next_due);

PRAGMA user_version=910;
