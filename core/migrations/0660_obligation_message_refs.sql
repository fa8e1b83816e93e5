-- The messages an obligation node cites (each text element of its
-- `_model.evidence`, and its `_model.opened_by` as "opened_by:<value>"),
-- kept by triggers so every writer of graph_nodes maintains it. The
-- protection check of a message looks its citing obligations up here
-- instead of scanning every obligation's props.
CREATE TABLE IF NOT EXISTS obligation_message_refs (
  node_id INTEGER NOT NULL,
  ref TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_obligation_message_refs_ref ON obligation_message_refs(ref, node_id);
CREATE INDEX IF NOT EXISTS idx_obligation_message_refs_node ON obligation_message_refs(node_id);

CREATE TRIGGER IF NOT EXISTS trg_obligation_message_refs_insert AFTER INSERT ON graph_nodes
WHEN NEW.type = 'obligation' AND json_valid(NEW.props)
BEGIN
  INSERT INTO obligation_message_refs (node_id, ref)
    SELECT NEW.id, value FROM json_each((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.evidence')
    WHERE type = 'text' AND json_type((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.evidence') = 'array';
  INSERT INTO obligation_message_refs (node_id, ref)
    SELECT NEW.id, 'opened_by:' || json_extract((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.opened_by')
    WHERE json_type((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.opened_by') IN ('integer', 'text');
END;

CREATE TRIGGER IF NOT EXISTS trg_obligation_message_refs_update AFTER UPDATE OF type, props ON graph_nodes
WHEN OLD.type = 'obligation' OR NEW.type = 'obligation'
BEGIN
  DELETE FROM obligation_message_refs WHERE node_id = OLD.id;
  INSERT INTO obligation_message_refs (node_id, ref)
    SELECT NEW.id, value FROM json_each((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.evidence')
    WHERE NEW.type = 'obligation' AND json_valid(NEW.props) AND type = 'text'
      AND json_type((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.evidence') = 'array';
  INSERT INTO obligation_message_refs (node_id, ref)
    SELECT NEW.id, 'opened_by:' || json_extract((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.opened_by')
    WHERE NEW.type = 'obligation' AND json_valid(NEW.props)
      AND json_type((CASE WHEN json_valid(NEW.props) THEN NEW.props ELSE '{}' END), '$._model.opened_by') IN ('integer', 'text');
END;

CREATE TRIGGER IF NOT EXISTS trg_obligation_message_refs_delete AFTER DELETE ON graph_nodes
WHEN OLD.type = 'obligation'
BEGIN
  DELETE FROM obligation_message_refs WHERE node_id = OLD.id;
END;

INSERT INTO obligation_message_refs (node_id, ref)
  SELECT n.id, e.value FROM graph_nodes n, json_each((CASE WHEN json_valid(n.props) THEN n.props ELSE '{}' END), '$._model.evidence') e
  WHERE n.type = 'obligation' AND json_valid(n.props) AND json_type((CASE WHEN json_valid(n.props) THEN n.props ELSE '{}' END), '$._model.evidence') = 'array'
    AND e.type = 'text';
INSERT INTO obligation_message_refs (node_id, ref)
  SELECT id, 'opened_by:' || json_extract((CASE WHEN json_valid(props) THEN props ELSE '{}' END), '$._model.opened_by') FROM graph_nodes
  WHERE type = 'obligation' AND json_valid(props) AND json_type((CASE WHEN json_valid(props) THEN props ELSE '{}' END), '$._model.opened_by') IN ('integer', 'text');

PRAGMA user_version=660;
