-- Where a source's permission row came from, when it was not the owner's
-- switch: 'configuration' for a source the owner named in config.yaml. Such
-- a row goes when the configuration stops naming the source; a row the
-- owner switched stays his.
CREATE TABLE IF NOT EXISTS source_permission_grants (
  source TEXT PRIMARY KEY,
  grant_source TEXT NOT NULL
);

PRAGMA user_version=1570;
