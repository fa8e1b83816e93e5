/*
 * Reads and writes the graph's nodes, edges, edge types and change queue through SQL on the
 * connection the caller passes in. Rows become Node and Edge values whose JSON columns stay text
 * until props() or evidence() is called. upsert_node and add_edge open a transaction if none is
 * open, write the row, call note_change for what is new or moved, and commit unless the fields say
 * otherwise. A queued version can then be deferred through retry_change, which matches it by node,
 * time and revision. claims_relation stands apart: it compares two validity windows without
 * touching the database.
 */
#include "graph/edge_types.hpp"
#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/structure.hpp"
#include "graph/validity.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"

namespace kavio::graph {

using nlohmann::ordered_json;
using store::Db;
using store::Param;
using store::Row;

namespace {

// Rows are read by column name, so the order here is free, but a new column must be added both
// here and in node_from_row. neighbors spells out the same list with a table prefix and has to
// follow as well.
constexpr const char* NODE_COLUMNS =
    "id, type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, "
    "status, created_at, updated_at";
constexpr const char* EDGE_COLUMNS =
    "id, src_id, dst_id, type, props, confidence, evidence, user_confirmed, valid_from, valid_until, "
    "status, created_at, updated_at";

// The fallback replaces a missing value only; a stored empty string is returned as it is.
std::string text_or(const Row& r, std::string_view name, std::string fallback) {
  auto t = r.opt_text(name);
  return t ? *t : fallback;
}

}  // namespace

// Pairs with node_from_row: a SELECT over this list supplies the columns that function reads.
const char* node_columns() { return NODE_COLUMNS; }

// Optional columns that are NULL get a default, such as "{}" for props and "[]" for evidence,
// while id, type and node_key are read without one. The two validity bounds stay optional, because
// a missing bound has a meaning of its own.
Node node_from_row(const Row& r) {
  Node n;
  n.id = r.get_int("id");
  n.type = r.get_text("type");
  n.node_key = r.get_text("node_key");
  n.label = text_or(r, "label", "");
  n.props_text = text_or(r, "props", "{}");
  n.confidence = r.is_null("confidence") ? DEFAULT_CONFIDENCE : r.get_double("confidence");
  n.evidence_text = text_or(r, "evidence", "[]");
  n.user_confirmed = r.is_null("user_confirmed") ? 0 : static_cast<int>(r.get_int("user_confirmed"));
  n.valid_from = r.opt_text("valid_from");
  n.valid_until = r.opt_text("valid_until");
  n.status = text_or(r, "status", "");
  n.created_at = text_or(r, "created_at", "");
  n.updated_at = text_or(r, "updated_at", "");
  return n;
}

namespace {

Node node_from(const Row& r) { return node_from_row(r); }

// Follows the same NULL rules as node_from_row; id, both endpoints and type have no fallback.
Edge edge_from(const Row& r) {
  Edge e;
  e.id = r.get_int("id");
  e.src_id = r.get_int("src_id");
  e.dst_id = r.get_int("dst_id");
  e.type = r.get_text("type");
  e.props_text = text_or(r, "props", "{}");
  e.confidence = r.is_null("confidence") ? DEFAULT_CONFIDENCE : r.get_double("confidence");
  e.evidence_text = text_or(r, "evidence", "[]");
  e.user_confirmed = r.is_null("user_confirmed") ? 0 : static_cast<int>(r.get_int("user_confirmed"));
  e.valid_from = r.opt_text("valid_from");
  e.valid_until = r.opt_text("valid_until");
  e.status = text_or(r, "status", "");
  e.created_at = text_or(r, "created_at", "");
  e.updated_at = text_or(r, "updated_at", "");
  return e;
}

// Returns the requested kind of container whatever the text holds, so callers can search or
// iterate without checking. Empty text, malformed text and the wrong kind all give an empty
// container: "[1]" read as an object becomes {}.
ordered_json decode(const std::string& text, bool object) {
  ordered_json fallback = object ? ordered_json::object() : ordered_json::array();
  if (text.empty()) return fallback;
  auto v = ordered_json::parse(text, nullptr, false);
  if (v.is_discarded()) return fallback;
  if (object && !v.is_object()) return fallback;
  if (!object && !v.is_array()) return fallback;
  return v;
}

// Semantic equality of two JSON texts (key order and number spelling aside),
// so that a row first written by SQLite's own JSON functions does not count
// as moved when the same values are written back in our text form.
bool same_json(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Plain json sorts its keys, whereas ordered_json would compare them in stored order and report
  // {"a":1,"b":2} and {"b":2,"a":1} as different.
  auto x = nlohmann::json::parse(a, nullptr, false);
  auto y = nlohmann::json::parse(b, nullptr, false);
  // Text that does not parse counts as different unless it was identical byte for byte above.
  if (x.is_discarded() || y.is_discarded()) return false;
  return x == y;
}

std::string evidence_text(const std::vector<std::string>& refs) {
  // Starting from an array makes an empty list of refs an empty JSON array; a default-constructed
  // value would be null.
  ordered_json list = ordered_json::array();
  for (const auto& r : refs) list.push_back(r);
  return util::compact_json(list);
}

// Binds an absent value as SQL NULL. The reads below rely on this to switch a filter off through
// "?n IS NULL".
Param opt(const std::optional<std::string>& v) { return v ? Param(*v) : Param(nullptr); }

// Opens the write transaction unless the caller holds one; the operation
// commits the connection either way.
void begin_write(Db& con) {
  if (!con.in_transaction()) con.begin_immediate();
}

}  // namespace

const std::vector<std::string>& RECORD_NODE_TYPES() {
  static const std::vector<std::string> v{"recommendation"};
  return v;
}

const std::vector<std::string>& TRACKED_FIELDS() {
  // All of these except status are compared by hand in upsert_node, so a new field must be added
  // there too. Status is left out of that comparison because upserting an existing node does not
  // change it.
  static const std::vector<std::string> v{"label", "props", "confidence", "evidence",
                                          "user_confirmed", "valid_from", "valid_until", "status"};
  return v;
}

// Parses the text on every call and returns a new value. Keep the result in a local before taking
// iterators, as the two methods below do.
ordered_json Node::props() const { return decode(props_text, true); }
ordered_json Node::evidence() const { return decode(evidence_text, false); }
// True only for a non-empty object under "_model"; an empty object or another kind of value does
// not qualify.
bool Node::is_knowledge_record() const {
  auto p = props();
  auto it = p.find("_model");
  return it != p.end() && it->is_object() && !it->empty();
}
// Accepts a boolean or a non-zero number, so 1 counts as true. A string such as "true" does not.
bool Node::owner_corrected() const {
  auto p = props();
  auto it = p.find("owner_corrected");
  if (it == p.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}
ordered_json Edge::props() const { return decode(props_text, true); }
ordered_json Edge::evidence() const { return decode(evidence_text, false); }

// ---------------------------------------------------------------- nodes

std::int64_t upsert_node(Db& con, const util::Clock& clock, std::string_view type, std::string_view node_key,
                         const Fields& fields) {
  return upsert_node(con, clock, type, node_key, ordered_json::object(), fields);
}

// Inserts the node as active, or updates the one with the same type and key, and returns its id in
// both cases. An update replaces the listed fields and leaves status and created_at alone, so a
// superseded node stays superseded. Props are replaced as a whole, except for a knowledge record,
// where they are merged.
std::int64_t upsert_node(Db& con, const util::Clock& clock, std::string_view type, std::string_view node_key,
                         const ordered_json& props_in, const Fields& f) {
  // One reading of the clock serves the row's timestamps and the change entry, so they agree.
  const std::string now = util::iso_utc(clock.now());
  // The transaction opens before the old row is read, so no other connection can write between
  // that read and the upsert.
  begin_write(con);
  std::optional<Node> before = get_node_by_key(con, type, node_key);

  ordered_json props = props_in.is_object() ? props_in : ordered_json::object();
  if (before && before->is_knowledge_record()) {
    // A knowledge record's fields survive a refresh that does not carry them.
    ordered_json merged = before->props();
    // Merges "_model" one level deeper than the other keys. Stored {"a":1,"_model":{"x":1,"y":2}}
    // with incoming {"b":3,"_model":{"y":5}} gives {"a":1,"_model":{"x":1,"y":5},"b":3}.
    ordered_json model = merged["_model"];
    for (auto it = props.begin(); it != props.end(); ++it) {
      if (it.key() == "_model" && it->is_object()) {
        for (auto m = it->begin(); m != it->end(); ++m) model[m.key()] = *m;
      } else {
        merged[it.key()] = *it;
      }
    }
    // Written after the loop, so an incoming "_model" that is not an object is overwritten by the
    // stored one.
    merged["_model"] = model;
    props = std::move(merged);
  }
  const std::string props_text = util::compact_json(props);
  const std::string ev_text = evidence_text(f.evidence);

  auto st = con.prepare(
      "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, "
      "valid_from, valid_until, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?) "
      "ON CONFLICT(type, node_key) DO UPDATE SET label = excluded.label, props = excluded.props, "
      "confidence = excluded.confidence, evidence = excluded.evidence, "
      "user_confirmed = excluded.user_confirmed, valid_from = excluded.valid_from, "
      "valid_until = excluded.valid_until, updated_at = excluded.updated_at "
      "RETURNING id");
  st.bind_all({std::string(type), std::string(node_key), f.label, props_text, f.confidence, ev_text,
               f.user_confirmed, opt(f.valid_from), opt(f.valid_until), now, now});
  st.step();
  const std::int64_t id = st.get_int(0);
  // Runs the statement to its end, because SQLite refuses a COMMIT while a writing statement is
  // still pending.
  while (st.step()) {
  }

  if (f.queue) {
    if (!before) {
      note_change(con, now, id, "node_new");
    } else {
      // Compares the old row with what was just written, after the merge. A refresh that merely
      // omits a knowledge record's fields therefore does not count as a move, and neither does a
      // different key order in props.
      const bool moved = before->label != f.label || !same_json(before->props_text, props_text) ||
                         before->confidence != f.confidence || !same_json(before->evidence_text, ev_text) ||
                         before->user_confirmed != f.user_confirmed || before->valid_from != f.valid_from ||
                         before->valid_until != f.valid_until;
      if (moved) note_change(con, now, id, "node_changed");
    }
  }
  // Without the commit the transaction stays open, and the node and its change entry are kept or
  // rolled back together by the caller.
  if (f.commit) con.commit();
  return id;
}

// Returns the node whatever its status; callers that want active nodes must check it themselves.
std::optional<Node> get_node(Db& con, std::int64_t node_id) {
  auto r = con.query_one(std::string("SELECT ") + NODE_COLUMNS + " FROM graph_nodes WHERE id = ?", {node_id});
  if (!r) return std::nullopt;
  return node_from(*r);
}

std::optional<Node> get_node_by_key(Db& con, std::string_view type, std::string_view node_key) {
  auto r = con.query_one(std::string("SELECT ") + NODE_COLUMNS +
                             " FROM graph_nodes WHERE type = ? AND node_key = ?",
                         {std::string(type), std::string(node_key)});
  if (!r) return std::nullopt;
  return node_from(*r);
}

std::vector<Node> find_nodes(Db& con, const std::optional<std::string>& type,
                             const std::optional<std::string>& status) {
  // Only the given filters appear in the statement, so a typed read uses the
  // type index instead of scanning every node.
  std::string sql = std::string("SELECT ") + NODE_COLUMNS + " FROM graph_nodes WHERE 1";
  std::vector<Param> params;
  if (type) {
    sql += " AND type = ?";
    params.emplace_back(*type);
  }
  if (status) {
    sql += " AND status = ?";
    params.emplace_back(*status);
  }
  std::vector<Node> out;
  for (const auto& r : con.query(sql + " ORDER BY id", params)) out.push_back(node_from(r));
  return out;
}

std::vector<Node> recent_nodes(Db& con, std::string_view type, const std::optional<std::string>& status,
                               std::optional<int> limit) {
  std::vector<Node> out;
  // SQLite reads a negative LIMIT as no limit, hence the -1. The id breaks ties between nodes
  // updated at the same time, with the higher id first.
  for (const auto& r : con.query(std::string("SELECT ") + NODE_COLUMNS +
                                     " FROM graph_nodes WHERE type = ?1 AND (?2 IS NULL OR status = ?2) "
                                     "ORDER BY updated_at DESC, id DESC LIMIT ?3",
                                 {std::string(type), opt(status), limit ? Param(*limit) : Param(-1)}))
    out.push_back(node_from(r));
  return out;
}

// Makes no note_change call, so a caller that wants the node queued must do that itself. An
// unknown id updates nothing and is not reported.
void set_node_status(Db& con, const util::Clock& clock, std::int64_t node_id, std::string_view status, bool commit) {
  con.exec("UPDATE graph_nodes SET status = ?, updated_at = ? WHERE id = ?",
           {std::string(status), util::iso_utc(clock.now()), node_id});
  if (commit) con.commit();
}

// ---------------------------------------------------------------- edges

std::int64_t add_edge(Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const Fields& fields) {
  return add_edge(con, clock, src_id, dst_id, type, ordered_json::object(), fields);
}

// Unlike upsert_node, this replaces props without merging and queues nothing when an existing edge
// changes. A new edge queues its endpoints, since the change feed is kept per node.
std::int64_t add_edge(Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const ordered_json& props, const Fields& f) {
  const std::string now = util::iso_utc(clock.now());
  begin_write(con);
  // Only a queued write asks whether the edge is new.
  const bool existed = f.queue && con.scalar_int("SELECT 1 FROM graph_edges WHERE src_id = ? AND dst_id = ? AND type = ?",
                                                 {src_id, dst_id, std::string(type)})
                                      .has_value();
  auto st = con.prepare(
      "INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, "
      "valid_from, valid_until, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?) "
      "ON CONFLICT(src_id, dst_id, type) DO UPDATE SET props = excluded.props, "
      "confidence = excluded.confidence, evidence = excluded.evidence, "
      "user_confirmed = excluded.user_confirmed, valid_from = excluded.valid_from, "
      "valid_until = excluded.valid_until, updated_at = excluded.updated_at "
      "RETURNING id");
  st.bind_all({src_id, dst_id, std::string(type),
               util::compact_json(props.is_object() ? props : ordered_json::object()), f.confidence,
               evidence_text(f.evidence), f.user_confirmed, opt(f.valid_from), opt(f.valid_until), now, now});
  st.step();
  const std::int64_t id = st.get_int(0);
  while (st.step()) {
  }
  if (f.queue && !existed) {
    note_change(con, now, src_id, "edge_new");
    // An edge from a node to itself queues that node once.
    if (dst_id != src_id) note_change(con, now, dst_id, "edge_new");
  }
  if (f.commit) con.commit();
  return id;
}

// At most one row can match, because add_edge updates on a conflict over these same three columns.
// The status is not filtered.
std::optional<Edge> get_edge(Db& con, std::int64_t src_id, std::int64_t dst_id, std::string_view type) {
  auto r = con.query_one(std::string("SELECT ") + EDGE_COLUMNS +
                             " FROM graph_edges WHERE src_id = ? AND dst_id = ? AND type = ?",
                         {src_id, dst_id, std::string(type)});
  if (!r) return std::nullopt;
  return edge_from(*r);
}

std::optional<Edge> get_edge_by_id(Db& con, std::int64_t edge_id) {
  auto r = con.query_one(std::string("SELECT ") + EDGE_COLUMNS + " FROM graph_edges WHERE id = ?", {edge_id});
  if (!r) return std::nullopt;
  return edge_from(*r);
}

// Leaves the other edge fields as they are and queues neither endpoint.
void set_edge_status(Db& con, const util::Clock& clock, std::int64_t edge_id, std::string_view status, bool commit) {
  con.exec("UPDATE graph_edges SET status = ?, updated_at = ? WHERE id = ?",
           {std::string(status), util::iso_utc(clock.now()), edge_id});
  if (commit) con.commit();
}

std::vector<Edge> find_edges(Db& con, const std::optional<std::string>& type,
                             const std::optional<std::string>& status) {
  std::vector<Edge> out;
  // Numbered parameters let each value be bound once and used twice: a NULL makes its condition
  // true for all rows.
  for (const auto& r : con.query(std::string("SELECT ") + EDGE_COLUMNS +
                                     " FROM graph_edges WHERE (?1 IS NULL OR type = ?1) "
                                     "AND (?2 IS NULL OR status = ?2) ORDER BY id",
                                 {opt(type), opt(status)}))
    out.push_back(edge_from(r));
  return out;
}

// ---------------------------------------------------------------- reads

std::vector<Node> neighbors(Db& con, std::int64_t node_id, const std::optional<std::string>& edge_type,
                            Direction direction) {
  std::vector<Node> out;
  // In Both mode a node linked in both directions is returned once. The result lists the outward
  // neighbours by id, then the remaining inward ones by id, so it is not sorted as a whole.
  std::set<std::int64_t> seen;
  auto side = [&](bool outward) {
    // The columns carry a prefix because both tables have an id, type, props and more. The
    // aliasless names still match what node_from_row looks up.
    const std::string sql = std::string("SELECT DISTINCT n.") + "id, n.type, n.node_key, n.label, n.props, n.confidence, "
        "n.evidence, n.user_confirmed, n.valid_from, n.valid_until, n.status, n.created_at, n.updated_at "
        "FROM graph_edges e JOIN graph_nodes n ON n.id = " + (outward ? "e.dst_id" : "e.src_id") +
        " WHERE " + (outward ? "e.src_id" : "e.dst_id") +
        " = ?1 AND e.status = 'active' AND n.status = 'active' AND (?2 IS NULL OR e.type = ?2) ORDER BY n.id";
    for (const auto& r : con.query(sql, {node_id, opt(edge_type)})) {
      Node n = node_from(r);
      if (seen.insert(n.id).second) out.push_back(std::move(n));
    }
  };
  if (direction == Direction::Out || direction == Direction::Both) side(true);
  if (direction == Direction::In || direction == Direction::Both) side(false);
  return out;
}

std::vector<IncidentEdge> incident_edges(Db& con, std::int64_t node_id, std::string_view edge_status) {
  std::vector<IncidentEdge> out;
  // The CASE picks the endpoint opposite to the given node, and direction is seen from that node.
  // An edge from the node to itself appears once, as 'out', with the node as its own other end.
  // Edges whose other end is not active are left out.
  const auto rows = con.query(
      "SELECT e.id, e.type, e.confidence, e.user_confirmed, e.props, e.evidence, "
      "CASE WHEN e.src_id = ?1 THEN 'out' ELSE 'in' END AS direction, "
      "o.id AS other_id, o.type AS other_type, o.label AS other_label "
      "FROM graph_edges e JOIN graph_nodes o ON o.id = CASE WHEN e.src_id = ?1 THEN e.dst_id ELSE e.src_id END "
      "WHERE (e.src_id = ?1 OR e.dst_id = ?1) AND e.status = ?2 AND o.status = 'active' ORDER BY e.id",
      {node_id, std::string(edge_status)});
  for (const auto& r : rows) {
    IncidentEdge e;
    e.id = r.get_int("id");
    e.type = r.get_text("type");
    e.confidence = r.get_double("confidence");
    e.user_confirmed = static_cast<int>(r.get_int("user_confirmed"));
    e.direction = r.get_text("direction");
    e.props_text = text_or(r, "props", "{}");
    e.evidence_text = text_or(r, "evidence", "[]");
    e.other_id = r.get_int("other_id");
    e.other_type = r.get_text("other_type");
    e.other_label = text_or(r, "other_label", "");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Node> traverse(Db& con, std::int64_t start_id, const std::optional<std::vector<std::string>>& edge_types,
                           int max_hops) {
  // No list means all edge types, while an empty list becomes an empty JSON array, matches no type
  // and so finds no nodes.
  std::optional<std::string> types_json;
  if (edge_types) {
    ordered_json list = ordered_json::array();
    for (const auto& t : *edge_types) list.push_back(t);
    types_json = util::compact_json(list);
  }
  // Follows outgoing active edges through active nodes. UNION removes repeated (id, depth) pairs,
  // not repeated ids, so the depth bound is what ends a cycle. With A to B to C to A and max_hops
  // 4, walk holds B at 1, C at 2, A at 3 and B at 4; the outer query returns B and C once and
  // drops the start.
  const std::string sql = std::string(
      "WITH RECURSIVE walk(id, depth) AS ("
      " SELECT n.id, 1 FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id"
      "  WHERE e.src_id = ?1 AND e.status = 'active' AND n.status = 'active'"
      "   AND (?2 IS NULL OR e.type IN (SELECT value FROM json_each(?2)))"
      " UNION"
      " SELECT n.id, w.depth + 1 FROM walk w JOIN graph_edges e ON e.src_id = w.id"
      "  JOIN graph_nodes n ON n.id = e.dst_id"
      "  WHERE w.depth < ?3 AND e.status = 'active' AND n.status = 'active'"
      "   AND (?2 IS NULL OR e.type IN (SELECT value FROM json_each(?2))))"
      " SELECT ") + NODE_COLUMNS +
      " FROM graph_nodes WHERE id IN (SELECT id FROM walk) AND id <> ?1 ORDER BY id";
  std::vector<Node> out;
  for (const auto& r : con.query(sql, {start_id, opt(types_json), max_hops})) out.push_back(node_from(r));
  return out;
}

// Types without an active row do not appear. An edge is counted by its own status, whatever the
// status of its endpoints.
ordered_json stats(Db& con) {
  ordered_json out = ordered_json::object();
  ordered_json nodes = ordered_json::object(), edges = ordered_json::object();
  for (const auto& r : con.query("SELECT type, COUNT(*) AS n FROM graph_nodes WHERE status = 'active' "
                                 "GROUP BY type ORDER BY type"))
    nodes[r.get_text("type")] = r.get_int("n");
  for (const auto& r : con.query("SELECT type, COUNT(*) AS n FROM graph_edges WHERE status = 'active' "
                                 "GROUP BY type ORDER BY type"))
    edges[r.get_text("type")] = r.get_int("n");
  out["nodes"] = nodes;
  out["edges"] = edges;
  return out;
}

// ---------------------------------------------------------------- library

namespace {
void upsert_edge_type(Db& con, const EdgeType& t) {
  // IS NOT treats two NULLs as equal, which matters for inverse_type: with <> the comparison would
  // yield NULL, and a change from NULL to a value would be missed. The last registration of a type
  // wins, source included. Committing is left to the caller.
  con.exec(
      "INSERT INTO graph_edge_types(type, label, inverse_type, symmetric, description, source) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(type) DO UPDATE SET label = excluded.label, "
      "inverse_type = excluded.inverse_type, symmetric = excluded.symmetric, "
      "description = excluded.description, source = excluded.source "
      // An unchanged type writes nothing, so a re-registration counts no change.
      "WHERE label IS NOT excluded.label OR inverse_type IS NOT excluded.inverse_type "
      "OR symmetric IS NOT excluded.symmetric OR description IS NOT excluded.description "
      "OR source IS NOT excluded.source",
      {t.type, t.label, opt(t.inverse_type), t.symmetric, t.description, t.source});
}
}  // namespace

void register_edge_type(Db& con, const EdgeType& t) {
  upsert_edge_type(con, t);
  con.commit();
}

std::vector<EdgeType> edge_types(Db& con) {
  std::vector<EdgeType> out;
  for (const auto& r : con.query("SELECT type, label, inverse_type, symmetric, description, source "
                                 "FROM graph_edge_types ORDER BY source, type")) {
    EdgeType t;
    t.type = r.get_text("type");
    t.label = text_or(r, "label", "");
    t.inverse_type = r.opt_text("inverse_type");
    t.symmetric = !r.is_null("symmetric") && r.get_int("symmetric") != 0;
    t.description = text_or(r, "description", "");
    t.source = text_or(r, "source", "core");
    out.push_back(std::move(t));
  }
  return out;
}

int register_persona_ontology(Db& con, const ordered_json& pack) {
  // Without a non-empty string name in the pack, its types are filed under "persona".
  std::string source = "persona";
  if (pack.is_object() && pack.contains("name") && pack["name"].is_string() &&
      !pack["name"].get<std::string>().empty())
    source = pack["name"].get<std::string>();
  // A missing ontology, or one that is not an array, leaves this empty, so nothing is registered
  // and the count is 0.
  ordered_json ontology = ordered_json::array();
  if (pack.is_object() && pack.contains("ontology") && pack["ontology"].is_array()) ontology = pack["ontology"];
  // One commit for the pack, not one synced write per type; the types read
  // before a malformed entry are kept, as each committed on its own would be.
  int count = 0;
  for (const auto& entry : ontology) {
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
      con.commit();
      throw util::ValueError("ontology entry without a type");
    }
    EdgeType t;
    t.type = entry["type"].get<std::string>();
    if (entry.contains("label") && entry["label"].is_string()) t.label = entry["label"].get<std::string>();
    if (entry.contains("inverse_type") && entry["inverse_type"].is_string())
      t.inverse_type = entry["inverse_type"].get<std::string>();
    if (entry.contains("symmetric")) {
      const auto& s = entry["symmetric"];
      // Numbers are accepted beside booleans: 1 is symmetric, 0 is not, and a string such as "yes"
      // is not either.
      t.symmetric = s.is_boolean() ? s.get<bool>() : (s.is_number() && s.get<double>() != 0);
    }
    t.source = source;
    upsert_edge_type(con, t);
    // Counts entries read, not rows changed, so registering the same pack again returns the same
    // number.
    ++count;
  }
  con.commit();
  return count;
}

// ---------------------------------------------------------------- windows

std::optional<util::Instant> parse_window_time(const std::optional<std::string>& raw) {
  // A missing or empty bound means the window is open on that side; text that cannot be read
  // throws instead, so the two cases stay distinct.
  if (!raw || raw->empty()) return std::nullopt;
  auto t = util::read_iso_instant(*raw);
  if (!t) throw util::ValueError("unreadable validity bound");
  return t;
}

// Orders the windows by start and checks whether the earlier one ends before the later one begins.
// January to March against a start in February is a contradiction; against a start at exactly the
// March bound it is a succession. Swapping a and b gives the same answer.
WindowRelation claims_relation(const Window& a, const Window& b) {
  std::optional<util::Instant> af, au, bf, bu;
  try {
    af = parse_window_time(a.valid_from);
    au = parse_window_time(a.valid_until);
    bf = parse_window_time(b.valid_from);
    bu = parse_window_time(b.valid_until);
  } catch (const util::ValueError&) {
    // One unreadable bound is enough to make no statement about the pair.
    return WindowRelation::None;
  }
  if (!af && !bf) return WindowRelation::None;
  // Equal starts contradict whatever the ends are, since neither window can be said to follow the
  // other.
  if (af && bf && *af == *bf) return WindowRelation::Contradiction;
  // A missing start counts as the earlier one.
  const bool a_first = !af || (bf && *af < *bf);
  const auto& earlier_until = a_first ? au : bu;
  // Has a value on either path: both starts missing has already returned, and the window with a
  // missing start is taken as the earlier one.
  const auto& later_from = a_first ? bf : af;
  // An earlier window without an end is taken to give way when the later one starts.
  if (!earlier_until) return WindowRelation::Succession;
  return *later_from < *earlier_until ? WindowRelation::Contradiction : WindowRelation::Succession;
}

// ---------------------------------------------------------------- feed

void note_change(Db& con, std::string_view now, std::int64_t node_id, std::string_view reason) {
  // Keeps one row per node. Queueing again clears the consumed state and moves the time, but the
  // first reason stays: 'node_changed' after 'node_new' still reads 'node_new'. Only
  // 'self_adjustment' gives way to the newer reason.
  con.exec(
      "INSERT INTO graph_changes(node_id, at, reason, considered_at, outcome) VALUES (?, ?, ?, NULL, NULL) "
      "ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, considered_at = NULL, outcome = NULL, "
      "reason = CASE WHEN graph_changes.reason = 'self_adjustment' THEN excluded.reason "
      "ELSE graph_changes.reason END",
      {node_id, std::string(now), std::string(reason)});
}

std::optional<std::string> retry_change(Db& con, const util::Clock& clock, std::int64_t node_id,
                                        std::string_view changed_at, std::int64_t rev, std::string_view reason,
                                        std::optional<int> minimum_delay_minutes, bool commit) {
  // Matching time and revision as well as node ties the retry to the version the caller handled,
  // not to one queued since.
  auto count = con.scalar_int(
      "SELECT retry_count FROM graph_changes WHERE node_id = ? AND at = ? AND revision = ? "
      "AND considered_at IS NULL",
      {node_id, std::string(changed_at), rev});
  if (!count) return std::nullopt;
  const std::int64_t n = *count + 1;
  constexpr std::size_t steps = sizeof(RETRY_DELAYS_MINUTES) / sizeof(RETRY_DELAYS_MINUTES[0]);
  // Turns the retry number into an index and holds it at the last step: retry 1 gives index 0 and
  // 1 minute, retry 4 gives index 3 and 60 minutes, and retry 9 stays at index 3.
  const std::size_t idx = std::min<std::size_t>(static_cast<std::size_t>(n), steps) - 1;
  // The minimum can lengthen the delay but not shorten it: on retry 1 a minimum of 10 gives 10
  // minutes, on retry 4 it stays at 60.
  const int delay = std::max(RETRY_DELAYS_MINUTES[idx], minimum_delay_minutes.value_or(0));
  const std::string after = util::iso_utc(clock.now() + std::chrono::minutes(delay));
  // The reason is cut by characters, not bytes.
  std::string cut;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reason.size() && chars < RETRY_REASON_MAX; ++chars) {
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(reason[i]);
    // The first byte of a UTF-8 character tells its length, so 0xC3 takes two bytes and counts as
    // one character. If the text ends inside a character, substr returns just the bytes that are
    // left.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    cut.append(reason.substr(i, len));
    i += len;
  }
  // Repeats the conditions of the read above, because the version may have been consumed or queued
  // again in between. In that case no row changes and the caller gets none, without a commit.
  const auto changed = con.exec(
      "UPDATE graph_changes SET retry_count = ?, retry_after = ?, retry_reason = ? "
      "WHERE node_id = ? AND at = ? AND revision = ? AND considered_at IS NULL",
      {n, after, cut, node_id, std::string(changed_at), rev});
  if (changed != 1) return std::nullopt;
  if (commit) con.commit();
  return after;
}

// Joins the two columns of the single row with id 1, so identity "g" at revision 7 reads "g:7".
// Without that row the stamp is empty.
std::string revision(Db& con) {
  auto r = con.query_one("SELECT identity, revision FROM graph_revision WHERE id = 1");
  if (!r) return "";
  return r->get_text("identity") + ":" + std::to_string(r->get_int("revision"));
}

}  // namespace kavio::graph
