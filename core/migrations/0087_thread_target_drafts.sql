PRAGMA user_version=87;
