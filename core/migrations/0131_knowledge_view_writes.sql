-- Writes through the seven knowledge views. Each INSTEAD OF trigger keeps the
-- record in props._model of its graph node, mirrors confidence, confirmation
-- and window onto the node, connects the node to the owner and queues it in
-- graph_changes the way upsert_node does: node_new for a node the write
-- created, node_changed when a stored field moved, nothing for an identical
-- write. An insert without an id takes one more than the highest _model.id of
-- the collection. The transient _fresh prop tells the statements after the
-- node upsert that the node is new; it never survives the trigger.


-- person_profile
CREATE TRIGGER person_profile_insert INSTEAD OF INSERT ON person_profile
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key required') WHERE NEW.key IS NULL;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'profile:' || NEW.key AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'person_profile'
    OR json_extract(props, '$._model.key') IS NOT NEW.key
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT COALESCE(NEW.user_confirmed, 0)
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7)
    OR user_confirmed IS NOT COALESCE(COALESCE(NEW.user_confirmed, 0), 0))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('claim', 'profile:' || NEW.key, NEW.key, json_object('_model', json_object('collection', 'person_profile', 'key', NEW.key, 'value', NEW.value, 'confidence', NEW.confidence, 'user_confirmed', COALESCE(NEW.user_confirmed, 0), 'evidence', COALESCE(NEW.evidence, '[]'), 'updated_at', NEW.updated_at), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('person_profile:' || NEW.key), COALESCE(COALESCE(NEW.user_confirmed, 0), 0), NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence, user_confirmed = excluded.user_confirmed,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'profile:' || NEW.key AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT n.id, o.id, 'about', '{}', COALESCE(NEW.confidence, 0.7), json_array('person_profile:' || substr(n.node_key, 9)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'claim' AND n.node_key = 'profile:' || NEW.key
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'claim' AND node_key = 'profile:' || NEW.key AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER person_profile_update INSTEAD OF UPDATE ON person_profile
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.key IS NOT OLD.key;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'profile:' || OLD.key AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'person_profile'
    OR json_extract(props, '$._model.key') IS NOT OLD.key
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT NEW.user_confirmed
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, confidence)
    OR user_confirmed IS NOT COALESCE(NEW.user_confirmed, user_confirmed))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'person_profile', '$._model.value', NEW.value, '$._model.confidence', NEW.confidence, '$._model.user_confirmed', NEW.user_confirmed, '$._model.evidence', NEW.evidence, '$._model.updated_at', NEW.updated_at),
    confidence = COALESCE(NEW.confidence, confidence), user_confirmed = COALESCE(NEW.user_confirmed, user_confirmed), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'claim' AND node_key = 'profile:' || OLD.key;
END;

CREATE TRIGGER person_profile_delete INSTEAD OF DELETE ON person_profile
BEGIN
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'profile:' || OLD.key AND json_type(props, '$._model') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_remove(props, '$._model'), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'claim' AND node_key = 'profile:' || OLD.key;
END;

