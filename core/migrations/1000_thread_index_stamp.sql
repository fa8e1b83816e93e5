-- The thread index stamp reads the latest time of each table a thread view
-- is made of in one statement; each latest value is an index seek.
CREATE INDEX IF NOT EXISTS idx_graph_changes_at ON graph_changes(at);
CREATE INDEX IF NOT EXISTS idx_module_receipts_updated ON module_receipts(updated_at);
CREATE INDEX IF NOT EXISTS idx_prepared_drafts_decided ON prepared_drafts(decided_at);
CREATE INDEX IF NOT EXISTS idx_inbox_questions_answered ON inbox_questions(answered_at);
CREATE INDEX IF NOT EXISTS idx_inbox_questions_withdrawn ON inbox_questions(withdrawn_at);
CREATE INDEX IF NOT EXISTS idx_action_outbox_updated ON action_outbox(updated_at);
CREATE INDEX IF NOT EXISTS idx_thread_preferences_updated ON thread_preferences(updated_at);
CREATE INDEX IF NOT EXISTS idx_thread_instructions_consumed ON thread_instructions(consumed_at);
CREATE INDEX IF NOT EXISTS idx_thread_care_updated ON thread_care(updated_at);
CREATE INDEX IF NOT EXISTS idx_thread_inputs_removed ON thread_inputs(removed_at);

PRAGMA user_version=1000;
