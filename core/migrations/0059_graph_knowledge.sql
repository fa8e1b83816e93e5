-- The knowledge graph, and the seven knowledge tables turned into views over
-- its nodes. Every record becomes one node whose props._model holds the
-- record; the view reads the columns back from there. The rollback copy of
-- the whole database is taken before this script runs.

CREATE TABLE IF NOT EXISTS graph_nodes (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  node_key TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  props TEXT NOT NULL DEFAULT '{}',
  confidence REAL NOT NULL DEFAULT 0.7,
  evidence TEXT NOT NULL DEFAULT '[]',
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  valid_from TEXT,
  valid_until TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(type, node_key)
);
CREATE INDEX IF NOT EXISTS idx_graph_nodes_type_status ON graph_nodes(type, status);

CREATE TABLE IF NOT EXISTS graph_edges (
  id INTEGER PRIMARY KEY,
  src_id INTEGER NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
  dst_id INTEGER NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  props TEXT NOT NULL DEFAULT '{}',
  confidence REAL NOT NULL DEFAULT 0.7,
  evidence TEXT NOT NULL DEFAULT '[]',
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  valid_from TEXT,
  valid_until TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(src_id, dst_id, type)
);
CREATE INDEX IF NOT EXISTS idx_graph_edges_dst ON graph_edges(dst_id, type);

CREATE TABLE IF NOT EXISTS graph_edge_types (
  type TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  inverse_type TEXT,
  symmetric INTEGER NOT NULL DEFAULT 0,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'core'
);

CREATE TABLE IF NOT EXISTS graph_changes (
  node_id INTEGER NOT NULL UNIQUE REFERENCES graph_nodes(id) ON DELETE CASCADE,
  at TEXT NOT NULL,
  reason TEXT NOT NULL,
  considered_at TEXT,
  outcome TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  retry_count INTEGER NOT NULL DEFAULT 0,
  retry_after TEXT,
  retry_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_graph_changes_pending ON graph_changes(considered_at, at);

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'claim', 'profile:' || key, json_object('_model', json_object('collection', 'person_profile', 'key', key, 'value', value, 'confidence', confidence, 'user_confirmed', user_confirmed, 'evidence', evidence, 'updated_at', updated_at)),
         COALESCE(confidence, 0.7), COALESCE(user_confirmed, 0), NULL, NULL, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), COALESCE(updated_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  FROM person_profile WHERE key IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE person_profile;
CREATE VIEW person_profile AS SELECT
  json_extract(props, '$._model.key') AS key,
  json_extract(props, '$._model.value') AS value,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.user_confirmed') AS user_confirmed,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.updated_at') AS updated_at
FROM graph_nodes
WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'person_profile';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'goal', 'goal:' || id, json_object('_model', json_object('collection', 'goals', 'id', id, 'title', title, 'domain', domain, 'priority', priority, 'status', status, 'created_at', created_at, 'purpose', purpose, 'desired_outcome', desired_outcome, 'next_action', next_action, 'obstacle', obstacle, 'confidence', confidence, 'evidence', evidence, 'user_confirmed', user_confirmed, 'success_metrics', success_metrics, 'theme_links', theme_links)),
         COALESCE(confidence, 0.7), COALESCE(user_confirmed, 0), NULL, NULL, 'active', COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  FROM goals WHERE id IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE goals;
CREATE VIEW goals AS SELECT
  json_extract(props, '$._model.id') AS id,
  json_extract(props, '$._model.title') AS title,
  json_extract(props, '$._model.domain') AS domain,
  json_extract(props, '$._model.priority') AS priority,
  json_extract(props, '$._model.status') AS status,
  json_extract(props, '$._model.created_at') AS created_at,
  json_extract(props, '$._model.purpose') AS purpose,
  json_extract(props, '$._model.desired_outcome') AS desired_outcome,
  json_extract(props, '$._model.next_action') AS next_action,
  json_extract(props, '$._model.obstacle') AS obstacle,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.user_confirmed') AS user_confirmed,
  json_extract(props, '$._model.success_metrics') AS success_metrics,
  json_extract(props, '$._model.theme_links') AS theme_links
FROM graph_nodes
WHERE type = 'goal' AND json_extract(props, '$._model.collection') = 'goals';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'state', 'state:' || state_key, json_object('_model', json_object('collection', 'state_estimates', 'state_key', state_key, 'value', value, 'confidence', confidence, 'evidence_refs', evidence_refs, 'user_confirmed', user_confirmed, 'updated_at', updated_at)),
         COALESCE(confidence, 0.7), COALESCE(user_confirmed, 0), NULL, NULL, 'active', strftime('%Y-%m-%dT%H:%M:%SZ','now'), COALESCE(updated_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  FROM state_estimates WHERE state_key IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE state_estimates;
CREATE VIEW state_estimates AS SELECT
  json_extract(props, '$._model.state_key') AS state_key,
  json_extract(props, '$._model.value') AS value,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.evidence_refs') AS evidence_refs,
  json_extract(props, '$._model.user_confirmed') AS user_confirmed,
  json_extract(props, '$._model.updated_at') AS updated_at
FROM graph_nodes
WHERE type = 'state' AND json_extract(props, '$._model.collection') = 'state_estimates';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'claim', 'claim:memory:' || id, json_object('_model', json_object('collection', 'memory_items', 'id', id, 'key', key, 'kind', kind, 'value', value, 'confidence', confidence, 'user_confirmed', user_confirmed, 'evidence', evidence, 'source_ref', source_ref, 'valid_from', valid_from, 'valid_until', valid_until, 'status', status, 'created_at', created_at, 'updated_at', updated_at)),
         COALESCE(confidence, 0.7), COALESCE(user_confirmed, 0), valid_from, valid_until, 'active', COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), COALESCE(updated_at, COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')))
  FROM memory_items WHERE id IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE memory_items;
CREATE VIEW memory_items AS SELECT
  json_extract(props, '$._model.id') AS id,
  json_extract(props, '$._model.key') AS key,
  json_extract(props, '$._model.kind') AS kind,
  json_extract(props, '$._model.value') AS value,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.user_confirmed') AS user_confirmed,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.source_ref') AS source_ref,
  json_extract(props, '$._model.valid_from') AS valid_from,
  json_extract(props, '$._model.valid_until') AS valid_until,
  json_extract(props, '$._model.status') AS status,
  json_extract(props, '$._model.created_at') AS created_at,
  json_extract(props, '$._model.updated_at') AS updated_at