-- goals
CREATE TRIGGER goals_insert INSTEAD OF INSERT ON goals
BEGIN
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'goal' AND node_key = 'goal:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals')) AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'goals'
    OR json_extract(props, '$._model.id') IS NOT COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals'))
    OR json_extract(props, '$._model.title') IS NOT NEW.title
    OR json_extract(props, '$._model.domain') IS NOT NEW.domain
    OR json_extract(props, '$._model.priority') IS NOT NEW.priority
    OR json_extract(props, '$._model.status') IS NOT COALESCE(NEW.status, 'active')
    OR json_extract(props, '$._model.created_at') IS NOT COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
    OR json_extract(props, '$._model.purpose') IS NOT NEW.purpose
    OR json_extract(props, '$._model.desired_outcome') IS NOT NEW.desired_outcome
    OR json_extract(props, '$._model.next_action') IS NOT NEW.next_action
    OR json_extract(props, '$._model.obstacle') IS NOT NEW.obstacle
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.user_confirmed') IS NOT COALESCE(NEW.user_confirmed, 0)
    OR json_extract(props, '$._model.success_metrics') IS NOT COALESCE(NEW.success_metrics, '[]')
    OR json_extract(props, '$._model.theme_links') IS NOT COALESCE(NEW.theme_links, '[]')
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7)
    OR user_confirmed IS NOT COALESCE(COALESCE(NEW.user_confirmed, 0), 0))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('goal', 'goal:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals')), COALESCE(substr(NEW.title, 1, 120), ''), json_object('_model', json_object('collection', 'goals', 'id', COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals')), 'title', NEW.title, 'domain', NEW.domain, 'priority', NEW.priority, 'status', COALESCE(NEW.status, 'active'), 'created_at', COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), 'purpose', NEW.purpose, 'desired_outcome', NEW.desired_outcome, 'next_action', NEW.next_action, 'obstacle', NEW.obstacle, 'confidence', NEW.confidence, 'evidence', COALESCE(NEW.evidence, '[]'), 'user_confirmed', COALESCE(NEW.user_confirmed, 0), 'success_metrics', COALESCE(NEW.success_metrics, '[]'), 'theme_links', COALESCE(NEW.theme_links, '[]')), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('goals:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals'))), COALESCE(COALESCE(NEW.user_confirmed, 0), 0), NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence, user_confirmed = excluded.user_confirmed,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'goal' AND node_key = 'goal:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals')) AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT o.id, n.id, 'pursues', '{}', COALESCE(NEW.confidence, 0.7), json_array('goals:' || substr(n.node_key, 6)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'goal' AND n.node_key = 'goal:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals'))
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'goal' AND node_key = 'goal:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals')) AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER goals_update INSTEAD OF UPDATE ON goals
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.id IS NOT OLD.id;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'goal' AND node_key = 'goal:' || OLD.id AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'goals'
    OR json_extract(props, '$._model.id') IS NOT OLD.id
    OR json_extract(props, '$._model.title') IS NOT NEW.title
    OR json_extract(props, '$._model.domain') IS NOT NEW.domain
    OR json_extract(props, '$._model.priority') IS NOT NEW.priority
    OR json_extract(props, '$._model.status') IS NOT NEW.status
    OR json_extract(props, '$._model.created_at') IS NOT NEW.created_at
    OR json_extract(props, '$._model.purpose') IS NOT NEW.purpose
    OR json_extract(props, '$._model.desired_outcome') IS NOT NEW.desired_outcome
    OR json_extract(props, '$._model.next_action') IS NOT NEW.next_action
    OR json_extract(props, '$._model.obstacle') IS NOT NEW.obstacle
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT NEW.user_confirmed
    OR json_extract(props, '$._model.success_metrics') IS NOT NEW.success_metrics
    OR json_extract(props, '$._model.theme_links') IS NOT NEW.theme_links
    OR confidence IS NOT COALESCE(NEW.confidence, confidence)
    OR user_confirmed IS NOT COALESCE(NEW.user_confirmed, user_confirmed))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'goals', '$._model.title', NEW.title, '$._model.domain', NEW.domain, '$._model.priority', NEW.priority, '$._model.status', NEW.status, '$._model.created_at', NEW.created_at, '$._model.purpose', NEW.purpose, '$._model.desired_outcome', NEW.desired_outcome, '$._model.next_action', NEW.next_action, '$._model.obstacle', NEW.obstacle, '$._model.confidence', NEW.confidence, '$._model.evidence', NEW.evidence, '$._model.user_confirmed', NEW.user_confirmed, '$._model.success_metrics', NEW.success_metrics, '$._model.theme_links', NEW.theme_links),
    confidence = COALESCE(NEW.confidence, confidence), user_confirmed = COALESCE(NEW.user_confirmed, user_confirmed), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'goal' AND node_key = 'goal:' || OLD.id;
END;

