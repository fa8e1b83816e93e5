-- People named in a text are looked up by their lowered label (printable
-- ASCII names fold exactly so); the few names with other characters have
-- their own short list. Neither read walks every person.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_person_lower
  ON graph_nodes(lower(label)) WHERE type = 'person' AND status = 'active';
CREATE INDEX IF NOT EXISTS idx_graph_nodes_person_wide
  ON graph_nodes(id) WHERE type = 'person' AND status = 'active' AND label GLOB '*[^ -~]*';

PRAGMA user_version=1500;
