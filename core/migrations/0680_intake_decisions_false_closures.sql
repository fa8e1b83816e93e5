-- The false-closure recovery looks for `ignore` / `no_actionable_content`
-- decisions at every decision pass. Without this index that look walks every
-- decision ever written; with it, only the few closures of that kind.
CREATE INDEX IF NOT EXISTS idx_intake_decisions_false_closure ON intake_decisions(source_ref)
  WHERE decision = 'ignore' AND action_type = 'no_actionable_content';

PRAGMA user_version=680;