-- state_estimates
CREATE TRIGGER state_estimates_insert INSTEAD OF INSERT ON state_estimates
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key required') WHERE NEW.state_key IS NULL;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'state' AND node_key = 'state:' || NEW.state_key AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'state_estimates'
    OR json_extract(props, '$._model.state_key') IS NOT NEW.state_key
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence_refs') IS NOT COALESCE(NEW.evidence_refs, '[]')
    OR json_extract(props, '$._model.user_confirmed') IS NOT COALESCE(NEW.user_confirmed, 0)
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7)
    OR user_confirmed IS NOT COALESCE(COALESCE(NEW.user_confirmed, 0), 0))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('state', 'state:' || NEW.state_key, NEW.state_key, json_object('_model', json_object('collection', 'state_estimates', 'state_key', NEW.state_key, 'value', NEW.value, 'confidence', NEW.confidence, 'evidence_refs', COALESCE(NEW.evidence_refs, '[]'), 'user_confirmed', COALESCE(NEW.user_confirmed, 0), 'updated_at', NEW.updated_at), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('state_estimates:' || NEW.state_key), COALESCE(COALESCE(NEW.user_confirmed, 0), 0), NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence, user_confirmed = excluded.user_confirmed,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'state' AND node_key = 'state:' || NEW.state_key AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT o.id, n.id, 'in_state', '{}', COALESCE(NEW.confidence, 0.7), json_array('state_estimates:' || substr(n.node_key, 7)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'state' AND n.node_key = 'state:' || NEW.state_key
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'state' AND node_key = 'state:' || NEW.state_key AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER state_estimates_update INSTEAD OF UPDATE ON state_estimates
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.state_key IS NOT OLD.state_key;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'state' AND node_key = 'state:' || OLD.state_key AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'state_estimates'
    OR json_extract(props, '$._model.state_key') IS NOT OLD.state_key
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence_refs') IS NOT NEW.evidence_refs
    OR json_extract(props, '$._model.user_confirmed') IS NOT NEW.user_confirmed
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, confidence)
    OR user_confirmed IS NOT COALESCE(NEW.user_confirmed, user_confirmed))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'state_estimates', '$._model.value', NEW.value, '$._model.confidence', NEW.confidence, '$._model.evidence_refs', NEW.evidence_refs, '$._model.user_confirmed', NEW.user_confirmed, '$._model.updated_at', NEW.updated_at),
    confidence = COALESCE(NEW.confidence, confidence), user_confirmed = COALESCE(NEW.user_confirmed, user_confirmed), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'state' AND node_key = 'state:' || OLD.state_key;
END;

CREATE TRIGGER state_estimates_delete INSTEAD OF DELETE ON state_estimates
BEGIN
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'state' AND node_key = 'state:' || OLD.state_key AND json_type(props, '$._model') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_remove(props, '$._model'), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'state' AND node_key = 'state:' || OLD.state_key;
END;

-- memory_items
CREATE TRIGGER memory_items_insert INSTEAD OF INSERT ON memory_items
BEGIN
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:memory:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items')) AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'memory_items'
    OR json_extract(props, '$._model.id') IS NOT COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items'))
    OR json_extract(props, '$._model.key') IS NOT NEW.key
    OR json_extract(props, '$._model.kind') IS NOT NEW.kind
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT COALESCE(NEW.user_confirmed, 0)
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.source_ref') IS NOT NEW.source_ref
    OR json_extract(props, '$._model.valid_from') IS NOT NEW.valid_from
    OR json_extract(props, '$._model.valid_until') IS NOT NEW.valid_until
    OR json_extract(props, '$._model.status') IS NOT COALESCE(NEW.status, 'active')
    OR json_extract(props, '$._model.created_at') IS NOT COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7)
    OR user_confirmed IS NOT COALESCE(COALESCE(NEW.user_confirmed, 0), 0)
    OR valid_from IS NOT NEW.valid_from
    OR valid_until IS NOT NEW.valid_until)
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('claim', 'claim:memory:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items')), COALESCE(substr(NEW.key, 1, 120), ''), json_object('_model', json_object('collection', 'memory_items', 'id', COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items')), 'key', NEW.key, 'kind', NEW.kind, 'value', NEW.value, 'confidence', NEW.confidence, 'user_confirmed', COALESCE(NEW.user_confirmed, 0), 'evidence', COALESCE(NEW.evidence, '[]'), 'source_ref', NEW.source_ref, 'valid_from', NEW.valid_from, 'valid_until', NEW.valid_until, 'status', COALESCE(NEW.status, 'active'), 'created_at', COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), 'updated_at', NEW.updated_at), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('memory_items:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items'))), COALESCE(COALESCE(NEW.user_confirmed, 0), 0), NEW.valid_from, NEW.valid_until,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence, user_confirmed = excluded.user_confirmed, valid_from = excluded.valid_from, valid_until = excluded.valid_until,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:memory:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items')) AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT n.id, o.id, 'about', '{}', COALESCE(NEW.confidence, 0.7), json_array('memory_items:' || substr(n.node_key, 14)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'claim' AND n.node_key = 'claim:memory:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items'))
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'claim' AND node_key = 'claim:memory:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items')) AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER memory_items_update INSTEAD OF UPDATE ON memory_items
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.id IS NOT OLD.id;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:memory:' || OLD.id AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'memory_items'
    OR json_extract(props, '$._model.id') IS NOT OLD.id
    OR json_extract(props, '$._model.key') IS NOT NEW.key
    OR json_extract(props, '$._model.kind') IS NOT NEW.kind
    OR json_extract(props, '$._model.value') IS NOT NEW.value
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT NEW.user_confirmed
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.source_ref') IS NOT NEW.source_ref
    OR json_extract(props, '$._model.valid_from') IS NOT NEW.valid_from
    OR json_extract(props, '$._model.valid_until') IS NOT NEW.valid_until
    OR json_extract(props, '$._model.status') IS NOT NEW.status
    OR json_extract(props, '$._model.created_at') IS NOT NEW.created_at
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, confidence)
    OR user_confirmed IS NOT COALESCE(NEW.user_confirmed, user_confirmed)
    OR valid_from IS NOT NEW.valid_from
    OR valid_until IS NOT NEW.valid_until)
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'memory_items', '$._model.key', NEW.key, '$._model.kind', NEW.kind, '$._model.value', NEW.value, '$._model.confidence', NEW.confidence, '$._model.user_confirmed', NEW.user_confirmed, '$._model.evidence', NEW.evidence, '$._model.source_ref', NEW.source_ref, '$._model.valid_from', NEW.valid_from, '$._model.valid_until', NEW.valid_until, '$._model.status', NEW.status, '$._model.created_at', NEW.created_at, '$._model.updated_at', NEW.updated_at),
    confidence = COALESCE(NEW.confidence, confidence), user_confirmed = COALESCE(NEW.user_confirmed, user_confirmed), valid_from = NEW.valid_from, valid_until = NEW.valid_until, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'claim' AND node_key = 'claim:memory:' || OLD.id;