FROM graph_nodes
WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'intention', 'behavior_change:' || id, json_object('_model', json_object('collection', 'behavior_changes', 'id', id, 'created_at', created_at, 'updated_at', updated_at, 'source_ref', source_ref, 'behavior_key', behavior_key, 'cue', cue, 'current_behavior', current_behavior, 'desired_behavior', desired_behavior, 'why', why, 'procedure', procedure, 'status', status, 'confidence', confidence, 'evidence', evidence, 'next_review_at', next_review_at)),
         COALESCE(confidence, 0.7), 0, NULL, NULL, 'active', COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), COALESCE(updated_at, COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')))
  FROM behavior_changes WHERE id IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE behavior_changes;
CREATE VIEW behavior_changes AS SELECT
  json_extract(props, '$._model.id') AS id,
  json_extract(props, '$._model.created_at') AS created_at,
  json_extract(props, '$._model.updated_at') AS updated_at,
  json_extract(props, '$._model.source_ref') AS source_ref,
  json_extract(props, '$._model.behavior_key') AS behavior_key,
  json_extract(props, '$._model.cue') AS cue,
  json_extract(props, '$._model.current_behavior') AS current_behavior,
  json_extract(props, '$._model.desired_behavior') AS desired_behavior,
  json_extract(props, '$._model.why') AS why,
  json_extract(props, '$._model.procedure') AS procedure,
  json_extract(props, '$._model.status') AS status,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.next_review_at') AS next_review_at
FROM graph_nodes
WHERE type = 'intention' AND json_extract(props, '$._model.collection') = 'behavior_changes';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'obligation', 'obligation:' || id, json_object('_model', json_object('collection', 'obligations', 'id', id, 'debtor', debtor, 'creditor', creditor, 'what', what, 'source', source, 'state', state, 'opened_by', opened_by, 'closed_by', closed_by, 'tau', tau, 'tau_basis', tau_basis, 'kappa', kappa, 'phi', phi, 'confidence', confidence, 'evidence', evidence, 'user_confirmed', user_confirmed, 'temporal_role', temporal_role, 'created_at', created_at, 'updated_at', updated_at)),
         COALESCE(confidence, 0.7), COALESCE(user_confirmed, 0), NULL, NULL, 'active', COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), COALESCE(updated_at, COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')))
  FROM obligations WHERE id IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE obligations;
CREATE VIEW obligations AS SELECT
  json_extract(props, '$._model.id') AS id,
  json_extract(props, '$._model.debtor') AS debtor,
  json_extract(props, '$._model.creditor') AS creditor,
  json_extract(props, '$._model.what') AS what,
  json_extract(props, '$._model.source') AS source,
  json_extract(props, '$._model.state') AS state,
  json_extract(props, '$._model.opened_by') AS opened_by,
  json_extract(props, '$._model.closed_by') AS closed_by,
  json_extract(props, '$._model.tau') AS tau,
  json_extract(props, '$._model.tau_basis') AS tau_basis,
  json_extract(props, '$._model.kappa') AS kappa,
  json_extract(props, '$._model.phi') AS phi,
  json_extract(props, '$._model.confidence') AS confidence,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.user_confirmed') AS user_confirmed,
  json_extract(props, '$._model.temporal_role') AS temporal_role,
  json_extract(props, '$._model.created_at') AS created_at,
  json_extract(props, '$._model.updated_at') AS updated_at
FROM graph_nodes
WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations';

INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, valid_from, valid_until, status, created_at, updated_at)
  SELECT 'claim', 'claim:hypothesis:' || id, json_object('_model', json_object('collection', 'hypotheses', 'id', id, 'x', x, 'y', y, 'lag', lag, 'rho', rho, 'n', n, 'p_adj', p_adj, 'statement', statement, 'status', status, 'evidence', evidence, 'created_at', created_at, 'decided_at', decided_at)),
         0.7, 0, NULL, NULL, 'active', COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now')), COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ','now'))
  FROM hypotheses WHERE id IS NOT NULL
  ON CONFLICT(type, node_key) DO UPDATE SET props = json_set(graph_nodes.props, '$._model', json(json_extract(excluded.props, '$._model'))), updated_at = excluded.updated_at;
DROP TABLE hypotheses;
CREATE VIEW hypotheses AS SELECT
  json_extract(props, '$._model.id') AS id,
  json_extract(props, '$._model.x') AS x,
  json_extract(props, '$._model.y') AS y,
  json_extract(props, '$._model.lag') AS lag,
  json_extract(props, '$._model.rho') AS rho,
  json_extract(props, '$._model.n') AS n,
  json_extract(props, '$._model.p_adj') AS p_adj,
  json_extract(props, '$._model.statement') AS statement,
  json_extract(props, '$._model.status') AS status,
  json_extract(props, '$._model.evidence') AS evidence,
  json_extract(props, '$._model.created_at') AS created_at,
  json_extract(props, '$._model.decided_at') AS decided_at
FROM graph_nodes
WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'hypotheses';

PRAGMA user_version=59;
