-- A node is found by its key alone (an entity's node of whatever type, the
-- lowest id first); the unique (type, node_key) pair cannot answer that
-- without walking every node.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_node_key ON graph_nodes(node_key);

PRAGMA user_version=1540;
