/*
 * Runs a fact reader and copies the node and edge rows its facts name under one savepoint, so that
 * the result can be compared with the database later. read calls the reader, named_rows reduces
 * the facts to distinct ids, and snapshot_node and snapshot_edge load those rows and classify
 * their validity windows at one instant. GraphRead::current repeats the reduction and the loads at
 * a newer instant and compares whole values, so a window that has opened or closed since the
 * capture counts as a change even when no column was written.
 */
#include "graph/snapshot.hpp"

#include <atomic>
#include <set>

#include "graph/utility_facts.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::graph::snapshot {

using store::Db;
using store::Row;

std::string temporal_classification(const std::optional<std::string>& valid_from,
                                    const std::optional<std::string>& valid_until, util::Instant at) {
  // The window is half-open: from 10:00 until 12:00 is current at 10:00 and expired at 12:00. An
  // empty bound counts as absent, and two absent bounds give current.
  std::optional<util::Instant> from, until;
  if (valid_from && !valid_from->empty()) {
    from = util::parse_iso_instant(*valid_from, false);
    if (!from) return "invalid";
  }
  if (valid_until && !valid_until->empty()) {
    until = util::parse_iso_instant(*valid_until, false);
    if (!until) return "invalid";
  }
  // Tested before the instant, since a window from 12:00 until 10:00 would otherwise read as
  // future at 11:00.
  if (from && until && *from >= *until) return "invalid";
  if (from && at < *from) return "future";
  if (until && at >= *until) return "expired";
  return "current";
}

namespace {

std::string snapshot_text(const Row& r, std::string_view name, const char* empty) {
  // NULL and empty text give the same fallback, so a column moving between the two is not seen as
  // a change.
  auto t = r.opt_text(name);
  return t && !t->empty() ? *t : std::string(empty);
}

// The columns nodes and edges share, with the read-time classification.
template <class Snapshot>
Snapshot snapshot_common(Snapshot s, const Row& r, util::Instant at) {
  s.props = snapshot_text(r, "props", "{}");
  s.confidence = r.is_null("confidence") ? 0.0 : r.get_double("confidence");
  s.evidence = snapshot_text(r, "evidence", "[]");
  s.user_confirmed = r.opt_int("user_confirmed").value_or(0);
  s.valid_from = r.opt_text("valid_from");
  s.valid_until = r.opt_text("valid_until");
  s.status = snapshot_text(r, "status", "");
  s.created_at = snapshot_text(r, "created_at", "");
  s.temporal_classification = temporal_classification(s.valid_from, s.valid_until, at);
  return s;
}

// updated_at is not selected, so a write that moves that column alone leaves the snapshot equal.
std::optional<NodeSnapshot> snapshot_node(Db& con, std::int64_t id, util::Instant at) {
  auto r = con.query_one(
      "SELECT id, type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, "
      "status, created_at FROM graph_nodes WHERE id = ?",
      {id});
  if (!r) return std::nullopt;
  NodeSnapshot s;
  s.id = r->get_int("id");
  s.type = snapshot_text(*r, "type", "");
  s.node_key = snapshot_text(*r, "node_key", "");
  s.label = snapshot_text(*r, "label", "");
  return snapshot_common(std::move(s), *r, at);
}

std::optional<EdgeSnapshot> snapshot_edge(Db& con, std::int64_t id, util::Instant at) {
  auto r = con.query_one(
      "SELECT id, src_id, dst_id, type, props, confidence, evidence, user_confirmed, valid_from, valid_until, "
      "status, created_at FROM graph_edges WHERE id = ?",
      {id});
  if (!r) return std::nullopt;
  EdgeSnapshot s;
  s.id = r->get_int("id");
  s.src_id = r->get_int("src_id");
  s.dst_id = r->get_int("dst_id");
  s.type = snapshot_text(*r, "type", "");
  return snapshot_common(std::move(s), *r, at);
}

util::Instant snapshot_aware(const util::DateTime& at) {
  if (!at.is_aware()) throw util::ValueError("graph read time must be timezone-aware");
  return util::to_instant(at);
}

std::atomic<std::uint64_t> g_snapshot_serial{0};

}  // namespace

