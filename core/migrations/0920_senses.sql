-- What the owner's phone and scripts sense: generic observations, location
-- pings folded into visits and places, health samples, phone events, the
-- paired companion's classified measurements and the reviewed in-person
-- conversations. Columns keep the order rows are written in.

CREATE TABLE IF NOT EXISTS observations (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  source_record_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ts TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  attrs TEXT NOT NULL DEFAULT '{}',
  ingested_at TEXT NOT NULL,
  -- Outside text: never the basis of an automatic action, never cleared.
  tainted INTEGER NOT NULL DEFAULT 1 CHECK (tainted = 1),
  UNIQUE (source, source_record_id)
);
CREATE INDEX IF NOT EXISTS idx_observations_id_desc ON observations(id DESC);

CREATE TABLE IF NOT EXISTS location_pings (
  ts TEXT NOT NULL,
  tid TEXT NOT NULL DEFAULT '',
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  acc,
  batt,
  "trigger" TEXT NOT NULL DEFAULT '',
  raw TEXT NOT NULL DEFAULT '',
  ingested_at TEXT NOT NULL,
  UNIQUE (ts, tid, lat, lon)
);
CREATE INDEX IF NOT EXISTS idx_location_pings_ts ON location_pings(ts);

CREATE TABLE IF NOT EXISTS places (
  id INTEGER PRIMARY KEY,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  first_seen TEXT NOT NULL,
  visit_count INTEGER NOT NULL DEFAULT 1,
  label TEXT,
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  entity_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_places_label ON places(label);
CREATE INDEX IF NOT EXISTS idx_places_lat ON places(lat);

CREATE TABLE IF NOT EXISTS visits (
  id INTEGER PRIMARY KEY,
  place_id INTEGER,
  ts_start TEXT NOT NULL,
  ts_end TEXT NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_visits_ts_end ON visits(ts_end, id);
CREATE INDEX IF NOT EXISTS idx_visits_place ON visits(place_id);

CREATE TABLE IF NOT EXISTS health_samples (
  metric TEXT NOT NULL,
  ts_start TEXT NOT NULL,
  ts_end TEXT,
  value REAL NOT NULL,
  unit TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  ingested_at TEXT NOT NULL
);
-- A null end must not make a re-read sample new.
CREATE UNIQUE INDEX IF NOT EXISTS idx_health_samples_key
  ON health_samples(metric, ts_start, ifnull(ts_end, ''), source);
CREATE INDEX IF NOT EXISTS idx_health_samples_metric_ts ON health_samples(metric, ts_start);

CREATE TABLE IF NOT EXISTS phone_events (
  ts TEXT NOT NULL,
  event TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  ingested_at TEXT NOT NULL,
  UNIQUE (ts, event, detail)
);
CREATE INDEX IF NOT EXISTS idx_phone_events_event_ts ON phone_events(event, ts);

CREATE TABLE IF NOT EXISTS companion_sensor_records (
  pair_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_id INTEGER,
  observed_at TEXT NOT NULL,
  UNIQUE (pair_id, source_id)
);

CREATE TABLE IF NOT EXISTS sensor_measurements (
  pair_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ts_start TEXT NOT NULL,
  ts_end TEXT NOT NULL,
  received_at TEXT NOT NULL,
  values_json TEXT NOT NULL,
  configuration_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sensor_measurements_kind_ts ON sensor_measurements(kind, ts_start);

CREATE TABLE IF NOT EXISTS sensor_capture_events (
  pair_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  sensor TEXT NOT NULL,
  ts TEXT NOT NULL,
  state TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sensor_capture_events_ts ON sensor_capture_events(sensor, ts);

-- `id` is the stable rowid other data cites as phone_conversations:<id>.
CREATE TABLE IF NOT EXISTS phone_conversations (
  id INTEGER PRIMARY KEY,
  pair_id TEXT NOT NULL,
  recording_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  source_sha256 TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('kept', 'deleted')),
  transcript TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  reviewed_at TEXT NOT NULL,
  locale TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (pair_id, recording_id)
);

PRAGMA user_version=920;
