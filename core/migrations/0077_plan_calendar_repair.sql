PRAGMA user_version=77;