END;

-- behavior_changes
CREATE TRIGGER behavior_changes_insert INSTEAD OF INSERT ON behavior_changes
BEGIN
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'intention' AND node_key = 'behavior_change:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes')) AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'behavior_changes'
    OR json_extract(props, '$._model.id') IS NOT COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes'))
    OR json_extract(props, '$._model.created_at') IS NOT COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR json_extract(props, '$._model.source_ref') IS NOT NEW.source_ref
    OR json_extract(props, '$._model.behavior_key') IS NOT NEW.behavior_key
    OR json_extract(props, '$._model.cue') IS NOT NEW.cue
    OR json_extract(props, '$._model.current_behavior') IS NOT NEW.current_behavior
    OR json_extract(props, '$._model.desired_behavior') IS NOT NEW.desired_behavior
    OR json_extract(props, '$._model.why') IS NOT NEW.why
    OR json_extract(props, '$._model.procedure') IS NOT NEW.procedure
    OR json_extract(props, '$._model.status') IS NOT COALESCE(NEW.status, 'active')
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.next_review_at') IS NOT NEW.next_review_at
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('intention', 'behavior_change:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes')), COALESCE(substr(NEW.behavior_key, 1, 120), ''), json_object('_model', json_object('collection', 'behavior_changes', 'id', COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes')), 'created_at', COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), 'updated_at', NEW.updated_at, 'source_ref', NEW.source_ref, 'behavior_key', NEW.behavior_key, 'cue', NEW.cue, 'current_behavior', NEW.current_behavior, 'desired_behavior', NEW.desired_behavior, 'why', NEW.why, 'procedure', NEW.procedure, 'status', COALESCE(NEW.status, 'active'), 'confidence', NEW.confidence, 'evidence', COALESCE(NEW.evidence, '[]'), 'next_review_at', NEW.next_review_at), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('behavior_changes:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes'))), 0, NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'intention' AND node_key = 'behavior_change:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes')) AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT o.id, n.id, 'working_on', '{}', COALESCE(NEW.confidence, 0.7), json_array('behavior_changes:' || substr(n.node_key, 17)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'intention' AND n.node_key = 'behavior_change:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes'))
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'intention' AND node_key = 'behavior_change:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes')) AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER behavior_changes_update INSTEAD OF UPDATE ON behavior_changes
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.id IS NOT OLD.id;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'intention' AND node_key = 'behavior_change:' || OLD.id AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'behavior_changes'
    OR json_extract(props, '$._model.id') IS NOT OLD.id
    OR json_extract(props, '$._model.created_at') IS NOT NEW.created_at
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR json_extract(props, '$._model.source_ref') IS NOT NEW.source_ref
    OR json_extract(props, '$._model.behavior_key') IS NOT NEW.behavior_key
    OR json_extract(props, '$._model.cue') IS NOT NEW.cue
    OR json_extract(props, '$._model.current_behavior') IS NOT NEW.current_behavior
    OR json_extract(props, '$._model.desired_behavior') IS NOT NEW.desired_behavior
    OR json_extract(props, '$._model.why') IS NOT NEW.why
    OR json_extract(props, '$._model.procedure') IS NOT NEW.procedure
    OR json_extract(props, '$._model.status') IS NOT NEW.status
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.next_review_at') IS NOT NEW.next_review_at
    OR confidence IS NOT COALESCE(NEW.confidence, confidence))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'behavior_changes', '$._model.created_at', NEW.created_at, '$._model.updated_at', NEW.updated_at, '$._model.source_ref', NEW.source_ref, '$._model.behavior_key', NEW.behavior_key, '$._model.cue', NEW.cue, '$._model.current_behavior', NEW.current_behavior, '$._model.desired_behavior', NEW.desired_behavior, '$._model.why', NEW.why, '$._model.procedure', NEW.procedure, '$._model.status', NEW.status, '$._model.confidence', NEW.confidence, '$._model.evidence', NEW.evidence, '$._model.next_review_at', NEW.next_review_at),
    confidence = COALESCE(NEW.confidence, confidence), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'intention' AND node_key = 'behavior_change:' || OLD.id;
