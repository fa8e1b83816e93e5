-- A knowledge record is read by its id through its view (memory_items WHERE
-- id = ?, once per cited memory): the view compares the id uncast, so the
-- collection index, which holds the cast id, leaves a walk over the whole
-- collection per read.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_knowledge_id ON graph_nodes(
  type, json_extract(props, '$._model.collection'), json_extract(props, '$._model.id'))
  WHERE json_extract(props, '$._model.collection') IS NOT NULL;

PRAGMA user_version=1545;
