-- Applied by a repair step in code (the operation check admits 'reply');
-- this text is never run.
PRAGMA user_version=82;
