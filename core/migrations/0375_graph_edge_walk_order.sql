-- The bounded walk reads one node's edges of one type, best first: both ends
-- get an index in that order, so a hub's edges are read without a sort. The
-- far-end index replaces the narrower (dst_id, type) one.
CREATE INDEX idx_graph_edges_src_walk ON graph_edges(src_id, type, user_confirmed DESC, confidence DESC);
DROP INDEX IF EXISTS idx_graph_edges_dst;
CREATE INDEX idx_graph_edges_dst_walk ON graph_edges(dst_id, type, user_confirmed DESC, confidence DESC);
PRAGMA user_version=375;