END;

-- obligations
CREATE TRIGGER obligations_insert INSTEAD OF INSERT ON obligations
BEGIN
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'obligation' AND node_key = 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')) AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'obligations'
    OR json_extract(props, '$._model.id') IS NOT COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations'))
    OR json_extract(props, '$._model.debtor') IS NOT NEW.debtor
    OR json_extract(props, '$._model.creditor') IS NOT NEW.creditor
    OR json_extract(props, '$._model.what') IS NOT NEW.what
    OR json_extract(props, '$._model.source') IS NOT NEW.source
    OR json_extract(props, '$._model.state') IS NOT NEW.state
    OR json_extract(props, '$._model.opened_by') IS NOT NEW.opened_by
    OR json_extract(props, '$._model.closed_by') IS NOT NEW.closed_by
    OR json_extract(props, '$._model.tau') IS NOT NEW.tau
    OR json_extract(props, '$._model.tau_basis') IS NOT NEW.tau_basis
    OR json_extract(props, '$._model.kappa') IS NOT NEW.kappa
    OR json_extract(props, '$._model.phi') IS NOT NEW.phi
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.user_confirmed') IS NOT COALESCE(NEW.user_confirmed, 0)
    OR json_extract(props, '$._model.temporal_role') IS NOT NEW.temporal_role
    OR json_extract(props, '$._model.created_at') IS NOT COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, 0.7)
    OR user_confirmed IS NOT COALESCE(COALESCE(NEW.user_confirmed, 0), 0))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('obligation', 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')), '', json_object('_model', json_object('collection', 'obligations', 'id', COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')), 'debtor', NEW.debtor, 'creditor', NEW.creditor, 'what', NEW.what, 'source', NEW.source, 'state', NEW.state, 'opened_by', NEW.opened_by, 'closed_by', NEW.closed_by, 'tau', NEW.tau, 'tau_basis', NEW.tau_basis, 'kappa', NEW.kappa, 'phi', NEW.phi, 'confidence', NEW.confidence, 'evidence', COALESCE(NEW.evidence, '[]'), 'user_confirmed', COALESCE(NEW.user_confirmed, 0), 'temporal_role', NEW.temporal_role, 'created_at', COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), 'updated_at', NEW.updated_at), '_fresh', 1),
    COALESCE(NEW.confidence, 0.7), json_array('obligations:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations'))), COALESCE(COALESCE(NEW.user_confirmed, 0), 0), NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    confidence = excluded.confidence, user_confirmed = excluded.user_confirmed,
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'obligation' AND node_key = 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')) AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT o.id, n.id, 'owes', '{}', COALESCE(NEW.confidence, 0.7), json_array('obligations:' || substr(n.node_key, 12)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'obligation' AND n.node_key = 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')) AND NEW.debtor = 'owner'
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT n.id, o.id, 'owed_to', '{}', COALESCE(NEW.confidence, 0.7), json_array('obligations:' || substr(n.node_key, 12)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'obligation' AND n.node_key = 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')) AND NEW.creditor = 'owner' AND NEW.debtor IS NOT 'owner'
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'obligation' AND node_key = 'obligation:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations')) AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER obligations_update INSTEAD OF UPDATE ON obligations
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.id IS NOT OLD.id;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'obligation' AND node_key = 'obligation:' || OLD.id AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'obligations'
    OR json_extract(props, '$._model.id') IS NOT OLD.id
    OR json_extract(props, '$._model.debtor') IS NOT NEW.debtor
    OR json_extract(props, '$._model.creditor') IS NOT NEW.creditor
    OR json_extract(props, '$._model.what') IS NOT NEW.what
    OR json_extract(props, '$._model.source') IS NOT NEW.source
    OR json_extract(props, '$._model.state') IS NOT NEW.state
    OR json_extract(props, '$._model.opened_by') IS NOT NEW.opened_by
    OR json_extract(props, '$._model.closed_by') IS NOT NEW.closed_by
    OR json_extract(props, '$._model.tau') IS NOT NEW.tau
    OR json_extract(props, '$._model.tau_basis') IS NOT NEW.tau_basis
    OR json_extract(props, '$._model.kappa') IS NOT NEW.kappa
    OR json_extract(props, '$._model.phi') IS NOT NEW.phi
    OR json_extract(props, '$._model.confidence') IS NOT NEW.confidence
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.user_confirmed') IS NOT NEW.user_confirmed
    OR json_extract(props, '$._model.temporal_role') IS NOT NEW.temporal_role
    OR json_extract(props, '$._model.created_at') IS NOT NEW.created_at
    OR json_extract(props, '$._model.updated_at') IS NOT NEW.updated_at
    OR confidence IS NOT COALESCE(NEW.confidence, confidence)
    OR user_confirmed IS NOT COALESCE(NEW.user_confirmed, user_confirmed))
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'obligations', '$._model.debtor', NEW.debtor, '$._model.creditor', NEW.creditor, '$._model.what', NEW.what, '$._model.source', NEW.source, '$._model.state', NEW.state, '$._model.opened_by', NEW.opened_by, '$._model.closed_by', NEW.closed_by, '$._model.tau', NEW.tau, '$._model.tau_basis', NEW.tau_basis, '$._model.kappa', NEW.kappa, '$._model.phi', NEW.phi, '$._model.confidence', NEW.confidence, '$._model.evidence', NEW.evidence, '$._model.user_confirmed', NEW.user_confirmed, '$._model.temporal_role', NEW.temporal_role, '$._model.created_at', NEW.created_at, '$._model.updated_at', NEW.updated_at),
    confidence = COALESCE(NEW.confidence, confidence), user_confirmed = COALESCE(NEW.user_confirmed, user_confirmed), updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'obligation' AND node_key = 'obligation:' || OLD.id;
