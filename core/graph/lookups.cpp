/*
 * Answers a query for logged graph reads: graph_lookups turns the request parameters into a
 * filtered SQL read and builds one JSON row per record, newest first. When asked for the graph as
 * well, it hands those same rows to lookups_view, which merges their anchors and path steps into
 * distinct nodes and edges and arranges the nodes in layers outward from the anchors. Node details
 * come from node_brief, which reads the store at the time of the call, so the view shows nodes as
 * they are now and not as they were when the read was logged.
 */
#include "graph/lookups.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "graph/nodes.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"

namespace kavio::graph {

using nlohmann::ordered_json;

namespace {

// Absent or unparsable text becomes an empty array, because parsing runs with exceptions off and
// one bad row must not fail the whole list. Valid JSON that is not an array passes through as it
// is.
ordered_json lookups_decode(const std::optional<std::string>& text) {
  if (!text) return ordered_json::array();
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json::array() : v;
}

// The whole string must be a number, else the default applies: "12x" gives 200, "0" gives 1 and
// "99999" gives 5000. Clamping happens in long long, before the cast, so a huge value cannot wrap.
int lookups_limit(const std::string& raw) {
  const char* b = raw.c_str();
  char* end = nullptr;
  const long long n = std::strtoll(b, &end, 10);
  if (raw.empty() || end == b || *end != '\0') return LOOKUPS_DEFAULT_LIMIT;
  return static_cast<int>(std::clamp<long long>(n, 1, 5000));
}

ordered_json lookups_opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Layers, nodes and edges of the view over the rows taken oldest first.
ordered_json lookups_view(store::Db& con, const ordered_json& rows_newest_first) {
  // Vectors keep first-seen order, which later decides the focus and the order of edges. Both
  // arrays must be present in each row, as the const lookup does not create them.
  std::vector<std::int64_t> anchors;
  std::map<std::int64_t, ordered_json> steps;   // by edge id, later replaces earlier
  std::vector<std::int64_t> step_order;
  for (auto it = rows_newest_first.rbegin(); it != rows_newest_first.rend(); ++it) {
    for (const auto& a : (*it)["anchor_ids"])
      if (a.is_number_integer() && std::find(anchors.begin(), anchors.end(), a.get<std::int64_t>()) == anchors.end())
        anchors.push_back(a.get<std::int64_t>());
    for (const auto& s : (*it)["path"]) {
      if (!s.is_object() || !s.contains("edge_id") || !s["edge_id"].is_number_integer()) continue;
      const auto id = s["edge_id"].get<std::int64_t>();
      // A repeated edge keeps its first position but takes the content of its newest step.
      if (!steps.count(id)) step_order.push_back(id);
      steps[id] = s;
    }
  }
  // Anchors go in first so that the cut at the node limit drops other step ends before them. With
  // 2 anchors and 600 further ends, the 498 lowest end ids stay.
  std::vector<std::int64_t> ids = anchors;
  std::set<std::int64_t> ends;
  for (const auto& [id, s] : steps) {
    if (s.contains("src_id") && s["src_id"].is_number_integer()) ends.insert(s["src_id"].get<std::int64_t>());
    if (s.contains("dst_id") && s["dst_id"].is_number_integer()) ends.insert(s["dst_id"].get<std::int64_t>());
  }
  for (const auto id : ends)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  const bool truncated = ids.size() > LOOKUP_VIEW_MAX_NODES;
  if (truncated) ids.resize(LOOKUP_VIEW_MAX_NODES);

  std::map<std::int64_t, ordered_json> briefs;
  for (const auto id : ids) {
    auto b = node_brief(con, id);
    // Nodes that no longer exist get no brief, and from here on briefs decides what can be drawn.
    if (!b.is_null()) briefs.emplace(id, std::move(b));
  }
  ordered_json edges = ordered_json::array();
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  for (const auto id : step_order) {
    const auto& s = steps[id];
    const auto src = s.value("src_id", std::int64_t{0});
    const auto dst = s.value("dst_id", std::int64_t{0});
    // An edge needs both ends drawn, so one whose end was cut or is gone is left out.
    if (!briefs.count(src) || !briefs.count(dst)) continue;
    links.emplace_back(src, dst);
    // Confirmation is read from the edge's current row, not from the logged step; a deleted edge
    // counts as unconfirmed.
    const auto confirmed = con.scalar_int("SELECT user_confirmed FROM graph_edges WHERE id = ?", {id});
    edges.push_back({{"id", id}, {"src", src}, {"dst", dst}, {"type", s.value("edge_type", std::string())},
                     {"confirmed", confirmed.value_or(0) != 0}});
  }
  ordered_json layers = ordered_json::array();
  std::set<std::int64_t> placed;
  ordered_json root = ordered_json::array();
  for (const auto id : anchors)
    if (briefs.count(id) && placed.insert(id).second) root.push_back(id);
  if (!root.empty()) layers.push_back(root);
  // Breadth-first layering that ignores edge direction. With anchor 1, links 1-2 and 3-2 and an
  // unlinked 9, the layers are [1], [2], [3], [9]. New ids gather in next and are placed after the
  // scan, so a round moves one step only.
  while (placed.size() < briefs.size()) {
    std::set<std::int64_t> next;
    for (const auto& [a, b] : links) {
      if (placed.count(a) && !placed.count(b)) next.insert(b);
      if (placed.count(b) && !placed.count(a)) next.insert(a);
    }
    // Nothing reachable is left, so the remaining nodes share one last layer. Without this the
    // loop would never end.
    if (next.empty())
      for (const auto& [id, _] : briefs)
        if (!placed.count(id)) next.insert(id);
    ordered_json layer = ordered_json::array();
    for (const auto id : next) {
      placed.insert(id);
      layer.push_back(id);
    }
    layers.push_back(layer);
  }
  ordered_json nodes = ordered_json::array();
  for (auto& [id, b] : briefs) nodes.push_back(b);
  ordered_json view = ordered_json::object();
  view["focus"] = root.empty() ? ordered_json(nullptr) : root[0];
  view["layers"] = layers;
  view["nodes"] = nodes;
  view["edges"] = edges;
  view["truncated"] = truncated;
  return view;
}

}  // namespace

ordered_json node_brief(store::Db& con, std::int64_t node_id, double salience, std::int64_t degree) {
  auto n = get_node(con, node_id);
  // A missing node yields JSON null, which lookups_view tests for.
  if (!n) return nullptr;
  ordered_json b = ordered_json::object();
  b["id"] = n->id;
  b["type"] = n->type;
  b["label"] = privacy::rehydrate(con, n->label);   // owner-local: aliases restored
  b["confirmed"] = n->user_confirmed != 0;
  b["confidence"] = n->confidence;
  b["valid_from"] = lookups_opt(n->valid_from);
  b["valid_until"] = lookups_opt(n->valid_until);
  b["salience"] = salience;
  b["degree"] = degree;
  b["first_seen"] = n->created_at;
  return b;
}

ordered_json graph_lookups(store::Db& con, const std::vector<std::pair<std::string, std::string>>& params) {
  std::optional<std::string> since, turn_id;
  int limit = LOOKUPS_DEFAULT_LIMIT;
  bool include_graph = false;
  // Unknown keys are ignored and a repeated key takes its last value.
  for (const auto& [k, v] : params) {
    if (k == "since") since = v;
    else if (k == "turn_id") turn_id = v;
    else if (k == "limit") limit = lookups_limit(v);
    else if (k == "include_graph") include_graph = v == "1";
  }
  ordered_json rows = ordered_json::array();
  // An unset filter binds as NULL and switches its condition off. The limit keeps the newest rows,
  // and lookups_view depends on this order when it walks them backwards.
  for (const auto& r : con.query(
           "SELECT id, at, query_id, consumer, anchor_ids, path, result_count, duration_ms, engine, turn_id "
           "FROM graph_lookups WHERE (?1 IS NULL OR at >= ?1) AND (?2 IS NULL OR turn_id = ?2) "
           "ORDER BY at DESC, id DESC LIMIT ?3",
           {since, turn_id, limit})) {
    ordered_json row = ordered_json::object();
    row["id"] = r.get_int("id");
    row["at"] = r.get_text("at");
    row["query_id"] = r.get_text("query_id");
    row["consumer"] = r.get_text("consumer");
    row["anchor_ids"] = lookups_decode(r.opt_text("anchor_ids"));
    row["path"] = lookups_decode(r.opt_text("path"));
    row["result_count"] = r.get_int("result_count");
    row["duration_ms"] = r.get_double("duration_ms");
    row["engine"] = r.get_text("engine");
    row["turn_id"] = lookups_opt(r.opt_text("turn_id"));
    rows.push_back(std::move(row));
  }
  ordered_json out = ordered_json::object();
  // Stays alive until the return, so it spans the rehydrate calls made while the view is built.
  privacy::DisplayBatch display;
  // The view must be built before rows is moved into the result on the next line.
  out["graph"] = include_graph ? lookups_view(con, rows) : ordered_json(nullptr);
  out["lookups"] = std::move(rows);
  return out;
}

}  // namespace kavio::graph
