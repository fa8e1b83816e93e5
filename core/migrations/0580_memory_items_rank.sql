-- The memory ledger's reads over memory_items. Active rows in the order the
-- context lines take them (trust rank, then confirmed, newest, id), so that
-- a reader wanting a dozen rows stops after a dozen instead of sorting every
-- memory; the expression is the ledger's trust rank and must stay identical
-- to the one the ledger orders by. Owner-taught preferences newest first and
-- rows of one status (forgotten topics) by the second index.
-- Partial, so that other nodes write no page of them.
CREATE INDEX IF NOT EXISTS idx_graph_nodes_memory_rank ON graph_nodes(
  type, json_extract(props, '$._model.collection'), json_extract(props, '$._model.status'),
  (CASE
     WHEN substr(json_extract(props, '$._model.source_ref'), 1, 10) = 'assistant:'
       OR json_extract(props, '$._model.kind') IN ('estimate', 'recommendation') THEN 0
     WHEN json_extract(props, '$._model.user_confirmed') = 1 THEN 4
     WHEN json_extract(props, '$._model.kind') IN ('inferred', 'observed_pattern', 'observed_duration') THEN 3
     WHEN substr(json_extract(props, '$._model.source_ref'), 1, 8) = 'message:'
       OR substr(json_extract(props, '$._model.source_ref'), 1, 9) = 'messages:' THEN 2
     ELSE 1
   END),
  json_extract(props, '$._model.user_confirmed'),
  json_extract(props, '$._model.updated_at'),
  json_extract(props, '$._model.id'))
  WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items';

CREATE INDEX IF NOT EXISTS idx_graph_nodes_memory_kind ON graph_nodes(
  type, json_extract(props, '$._model.collection'), json_extract(props, '$._model.status'),
  json_extract(props, '$._model.kind'),
  json_extract(props, '$._model.user_confirmed'),
  json_extract(props, '$._model.updated_at'),
  json_extract(props, '$._model.id'))
  WHERE type = 'claim' AND json_extract(props, '$._model.collection') = 'memory_items';

PRAGMA user_version=580;
