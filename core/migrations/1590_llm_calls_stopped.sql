-- A call the owner stopped is neither a success nor the provider's failure:
-- it keeps ok 0 (the summaries and the allowance count it as they always
-- did) and says that it was stopped.
ALTER TABLE llm_calls ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0;

PRAGMA user_version=1590;