END;

-- hypotheses
CREATE TRIGGER hypotheses_insert INSTEAD OF INSERT ON hypotheses
BEGIN
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  VALUES ('person', 'owner', 'owner', '{}', 1.0, '[]', 1, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO NOTHING;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:hypothesis:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses')) AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'hypotheses'
    OR json_extract(props, '$._model.id') IS NOT COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses'))
    OR json_extract(props, '$._model.x') IS NOT NEW.x
    OR json_extract(props, '$._model.y') IS NOT NEW.y
    OR json_extract(props, '$._model.lag') IS NOT NEW.lag
    OR json_extract(props, '$._model.rho') IS NOT NEW.rho
    OR json_extract(props, '$._model.n') IS NOT NEW.n
    OR json_extract(props, '$._model.p_adj') IS NOT NEW.p_adj
    OR json_extract(props, '$._model.statement') IS NOT NEW.statement
    OR json_extract(props, '$._model.status') IS NOT COALESCE(NEW.status, 'proposed')
    OR json_extract(props, '$._model.evidence') IS NOT COALESCE(NEW.evidence, '[]')
    OR json_extract(props, '$._model.created_at') IS NOT COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
    OR json_extract(props, '$._model.decided_at') IS NOT NEW.decided_at)
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  VALUES ('claim', 'claim:hypothesis:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses')), '', json_object('_model', json_object('collection', 'hypotheses', 'id', COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses')), 'x', NEW.x, 'y', NEW.y, 'lag', NEW.lag, 'rho', NEW.rho, 'n', NEW.n, 'p_adj', NEW.p_adj, 'statement', NEW.statement, 'status', COALESCE(NEW.status, 'proposed'), 'evidence', COALESCE(NEW.evidence, '[]'), 'created_at', COALESCE(NEW.created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), 'decided_at', NEW.decided_at), '_fresh', 1),
    0.7, json_array('hypotheses:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses'))), 0, NULL, NULL,
    'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  ON CONFLICT(type, node_key) DO UPDATE SET
    label = CASE WHEN graph_nodes.label = '' THEN excluded.label ELSE graph_nodes.label END,
    props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))),
    
    updated_at = excluded.updated_at;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_new' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:hypothesis:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses')) AND json_extract(props, '$._fresh') IS NOT NULL
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, updated_at)
  SELECT n.id, o.id, 'about', '{}', 0.7, json_array('hypotheses:' || substr(n.node_key, 18)), 0, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), strftime('%Y-%m-%dT%H:%M:%SZ','now')
  FROM graph_nodes o, graph_nodes n
  WHERE o.type = 'person' AND o.node_key = 'owner' AND n.type = 'claim' AND n.node_key = 'claim:hypothesis:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses'))
  ON CONFLICT(src_id, dst_id, type) DO NOTHING;
  UPDATE graph_nodes SET props = json_remove(props, '$._fresh')
  WHERE type = 'claim' AND node_key = 'claim:hypothesis:' || COALESCE(CAST(NEW.id AS INTEGER), (SELECT MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)) FROM graph_nodes WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses')) AND json_extract(props, '$._fresh') IS NOT NULL;
