-- The change feed's versions and the graph's revision stamp.
--
-- graph_changes.revision: every insert and every write of `at` (a re-queue)
-- takes the next value of one feed-wide sequence, so a version triple
-- (node_id, at, revision) is never reused, not even after a writer deleted a
-- feed row and the node was queued again within the same second. The same
-- write clears the retry back-off of the version it replaces.

-- One row holds the graph's revision stamp "<identity>:<revision>" (the
-- identity is random per database; the revision moves with every row written
-- to nodes or edges) and the feed's version sequence, so a graph write
-- dirties one extra page, not two.
CREATE TABLE graph_revision (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  identity TEXT NOT NULL,
  revision INTEGER NOT NULL,
  feed_seq INTEGER NOT NULL
);
INSERT INTO graph_revision(id, identity, revision, feed_seq)
  SELECT 1, lower(hex(randomblob(16))), 0, COALESCE(MAX(revision), 0) FROM graph_changes;

CREATE TRIGGER graph_changes_revision_on_insert AFTER INSERT ON graph_changes
BEGIN
  UPDATE graph_revision SET feed_seq = MAX(feed_seq, NEW.revision) + 1 WHERE id = 1;
  UPDATE graph_changes
     SET revision = (SELECT feed_seq FROM graph_revision WHERE id = 1),
         retry_count = 0, retry_after = NULL, retry_reason = NULL
   WHERE node_id = NEW.node_id;
END;

CREATE TRIGGER graph_changes_revision_on_requeue AFTER UPDATE OF at ON graph_changes
BEGIN
  UPDATE graph_revision SET feed_seq = MAX(feed_seq, NEW.revision) + 1 WHERE id = 1;
  UPDATE graph_changes
     SET revision = (SELECT feed_seq FROM graph_revision WHERE id = 1),
         retry_count = 0, retry_after = NULL, retry_reason = NULL
   WHERE node_id = NEW.node_id;
END;

-- The consumer's scan (unconsidered rows, due retries); it replaces the
-- narrower index of 0059, one index page less per feed write.
DROP INDEX IF EXISTS idx_graph_changes_pending;
CREATE INDEX idx_graph_changes_waiting ON graph_changes(considered_at, retry_after, at);

CREATE TRIGGER graph_revision_node_insert AFTER INSERT ON graph_nodes
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;
CREATE TRIGGER graph_revision_node_update AFTER UPDATE ON graph_nodes
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;
CREATE TRIGGER graph_revision_node_delete AFTER DELETE ON graph_nodes
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;
CREATE TRIGGER graph_revision_edge_insert AFTER INSERT ON graph_edges
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;
CREATE TRIGGER graph_revision_edge_update AFTER UPDATE ON graph_edges
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;
CREATE TRIGGER graph_revision_edge_delete AFTER DELETE ON graph_edges
BEGIN UPDATE graph_revision SET revision = revision + 1 WHERE id = 1; END;

-- Scans by type and status (stats, find_edges); the unique key serves the
-- source end, idx_graph_edges_dst the other.
CREATE INDEX idx_graph_edges_type_status ON graph_edges(type, status);

-- Knowledge records: the views filter on the collection, and the next id of
-- an id-keyed collection is the highest _model.id.
-- Partial, so that other nodes write no page of it.
CREATE INDEX idx_graph_nodes_knowledge ON graph_nodes(
  type, json_extract(props, '$._model.collection'), CAST(json_extract(props, '$._model.id') AS INTEGER))
  WHERE json_extract(props, '$._model.collection') IS NOT NULL;

-- The relationship library holds the core types from the start.
INSERT INTO graph_edge_types(type, label, inverse_type, symmetric, description, source) VALUES
  ('observed_in', 'observed in', NULL, 0, 'a source reading was observed in this actual conversation', 'core'),
  ('concerns', 'concerns', NULL, 0, 'an operational transaction concerns this obligation', 'core'),
  ('frequents', 'frequents', 'frequented_by', 0, 'x regularly visits place y', 'core'),
  ('frequented_by', 'frequented by', 'frequents', 0, 'place y is regularly visited by x', 'core'),
  ('owes', 'owes', NULL, 0, 'debtor x carries obligation y', 'core'),
  ('owed_to', 'owed to', NULL, 0, 'obligation x is owed to person y', 'core'),
  ('contradicts', 'contradicts', 'contradicts', 0, 'claims x and y share a key and their validity windows overlap', 'core'),
  ('pursues', 'pursues', NULL, 0, 'owner x pursues goal y', 'core'),
  ('serves', 'serves', NULL, 0, 'x serves goal y', 'core'),
  ('in_state', 'in state', NULL, 0, 'owner x is in state y', 'core'),
  ('working_on', 'working on', NULL, 0, 'owner x is working on intention y', 'core'),
  ('told_to', 'told to', NULL, 0, 'recommendation x was told to person y', 'core'),
  ('interested_in', 'interested in', NULL, 0, 'owner x has a current evidenced interest in topic or place y', 'core'),
  ('assigned', 'assigned', NULL, 0, 'owner x is assigned task y in a connected task tracker', 'core'),
  ('keeps', 'keeps', NULL, 0, 'owner x keeps note y in a connected notes app', 'core')
ON CONFLICT(type) DO NOTHING;

PRAGMA user_version=130;
