-- The chat's mention scan reads active, non-claim labels longest first and
-- stops after a bound; this index hands them over in that order instead of
-- a sort of every node.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_label_length
  ON graph_nodes(length(label) DESC, id) WHERE status = 'active' AND type <> 'claim';

PRAGMA user_version=490;
