/*
 * Expires active rows whose validity window has passed and joins active nodes that cite the same
 * evidence. expire_past collects ids with two reads, then moves the statuses with a commit per
 * batch. link_shared_evidence turns the nodes' evidence lists into a map from reference to citing
 * nodes, gathers the references a pair shares, and adds an edge for pairs that are not yet joined;
 * add_edge commits those one by one.
 */
#include "graph/tidy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/validity.hpp"
#include "graph/project.hpp"
#include "store/db.hpp"

namespace kavio::graph::tidy {

using nlohmann::ordered_json;
using store::Db;

namespace {

bool passed(const std::optional<std::string>& bound, util::Instant now) {
  try {
    // A bound equal to now has not passed yet, and a missing one gives false.
    const auto t = parse_window_time(bound);
    return t && *t < now;
  } catch (const std::exception&) {
    return false;   // an unreadable bound never expires a row
  }
}

bool names_collection(const std::optional<std::string>& props_text) {
  if (!props_text) return false;
  // Text that does not parse names no collection, so such a node can still expire.
  const auto props = ordered_json::parse(*props_text, nullptr, false);
  if (!props.is_object()) return false;
  auto m = props.find("_model");
  return m != props.end() && m->is_object() && m->contains("collection") && (*m)["collection"].is_string();
}

}  // namespace

long long expire_past(Db& con, const util::Clock& clock) {
  const auto now = clock.now();
  long long changed = 0;
  std::vector<std::int64_t> nodes, edges;
  for (const auto& r : con.query("SELECT id, props, valid_until FROM graph_nodes WHERE status = 'active' "
                                 "AND valid_until IS NOT NULL AND valid_until != '' ORDER BY id"))
    if (passed(r.opt_text("valid_until"), now) && !names_collection(r.opt_text("props"))) nodes.push_back(r.get_int("id"));
  for (const auto& r : con.query("SELECT id, valid_until FROM graph_edges WHERE status = 'active' "
                                 "AND valid_until IS NOT NULL AND valid_until != '' ORDER BY id"))
    if (passed(r.opt_text("valid_until"), now)) edges.push_back(r.get_int("id"));
  // Each status is a write of its own: they commit together, every WRITE_BATCH.
  auto wrote = [&] {
    // Were the batch 100, 250 writes would commit at 100 and at 200, and the final commit below
    // would take the last 50.
    if (++changed % project::WRITE_BATCH == 0) con.commit();
  };
  for (auto id : nodes) {
    set_node_status(con, clock, id, "expired", false);
    wrote();
  }
  for (auto id : edges) {
    set_edge_status(con, clock, id, "expired", false);
    wrote();
  }
  if (changed) con.commit();
  return changed;
}

long long link_shared_evidence(Db& con, const util::Clock& clock, int min_shared, int max_sharers) {
  std::unordered_map<std::string, std::vector<std::int64_t>> citing;
  std::unordered_map<std::int64_t, bool> recommendation;
  for (const auto& r : con.query("SELECT id, type, node_key, evidence FROM graph_nodes WHERE status = 'active' ORDER BY id")) {
    const std::string type = r.get_text("type");
    if (type == "person" && r.opt_text("node_key") == std::string("owner")) continue;
    const std::int64_t id = r.get_int("id");
    recommendation[id] = type == "recommendation";
    const auto list = ordered_json::parse(r.opt_text("evidence").value_or(""), nullptr, false);
    if (!list.is_array()) continue;
    // A set, because a reference listed twice by one node would put its id twice into citing and
    // pair the node with itself.
    std::set<std::string> refs;
    for (const auto& ref : list)
      if (ref.is_string()) refs.insert(ref.get<std::string>());
    for (const auto& ref : refs) citing[ref].push_back(id);
  }

  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::string>> pairs;
  for (const auto& [ref, ids] : citing) {
    // A reference cited by n nodes adds n(n-1)/2 pairs, 1225 at 50 nodes, so widely cited ones are
    // left out and do not count towards min_shared.
    if (ids.size() < 2 || ids.size() > static_cast<std::size_t>(max_sharers)) continue;
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j)
        pairs[{std::min(ids[i], ids[j]), std::max(ids[i], ids[j])}].push_back(ref);
  }
  for (auto it = pairs.begin(); it != pairs.end();)
    it = static_cast<int>(it->second.size()) < min_shared ? pairs.erase(it) : std::next(it);
  if (pairs.empty()) return 0;

  // Pairs already joined: any active edge either way, or a related_to edge in
  // any status (an owner's rejection stands).
  std::set<std::pair<std::int64_t, std::int64_t>> linked;
  for (const auto& r : con.query("SELECT src_id, dst_id FROM graph_edges WHERE status = 'active' OR type = 'related_to'")) {
    const auto a = r.get_int("src_id"), b = r.get_int("dst_id");
    // Ordered low id first like the keys of pairs, so an edge in either direction matches. New
    // edges also run from the lower id to the higher.
    linked.emplace(std::min(a, b), std::max(a, b));
  }

  long long count = 0;
  for (auto& [pair, shared] : pairs) {
    if (linked.count(pair)) continue;
    if (recommendation[pair.first] && recommendation[pair.second]) continue;
    // citing is unordered, so sorting gives the stored evidence a stable order.
    std::sort(shared.begin(), shared.end());
    Fields f;
    f.confidence = 0.5;
    f.user_confirmed = 0;
    f.evidence = shared;
    f.queue = false;
    add_edge(con, clock, pair.first, pair.second, "related_to", ordered_json{{"basis", "shared_evidence"}}, f);
    ++count;
  }
  return count;
}

}  // namespace kavio::graph::tidy
