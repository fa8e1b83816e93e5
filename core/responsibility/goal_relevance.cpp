/*
 * Finds the goals a graph node bears on with one recursive SQL walk, run for many roots at once.
 * affected_goal_ids cleans and batches the roots and gathers goal ids per root; affected_goals
 * asks it for a single node and then loads the goal rows. The walk follows edges both ways but
 * does not step out of a goal, so a root that is itself a goal node can reach only its own goal.
 */
#include "responsibility/goal_relevance.hpp"

#include <algorithm>

#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"

namespace kavio::goal_relevance {

using nlohmann::ordered_json;

namespace {

// Roots arrive as a JSON list; each walk row carries its root, so that a
// batch reaches exactly what each root reaches alone.
const char* const WALK =
    "WITH RECURSIVE roots(root) AS (SELECT value FROM json_each(?1)),"
    " walk(root, node_id, depth) AS ("
    "  SELECT r.root, n.id, 0 FROM roots r JOIN graph_nodes n ON n.id = r.root"
    "   WHERE n.status = 'active' AND n.type <> 'person'"
    "  UNION"
    "  SELECT w.root, m.id, w.depth + 1 FROM walk w"
    "   JOIN graph_nodes wn ON wn.id = w.node_id AND wn.type NOT IN ('person', 'goal')"
    "   JOIN graph_edges e ON e.status = 'active' AND (e.src_id = w.node_id OR e.dst_id = w.node_id)"
    "   JOIN graph_nodes m ON m.id = CASE WHEN e.src_id = w.node_id THEN e.dst_id ELSE e.src_id END"
    "    AND m.status = 'active' AND m.type <> 'person'"
    "   WHERE w.depth < 2)"
    " SELECT DISTINCT w.root AS root, json_extract(n.props, '$._model.id') AS goal_id FROM walk w"
    " JOIN graph_nodes n ON n.id = w.node_id AND n.type = 'goal'"
    "  AND json_extract(n.props, '$._model.collection') = 'goals'"
    "  AND n.node_key = 'goal:' || json_extract(n.props, '$._model.id')"
    "  AND json_extract(n.props, '$._model.status') = 'active'"
    "  AND json_extract(n.props, '$._model.user_confirmed') = 1"
    " ORDER BY root, goal_id";

}  // namespace

std::map<std::int64_t, std::set<std::int64_t>> affected_goal_ids(
    store::Db& con, const std::vector<std::optional<std::int64_t>>& node_ids) {
  std::vector<std::int64_t> roots;
  for (const auto& id : node_ids)
    if (id) roots.push_back(*id);
  // Sorting first is needed because unique drops only neighbouring duplicates: 5, 3, 5 becomes 3,
  // 5.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::map<std::int64_t, std::set<std::int64_t>> out;
  // Indexing creates an empty set, so a root that reaches no goal, or is inactive or a person,
  // still has an entry.
  for (const std::int64_t r : roots) out[r];
  // With CHUNK at 400, 900 roots take three queries of 400, 400 and 100.
  for (std::size_t i = 0; i < roots.size(); i += CHUNK) {
    ordered_json chunk = ordered_json::array();
    for (std::size_t j = i; j < std::min(roots.size(), i + CHUNK); ++j) chunk.push_back(roots[j]);
    for (const auto& row : con.query(WALK, {util::compact_json(chunk)})) {
      if (row.is_null("goal_id")) continue;
      out[row.get_int("root")].insert(row.get_int("goal_id"));
    }
  }
  return out;
}

std::vector<ordered_json> affected_goals(store::Db& con, std::int64_t node_id) {
  std::vector<ordered_json> out;
  const auto ids = affected_goal_ids(con, {node_id});
  const auto it = ids.find(node_id);
  if (it == ids.end()) return out;
  // The set yields ids in ascending order, which fixes the order of the result.
  for (const std::int64_t goal : it->second) {
    const auto row = con.query_one("SELECT id, title, domain, priority, purpose, desired_outcome, next_action"
                                   " FROM goals WHERE id = ? LIMIT 1",
                                   {goal});
    // A goal node can outlive its row in goals; such a goal is left out.
    if (!row) continue;
    out.push_back(store::row_json(*row));
  }
  return out;
}

}  // namespace kavio::goal_relevance