std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> named_rows(
    const std::vector<utility::GraphFact>& facts) {
  // Sets drop repeats and sort: anchor 4, node 9 and a path 4 to 7 to 9 over edges 31 and 32 give
  // nodes 4, 7, 9 and edges 31, 32.
  std::set<std::int64_t> nodes, edges;
  for (const auto& f : facts) {
    nodes.insert(f.anchor_id);
    nodes.insert(f.node_id);
    for (const auto& s : f.path) {
      nodes.insert(s.src_id);
      nodes.insert(s.dst_id);
      edges.insert(s.edge_id);
    }
  }
  return {{nodes.begin(), nodes.end()}, {edges.begin(), edges.end()}};
}

GraphRead::GraphRead(std::vector<utility::GraphFact> facts, std::map<std::int64_t, NodeSnapshot> nodes,
                     std::map<std::int64_t, EdgeSnapshot> edges, util::Instant captured_at)
    : facts_(std::move(facts)), nodes_(std::move(nodes)), edges_(std::move(edges)), captured_at_(captured_at) {}
GraphRead::GraphRead(const GraphRead&) = default;
GraphRead::GraphRead(GraphRead&&) noexcept = default;
GraphRead& GraphRead::operator=(const GraphRead&) = default;
GraphRead& GraphRead::operator=(GraphRead&&) noexcept = default;
GraphRead::~GraphRead() = default;

bool GraphRead::current(Db& con, std::optional<util::Instant> at_in) const {
  const util::Instant at = at_in ? *at_in : util::SystemClock().now();
  const auto [node_ids, edge_ids] = named_rows(facts_);
  // Both sides hold distinct ids, so equal sizes plus the lookups below prove equal sets. A row
  // that was already missing at capture has no map entry and makes the read not current before any
  // query.
  if (node_ids.size() != nodes_.size() || edge_ids.size() != edges_.size()) return false;
  for (const auto id : node_ids)
    if (!nodes_.count(id)) return false;
  for (const auto id : edge_ids)
    if (!edges_.count(id)) return false;
  for (const auto& [id, snap] : nodes_) {
    auto fresh = snapshot_node(con, id, at);
    if (!fresh || !(*fresh == snap)) return false;
  }
  for (const auto& [id, snap] : edges_) {
    auto fresh = snapshot_edge(con, id, at);
    if (!fresh || !(*fresh == snap)) return false;
  }
  return true;
}

bool GraphRead::current(Db& con, const util::DateTime& at) const { return current(con, snapshot_aware(at)); }

GraphRead read(Db& con, const Reader& reader, std::optional<util::Instant> at_in) {
  const util::Instant at = at_in ? *at_in : util::SystemClock().now();
  // Unique per call: nested or concurrent reads on one connection never share a name.
  const std::string name = "graph_read_" + std::to_string(reinterpret_cast<std::uintptr_t>(&con)) + "_" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&reader)) + "_" +
                           std::to_string(++g_snapshot_serial);
  // When the reader uses this connection, its queries and the captures below see one state of the
  // database.
  con.exec("SAVEPOINT " + name);
  try {
    auto facts = reader();
    const auto [node_ids, edge_ids] = named_rows(facts);
    std::map<std::int64_t, NodeSnapshot> nodes;
    std::map<std::int64_t, EdgeSnapshot> edges;
    for (const auto id : node_ids)
      if (auto s = snapshot_node(con, id, at)) nodes.emplace(id, std::move(*s));
    for (const auto id : edge_ids)
      if (auto s = snapshot_edge(con, id, at)) edges.emplace(id, std::move(*s));
    con.exec("RELEASE " + name);
    return GraphRead(std::move(facts), std::move(nodes), std::move(edges), at);
  } catch (...) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it. An
    // error in this cleanup is swallowed so that the original exception is the one rethrown.
    try {
      con.exec("ROLLBACK TO " + name);
      con.exec("RELEASE " + name);
    } catch (...) {
    }
    throw;
  }
}

GraphRead read(Db& con, const Reader& reader, const util::DateTime& at) {
  return read(con, reader, snapshot_aware(at));
}

}  // namespace kavio::graph::snapshot