END;

CREATE TRIGGER hypotheses_update INSTEAD OF UPDATE ON hypotheses
BEGIN
  SELECT RAISE(ABORT, 'knowledge record key cannot change') WHERE NEW.id IS NOT OLD.id;
  INSERT INTO graph_changes(node_id, at, reason)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%SZ','now'), 'node_changed' FROM graph_nodes
  WHERE type = 'claim' AND node_key = 'claim:hypothesis:' || OLD.id AND (
    json_type(props, '$._model') IS NOT 'object'
    OR json_extract(props, '$._model.collection') IS NOT 'hypotheses'
    OR json_extract(props, '$._model.id') IS NOT OLD.id
    OR json_extract(props, '$._model.x') IS NOT NEW.x
    OR json_extract(props, '$._model.y') IS NOT NEW.y
    OR json_extract(props, '$._model.lag') IS NOT NEW.lag
    OR json_extract(props, '$._model.rho') IS NOT NEW.rho
    OR json_extract(props, '$._model.n') IS NOT NEW.n
    OR json_extract(props, '$._model.p_adj') IS NOT NEW.p_adj
    OR json_extract(props, '$._model.statement') IS NOT NEW.statement
    OR json_extract(props, '$._model.status') IS NOT NEW.status
    OR json_extract(props, '$._model.evidence') IS NOT NEW.evidence
    OR json_extract(props, '$._model.created_at') IS NOT NEW.created_at
    OR json_extract(props, '$._model.decided_at') IS NOT NEW.decided_at)
  ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL,
    reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason ELSE graph_changes.reason END;
  UPDATE graph_nodes SET props = json_set(props, '$._model.collection', 'hypotheses', '$._model.x', NEW.x, '$._model.y', NEW.y, '$._model.lag', NEW.lag, '$._model.rho', NEW.rho, '$._model.n', NEW.n, '$._model.p_adj', NEW.p_adj, '$._model.statement', NEW.statement, '$._model.status', NEW.status, '$._model.evidence', NEW.evidence, '$._model.created_at', NEW.created_at, '$._model.decided_at', NEW.decided_at),
    updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')
  WHERE type = 'claim' AND node_key = 'claim:hypothesis:' || OLD.id;
END;

PRAGMA user_version=131;
