-- Every value a state estimate took, for the State box's history. Appended
-- by triggers on the estimate's graph node, so the knowledge adapter and
-- plain SQL through the state_estimates view both record; a rewrite that
-- keeps the value appends nothing.
CREATE TABLE IF NOT EXISTS state_samples (
  state_key TEXT NOT NULL,
  ts TEXT NOT NULL,
  value REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_state_samples_key_ts ON state_samples(state_key, ts);

CREATE TRIGGER IF NOT EXISTS state_samples_on_insert AFTER INSERT ON graph_nodes
WHEN NEW.type = 'state'
  AND json_extract(NEW.props, '$._model.collection') = 'state_estimates'
  AND json_type(NEW.props, '$._model.value') IN ('integer', 'real')
BEGIN
  INSERT INTO state_samples(state_key, ts, value)
  VALUES (COALESCE(json_extract(NEW.props, '$._model.state_key'), substr(NEW.node_key, 7)),
          COALESCE(json_extract(NEW.props, '$._model.updated_at'), strftime('%Y-%m-%dT%H:%M:%SZ','now')),
          json_extract(NEW.props, '$._model.value'));
END;

CREATE TRIGGER IF NOT EXISTS state_samples_on_update AFTER UPDATE OF props ON graph_nodes
WHEN NEW.type = 'state'
  AND json_extract(NEW.props, '$._model.collection') = 'state_estimates'
  AND json_type(NEW.props, '$._model.value') IN ('integer', 'real')
  AND (json_extract(OLD.props, '$._model.collection') IS NOT 'state_estimates'
       OR json_extract(OLD.props, '$._model.value') IS NOT json_extract(NEW.props, '$._model.value'))
BEGIN
  INSERT INTO state_samples(state_key, ts, value)
  VALUES (COALESCE(json_extract(NEW.props, '$._model.state_key'), substr(NEW.node_key, 7)),
          COALESCE(json_extract(NEW.props, '$._model.updated_at'), strftime('%Y-%m-%dT%H:%M:%SZ','now')),
          json_extract(NEW.props, '$._model.value'));
END;

PRAGMA user_version=1390;
