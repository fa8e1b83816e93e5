/*
 * Answers the map request in one of five forms: the whole graph, one node's neighbourhood, layers
 * by distance, the nodes of one type, or counts by type. graph_map reads the query and picks the
 * form; edge queries then give the ids to load. The neighbourhood and the layers score their nodes
 * from confirmation, edges and open verdicts, and use those scores to order or describe what is
 * drawn. All forms but the whole graph build a JSON tree; that one writes its text directly, so
 * its field names must be kept in step by hand.
 */
#include "views/graph_map.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "graph/nodes.hpp"
#include "graph/links.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::views {

using nlohmann::ordered_json;
using store::Db;
using store::Param;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;
// Used when the limit is missing or does not parse. It bounds the edges of a neighbourhood and the
// nodes of one type; the overview and the depth layers do not use it.
constexpr int DEFAULT_MAP_LIMIT = 120;

// "?, ?, ..." for n bound values (the values themselves are bound).
std::string marks(std::size_t n) {
  // Three gives "?, ?, ?" and zero gives an empty text. The count must equal the number of values
  // bound for that list.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Splits long id lists because SQLite limits the bound values of a statement. With a chunk size of
// c, 2c + 1 ids make calls of c, c and 1; an empty list makes none. The callback sees one chunk at
// a time and has to merge results itself.
template <class F>
void in_chunks(const std::vector<std::int64_t>& ids, F&& fn) {
  for (std::size_t at = 0; at < ids.size(); at += GRAPH_ID_CHUNK) {
    const std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + GRAPH_ID_CHUNK)));
    fn(chunk);
  }
}

// The chunk's ids bound twice, for queries with two IN lists.
std::vector<Param> twice(const std::vector<std::int64_t>& chunk) {
  // The whole chunk comes first and then again, matching the order of the marks in the two lists.
  std::vector<Param> p;
  p.reserve(chunk.size() * 2);
  for (int round = 0; round < 2; ++round)
    for (auto id : chunk) p.emplace_back(id);
  return p;
}

// An integer query value: none when it does not parse; out-of-range values
// saturate, so the caller's clamp places them.
std::optional<long long> parse_int(const std::string& text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  std::string_view digits = (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
  // The sign was taken off by hand because from_chars does not accept a plus. What is left must be
  // all digits, so "12a" and a lone "-" give none.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A limit of thirty nines arrives as 1000000 and is then clamped to 500, instead of falling back
  // to the default as unreadable text does.
  if (r.ec == std::errc::result_out_of_range) return negative ? -1000000 : 1000000;
  return negative ? -v : v;
}

// The first of several equal keys wins, unlike once_equal, which refuses a repeated key.
std::optional<std::string> map_value(const Query& q, const std::string& key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return std::nullopt;
}

// Given exactly once, with that value.
bool once_equal(const Query& q, const std::string& key, const std::string& value) {
  // "connected=1" given twice counts as not given, even though both values match.
  int n = 0;
  bool equal = false;
  for (const auto& [k, v] : q) {
    if (k != key) continue;
    ++n;
    equal = v == value;
  }
  return n == 1 && equal;
}

// Used by the neighbourhood and the depth layers. The overview writes the same six fields as text,
// so a change here has to be made there too.
ordered_json flat_edge(std::int64_t id, std::int64_t src, std::int64_t dst, const std::string& type, double confidence,
                       bool confirmed) {
  return {{"id", id}, {"src", src}, {"dst", dst}, {"type", type}, {"confidence", confidence}, {"confirmed", confirmed}};
}

// A null reads as 0.0. The verdicts use this for their salience column as well.
double confidence_of(const store::Row& r, const char* name) { return r.is_null(name) ? 0.0 : r.get_double(name); }

ordered_json salience_node(const graph::Node& n) {
  return {{"user_confirmed", n.user_confirmed}, {"confidence", n.confidence}, {"type", n.type},
          {"updated_at", n.updated_at}};
}

std::optional<std::string> verdict_of(const std::map<std::int64_t, std::string>& verdicts, std::int64_t id) {
  auto it = verdicts.find(id);
  if (it == verdicts.end()) return std::nullopt;
  return it->second;
}

// The second argument is SQL text set right behind the status test, so it must begin with a blank
// and continue the clause; values belong in params.
std::vector<graph::Node> active_nodes(Db& con, const std::string& where_order, const std::vector<Param>& params) {
  std::vector<graph::Node> out;
  for (const auto& r :
       con.query(std::string("SELECT ") + graph::node_columns() + " FROM graph_nodes WHERE status = 'active'" + where_order,
                 params))
    out.push_back(graph::node_from_row(r));
  return out;
}

std::int64_t count_of(Db& con, const char* sql) { return con.scalar_int(sql).value_or(0); }

// Ends inside its WHERE clause, so callers append " AND ..." or an ORDER BY. An edge counts as
// live when it and both its ends are active; the aliases e, a and b are part of what callers rely
// on.
constexpr const char* LIVE_EDGES =
    " FROM graph_edges e JOIN graph_nodes a ON a.id = e.src_id JOIN graph_nodes b ON b.id = e.dst_id "
    "WHERE e.status = 'active' AND a.status = 'active' AND b.status = 'active'";

// ---- modes ----

// The overview written straight into its readable JSON text (the form
// Exchange::json gives): at 20,000 nodes a tree of one object per node and
// edge cost more than the reads behind it. Each entry goes out as fixed
// pieces of text (separator, quoted key and colon in one) between its values.
class OverviewWriter {
 public:
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // Escapes nothing and is meant for fixed pieces of JSON; stored texts go through text or type.
  void raw(std::string_view text) { out_ += text; }
  void number(std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the buffer cannot run out.
    char buf[24];
    out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  // Comparing bytes instead of values keeps 0.0 and -0.0 apart and lets a repeated NaN reuse its
  // text.
  void number(double v) {
    // Confidences repeat from row to row: the last form is reused.
    if (!has_last_ || std::memcmp(&v, &last_, sizeof v) != 0) {
      last_text_ = util::float_repr(v);
      last_ = v;
      has_last_ = true;
    }
    out_ += last_text_;
  }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void text(std::string_view v) { util::append_json_string(out_, v); }
  // A type's text: types repeat from row to row, so the last one written is
  // kept and its escaped form reused.
  void type(std::string_view v) {
    if (v != last_type_) {
      last_type_.assign(v);
      last_type_text_.clear();
      util::append_json_string(last_type_text_, v);
    }
    out_ += last_type_text_;
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  double last_ = 0;
  // Without this flag a first value of 0.0 would equal the initial last_ and write its still empty
  // text.
  bool has_last_ = false;
  std::string last_text_;
  std::string last_type_, last_type_text_;
};

// Has to list the types that _graph_local_label labels from other rows. A type handled there but
// missing here would show its plain title in the overview.
bool local_label_type(const std::string& type) { return type == "thread" || type == "contact" || type == "participant"; }

// Reads the nodes first and sorts them by how they are labelled, restores the plain titles in one
// go and labels the rest one by one. Then it writes the nodes and streams the edges behind them.
// An error at any step ends the transaction opened here and goes on to the caller.
std::string overview(Db& con) {
  // One read transaction: nodes and edges from one snapshot.
  const bool own_tx = !con.in_transaction();
  // A transaction the caller already holds is used as it is and left open for the caller to end.
  if (own_tx) con.begin();
  OverviewWriter w;
  std::int64_t focus = 0, total_nodes = 0, total_edges = 0;
  bool has_focus = false;
  try {
    // Only the columns the labels and the reply need, read by position, and
    // of each node only what the reply shows kept.
    struct Shown {
      std::int64_t id;
      std::string type;
      double confidence;
      bool confirmed;
    };
    // Keeps the reply's order; the other lists point into it. For a person, a thread and a place,
    // texts holds two titles, text_at holds 0 and 2, and local holds the thread with position 1.
    std::vector<Shown> all;
    std::vector<std::string> texts;
    std::vector<std::size_t> text_at;
    std::vector<std::pair<std::size_t, graph::Node>> local;   // labelled from other rows
    // One node is refilled for each row, so the fields its label is made from must be set or
    // cleared each time, or a value of the row before would show.
    graph::Node n;
    n.status = "active";
    auto ns = con.prepare(
        "SELECT id, type, node_key, label, props, confidence, user_confirmed FROM graph_nodes WHERE status = 'active' "
        "ORDER BY id");
    // The node's texts are read into the same strings row after row.
    while (ns.step()) {
      n.id = ns.get_int(0);
      n.type.assign(ns.text_view(1));
      // The key tells the owner's node; of the labels only the local ones read it.
      const std::string_view key = ns.text_view(2);
      const bool is_local = local_label_type(n.type);
      if (is_local) n.node_key.assign(key);
      if (ns.is_null(3)) n.label.clear();
      else n.label.assign(ns.text_view(3));
      // The empty object lets _graph_display_text take its short way without parsing.
      if (ns.is_null(4)) n.props_text.assign("{}");
      else n.props_text.assign(ns.text_view(4));
      n.confidence = ns.is_null(5) ? graph::DEFAULT_CONFIDENCE : ns.get_double(5);
      n.user_confirmed = ns.is_null(6) ? 0 : static_cast<int>(ns.get_int(6));
      // Finds the owner's node in passing, without another query; the focus is written as null
      // when there is none.
      if (n.type == "person" && key == "owner") {
        focus = n.id;
        has_focus = true;
      }
      if (is_local) {
        // Stores a copy, as the next row overwrites n.
        local.emplace_back(all.size(), n);
      } else {
        texts.push_back(_graph_display_text(n));
        text_at.push_back(all.size());
      }
      all.push_back(Shown{n.id, n.type, n.confidence, n.user_confirmed == 1});
    }
    // The results are matched back by position, so they must come in the order of texts.
    auto restored = privacy::rehydrate_many(con, texts);
    std::vector<std::string> labels(all.size());
    for (std::size_t k = 0; k < text_at.size(); ++k) labels[text_at[k]] = std::move(restored[k]);
    privacy::DisplayBatch display;
    for (auto& [at, node] : local) labels[at] = _graph_local_label(con, &node);
    // About a hundred bytes a node and three edges a node: one allocation
    // for a graph of the usual shape.
    w.reserve(all.size() * 400 + 256);
    w.raw(R"({"scope": "all", "status": "active", "nodes": [)");
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& shown = all[i];
      w.raw(i == 0 ? R"({"id": )" : R"(, {"id": )");
      w.number(shown.id);
      w.raw(R"(, "type": )");
      w.type(shown.type);
      // No longer in bytes than the cut in characters: nothing to cut.
      if (labels[i].size() > GRAPH_LABEL_MAX) labels[i] = privacy::cut_chars(labels[i], GRAPH_LABEL_MAX);
      w.raw(R"(, "label": )");
      w.text(labels[i]);
      w.raw(R"(, "confidence": )");
      w.number(shown.confidence);
      w.raw(shown.confirmed ? R"(, "confirmed": true})" : R"(, "confirmed": false})");
    }
    total_nodes = static_cast<std::int64_t>(all.size());
    w.raw(R"(], "edges": [)");
    auto st = con.prepare(std::string("SELECT e.id, e.src_id, e.dst_id, e.type, e.confidence, e.user_confirmed") +
                          LIVE_EDGES + " ORDER BY e.id");
    while (st.step()) {
      // The counter also decides the separator: the first edge gets none, later ones start with a
      // comma, and after the loop it holds the total.
      w.raw(total_edges++ == 0 ? R"({"id": )" : R"(, {"id": )");
      w.number(st.get_int(0));
      w.raw(R"(, "src": )");
      w.number(st.get_int(1));
      w.raw(R"(, "dst": )");
      w.number(st.get_int(2));
      w.raw(R"(, "type": )");
      w.type(st.text_view(3));
      w.raw(R"(, "confidence": )");
      // One read of each nullable column: its kind and value together.
      const store::Value confidence = st.value(4);
      // Null becomes 0.0 as in confidence_of, and an integer cell is widened so it is written in
      // the same floating form. A text cell makes std::get throw.
      if (std::holds_alternative<std::nullptr_t>(confidence)) w.number(0.0);
      else if (const auto* whole = std::get_if<std::int64_t>(&confidence)) w.number(static_cast<double>(*whole));
      else w.number(std::get<double>(confidence));
      const store::Value confirmed = st.value(5);
      const auto* flag = std::get_if<std::int64_t>(&confirmed);
      // A flag that is neither null nor an integer raises the same exception, so the whole reply
      // fails rather than showing the edge as unconfirmed.
      if (!flag && !std::holds_alternative<std::nullptr_t>(confirmed)) throw std::bad_variant_access();
      w.raw(flag && *flag == 1 ? R"(, "confirmed": true})" : R"(, "confirmed": false})");
    }
  } catch (...) {
    if (own_tx) con.rollback();
    throw;
  }
  if (own_tx) con.rollback();   // read-only
  // The totals follow the lists because the number of edges is known only once they have been
  // written.
  w.raw(R"(], "focus": )");
  w.raw(has_focus ? std::to_string(focus) : std::string("null"));
  w.raw(R"(, "total_nodes": )" + std::to_string(total_nodes) + R"(, "total_edges": )" + std::to_string(total_edges) +
        "}");
  return w.take();
}

// An edge as seen from one node: out is true when that node is the source, and the other_ fields
// describe the far end.
struct Incident {
  std::int64_t id;
  std::string type;
  double confidence;
  bool confirmed;
  bool out;
  std::int64_t other_id;
  std::string other_type;
};

// Ordered by edge id, which gives the stable sort in neighbourhood a fixed starting order. An edge
// from the node to itself appears once, as outgoing.
std::vector<Incident> live_incident(Db& con, std::int64_t node_id) {
  std::vector<Incident> out;
  for (const auto& r : con.query(
           "SELECT e.id, e.type, e.confidence, e.user_confirmed, e.src_id = ?1 AS is_out, o.id AS other_id, "
           "o.type AS other_type FROM graph_edges e JOIN graph_nodes o ON o.id = CASE WHEN e.src_id = ?1 THEN "
           "e.dst_id ELSE e.src_id END WHERE (e.src_id = ?1 OR e.dst_id = ?1) AND e.status = 'active' AND "
           "o.status = 'active' ORDER BY e.id",
           {node_id})) {
    out.push_back({r.get_int("id"), r.get_text("type"), confidence_of(r, "confidence"),
                   !r.is_null("user_confirmed") && r.get_int("user_confirmed") == 1, r.get_int("is_out") == 1,
                   r.get_int("other_id"), r.get_text("other_type")});
  }
  return out;
}

ordered_json edge_entries(const std::vector<Incident>& edges) {
  ordered_json list = ordered_json::array();
  for (const auto& e : edges) list.push_back({{"user_confirmed", e.confirmed ? 1 : 0}, {"confidence", e.confidence}});
  return list;
}

// Types not in the table get 9 and so come after claims, which have 8.
int neighbour_rank(const std::string& type) {
  const auto& order = GRAPH_NEIGHBOUR_ORDER();
  auto it = order.find(type);
  return it == order.end() ? 9 : it->second;
}

// The limit applies to edges, and the nodes follow from the edges kept. The degree still counts
// all live edges, so the page can tell how many are not shown.
ordered_json neighbourhood(Db& con, const graph::Node& focus, int limit, util::Instant now) {
  auto incident = live_incident(con, focus.id);
  const auto degree = static_cast<std::int64_t>(incident.size());
  std::vector<Incident> kept = incident;
  // Confirmed edges come first, then the rank of the other node's type, then confidence; ties stay
  // in edge order. A confirmed claim at 0.2 thus precedes an unconfirmed person at 0.9.
  std::stable_sort(kept.begin(), kept.end(), [](const Incident& a, const Incident& b) {
    if (a.confirmed != b.confirmed) return a.confirmed;
    const int ra = neighbour_rank(a.other_type), rb = neighbour_rank(b.other_type);
    if (ra != rb) return ra < rb;
    return a.confidence > b.confidence;
  });
  if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));

  std::vector<graph::Node> others;
  // Starting with the focus keeps an edge to itself from adding the node again; a neighbour
  // reached by several edges is loaded once.
  std::set<std::int64_t> seen = {focus.id};
  for (const auto& e : kept) {
    if (!seen.insert(e.other_id).second) continue;
    if (auto n = graph::get_node(con, e.other_id)) others.push_back(*n);
  }
  std::vector<std::int64_t> ids = {focus.id};
  for (const auto& n : others) ids.push_back(n.id);
  const auto verdicts = _graph_node_verdicts(con, ids);
  privacy::DisplayBatch display;
  // The focus is scored with all its live edges, not just those kept, and each neighbour with its
  // own, which takes one more query per neighbour.
  auto brief = [&](const graph::Node& n, const std::vector<Incident>& edges) {
    const double s = graph::links::drawing_salience(salience_node(n), edge_entries(edges), now, GRAPH_NEIGHBOUR_ORDER(),
                                                    verdict_of(verdicts, n.id));
    return _graph_node_brief(con, n, s);
  };
  ordered_json nodes = ordered_json::array();
  nodes.push_back(brief(focus, incident));
  for (const auto& n : others) nodes.push_back(brief(n, live_incident(con, n.id)));
  ordered_json edges = ordered_json::array();
  for (const auto& e : kept) {
    // Restores source and target from the focus's point of view: an incoming edge has the other
    // node as its source.
    const std::int64_t src = e.out ? focus.id : e.other_id;
    const std::int64_t dst = e.out ? e.other_id : focus.id;
    edges.push_back(flat_edge(e.id, src, dst, e.type, e.confidence, e.confirmed));
  }
  // The number shown must be read before the edges are moved away; a braced list is evaluated from
  // left to right, so this order matters.
  return {{"focus", focus.id},
          {"degree", degree},
          {"shown", static_cast<std::int64_t>(edges.size())},
          {"nodes", std::move(nodes)},
          {"edges", std::move(edges)}};
}

ordered_json caps_json() {
  ordered_json caps = ordered_json::array();
  for (int c : DEPTH_CAPS) caps.push_back(c);
  return caps;
}

// Walks outward one step per layer, keeping apart the nodes reached and the nodes drawn. Caps and
// the connected option limit what is drawn, but not how far the walk goes.
ordered_json depth_dive(Db& con, const graph::Node& focus, int depth, bool connected, util::Instant now) {
  // Later code uses the layer number as an index into DEPTH_CAPS, so this range has to stay within
  // that table.
  depth = std::clamp(depth, 1, 4);
  // Holds the active nodes reached so far and doubles as the visited set, which puts a node in the
  // layer of its shortest distance.
  std::map<std::int64_t, graph::Node> pool = {{focus.id, focus}};
  std::map<std::int64_t, double> salience;
  // Expects the ids of the batch to be in pool already, since pool.at throws otherwise. Here
  // confirmed edges alone enter the score: a count of three becomes three entries with
  // user_confirmed 1.
  auto score = [&](const std::vector<std::int64_t>& batch) {
    const auto confirmed = _confirmed_edge_counts(con, batch);
    const auto verdicts = _graph_node_verdicts(con, batch);
    for (auto id : batch) {
      ordered_json entries = ordered_json::array();
      if (auto it = confirmed.find(id); it != confirmed.end())
        for (std::int64_t i = 0; i < it->second; ++i) entries.push_back({{"user_confirmed", 1}});
      salience[id] = graph::links::drawing_salience(salience_node(pool.at(id)), entries, now, GRAPH_NEIGHBOUR_ORDER(),
                                                    verdict_of(verdicts, id));
    }
  };
  score({focus.id});
  std::vector<std::vector<std::int64_t>> layers = {{focus.id}};
  std::vector<std::int64_t> frontier = {focus.id};
  for (int layer = 1; layer <= depth; ++layer) {
    std::vector<std::int64_t> reached;
    for (auto id : _active_neighbour_ids(con, frontier)) {
      if (pool.count(id)) continue;
      auto n = graph::get_node(con, id);
      // The neighbour query tests the edge's status alone, so the node's own status is tested
      // here. Inactive nodes stay out of the pool, and no path runs through them.
      if (!n || n->status != "active") continue;
      pool.emplace(id, *n);
      reached.push_back(id);
    }
    // The walk may end before the asked depth, so there can be fewer layers than depth plus one.
    if (reached.empty()) break;
    score(reached);
    std::vector<std::int64_t> candidates = reached;
    // Keeps the candidates that touch a node drawn in the layer before. Without this option a
    // drawn node may hang from one that was reached but cut by the cap.
    if (connected) {
      const auto near = _active_neighbour_ids(con, layers.back());
      std::erase_if(candidates, [&](std::int64_t id) { return !near.count(id); });
    }
    // Highest salience first, then the lower id, so equal scores are cut the same way each time.
    // The scores must be set before this sort runs.
    std::sort(candidates.begin(), candidates.end(), [&](std::int64_t a, std::int64_t b) {
      if (salience[a] != salience[b]) return salience[a] > salience[b];
      return a < b;
    });
    const auto cap = static_cast<std::size_t>(DEPTH_CAPS[layer]);
    if (candidates.size() > cap) candidates.resize(cap);
    layers.push_back(candidates);
    // Distance runs through every reached node, drawn or not.
    frontier = reached;
  }
  std::vector<std::int64_t> drawn;
  ordered_json layer_json = ordered_json::array();
  // Layers share no ids, because a node enters the pool once, so the joined list has no
  // duplicates.
  for (const auto& l : layers) {
    layer_json.push_back(l);
    drawn.insert(drawn.end(), l.begin(), l.end());
  }
  const auto degrees = _degrees(con, drawn);
  privacy::DisplayBatch display;
  ordered_json nodes = ordered_json::array();
  // degrees.at cannot throw here, as _degrees returns an entry for each id it is given.
  for (auto id : drawn) nodes.push_back(_graph_node_brief(con, pool.at(id), salience[id], degrees.at(id)));
  return {{"focus", focus.id},
          {"depth", depth},
          {"caps", caps_json()},
          {"layers", std::move(layer_json)},
          {"nodes", std::move(nodes)},
          {"edges", _edges_among(con, drawn)},
          {"total_nodes", count_of(con, "SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'")},
          {"total_edges", count_of(con, "SELECT COUNT(*) FROM graph_edges WHERE status = 'active'")}};
}

// The count covers all active nodes of the type, while the list stops at the limit.
ordered_json by_type(Db& con, const std::string& type, int limit) {
  const auto count = con.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active' AND type = ?", {type});
  privacy::DisplayBatch display;
  ordered_json nodes = ordered_json::array();
  for (const auto& n : graph::recent_nodes(con, type, std::string("active"), limit))
    nodes.push_back(_graph_node_brief(con, n));
  return {{"type", type}, {"count", count.value_or(0)}, {"nodes", std::move(nodes)}};
}

// Totals are summed from the same rows as the groups, so they agree with them. Edges are counted
// by their own status alone, so the total may be higher than in the overview, which also needs
// both ends active.
ordered_json counts(Db& con) {
  ordered_json groups = ordered_json::array(), edge_groups = ordered_json::array();
  std::int64_t total_nodes = 0, total_edges = 0;
  for (const auto& r : con.query("SELECT type, COUNT(*) AS n FROM graph_nodes WHERE status = 'active' GROUP BY type "
                                 "ORDER BY n DESC, type")) {
    groups.push_back({{"type", r.get_text("type")}, {"count", r.get_int("n")}});
    total_nodes += r.get_int("n");
  }
  for (const auto& r : con.query("SELECT type, COUNT(*) AS n FROM graph_edges WHERE status = 'active' GROUP BY type "
                                 "ORDER BY n DESC, type")) {
    edge_groups.push_back({{"type", r.get_text("type")}, {"count", r.get_int("n")}});
    total_edges += r.get_int("n");
  }
  return {{"groups", std::move(groups)},
          {"edge_groups", std::move(edge_groups)},
          {"total_nodes", total_nodes},
          {"total_edges", total_edges}};
}

}  // namespace

// Both neighbour_rank and the salience scoring receive this table, so a change reaches the order
// of a neighbourhood and the scoring input together.
const std::map<std::string, int>& GRAPH_NEIGHBOUR_ORDER() {
  static const std::map<std::string, int> order = {{"person", 0}, {"contact", 0}, {"obligation", 1}, {"event", 2},
                                                   {"place", 3},  {"thread", 4},  {"participant", 5}, {"claim", 8}};
  return order;
}

// Follows edges in both directions. The result may contain ids that were passed in, when two of
// them are linked, so depth_dive filters it against its pool.
std::set<std::int64_t> _active_neighbour_ids(Db& con, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  in_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    const std::string m = marks(chunk.size());
    for (const auto& r : con.query("SELECT dst_id AS id FROM graph_edges WHERE status = 'active' AND src_id IN (" + m +
                                       ") UNION SELECT src_id FROM graph_edges WHERE status = 'active' AND dst_id IN (" +
                                       m + ")",
                                   twice(chunk)))
      out.insert(r.get_int("id"));
  });
  return out;
}

// Not split into chunks: both ends must be in the list, and an edge between two chunks would be
// lost. The empty case returns early, before a query with empty lists is built.
ordered_json _edges_among(Db& con, const std::vector<std::int64_t>& ids) {
  ordered_json edges = ordered_json::array();
  if (ids.empty()) return edges;
  const std::string m = marks(ids.size());
  std::vector<Param> params;
  for (int round = 0; round < 2; ++round)
    for (auto id : ids) params.emplace_back(id);
  for (const auto& r : con.query("SELECT id, src_id, dst_id, type, confidence, user_confirmed FROM graph_edges "
                                 "WHERE status = 'active' AND src_id IN (" + m + ") AND dst_id IN (" + m +
                                     ") ORDER BY id",
                                 params))
    edges.push_back(flat_edge(r.get_int("id"), r.get_int("src_id"), r.get_int("dst_id"), r.get_text("type"),
                              confidence_of(r, "confidence"),
                              !r.is_null("user_confirmed") && r.get_int("user_confirmed") == 1));
  return edges;
}

namespace {

// Counts the live edges at each id, as source and as target. Ids without any are missing from the
// result, so callers must supply the zero.
std::map<std::int64_t, std::int64_t> end_counts(Db& con, const std::vector<std::int64_t>& ids, bool confirmed_only) {
  std::map<std::int64_t, std::int64_t> out;
  in_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    const std::string m = marks(chunk.size());
    const std::string filter = confirmed_only ? " AND e.user_confirmed = 1" : "";
    // Degrees count an edge once per distinct end; confirmed counts count
    // each end that is the node.
    const std::string self = confirmed_only ? "" : " AND e.dst_id != e.src_id";
    // UNION ALL keeps one row per edge; a plain UNION would merge equal ids and count 1. For edges
    // 7 to 9, 9 to 7 and 7 to 7, node 7 gets a degree of 3, as the target half skips the last; if
    // all are confirmed, its confirmed count is 4.
    for (const auto& r : con.query(
             std::string("SELECT id, COUNT(*) AS n FROM (SELECT e.src_id AS id") + LIVE_EDGES + filter +
                 " AND e.src_id IN (" + m + ") UNION ALL SELECT e.dst_id" + LIVE_EDGES + filter + self +
                 " AND e.dst_id IN (" + m + ")) GROUP BY id",
             twice(chunk)))
      out[r.get_int("id")] = r.get_int("n");
  });
  return out;
}

}  // namespace

std::map<std::int64_t, std::int64_t> _degrees(Db& con, const std::vector<std::int64_t>& ids) {
  auto counted = end_counts(con, ids, false);
  std::map<std::int64_t, std::int64_t> out;
  // Fills in zero for nodes without live edges, so callers can look up any id they passed.
  for (auto id : ids) out[id] = counted.count(id) ? counted[id] : 0;
  return out;
}

std::map<std::int64_t, std::int64_t> _confirmed_edge_counts(Db& con, const std::vector<std::int64_t>& ids) {
  return end_counts(con, ids, true);
}

std::map<std::int64_t, std::string> _graph_node_verdicts(Db& con, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> out;
  in_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    std::vector<Param> keys;
    // The key joins the kind and the node id, as in "graph.consequence:42"; the loop below gets
    // the id back from behind the colon.
    for (auto id : chunk) keys.emplace_back("graph.consequence:" + std::to_string(id));
    for (const auto& r : con.query("SELECT key, salience FROM gaps WHERE kind = 'graph.consequence' AND closed_at IS "
                                   "NULL AND key IN (" + marks(chunk.size()) + ")",
                                   keys)) {
      const std::string key = r.get_text("key");
      const auto id = std::stoll(key.substr(key.find(':') + 1));
      const double s = confidence_of(r, "salience");
      auto& v = out[id];
      // "remind" wins whatever the order of the rows: after a salience of 0.7 a later 0.2 finds
      // the text set and leaves it. A null salience counts as 0.0 and gives "changed".
      if (s >= 0.5) v = "remind";
      else if (v.empty()) v = "changed";
    }
  });
  return out;
}

// The forms are tried in a fixed order: scope, focus, depth, type, and counts when none of them
// applies. With both focus and depth the layers start at that node.
GraphReply graph_map(Db& con, const Query& q, util::Instant now) {
  const auto limit_v = parse_int(map_value(q, "limit").value_or(""));
  // A limit of 9999 becomes 500 and 0 becomes 1, so the code behind can rely on a positive number.
  const int limit = static_cast<int>(std::clamp<long long>(limit_v.value_or(DEFAULT_MAP_LIMIT), 1, 500));
  const auto depth_v = parse_int(map_value(q, "depth").value_or(""));
  const long long depth = depth_v.value_or(0);
  const bool connected = once_equal(q, "connected", "1");

  // The answer travels in the text field and the body stays null.
  if (once_equal(q, "scope", "all")) return {200, nullptr, overview(con)};

  const std::string focus_text = map_value(q, "focus").value_or("");
  if (!focus_text.empty()) {
    const auto id = parse_int(focus_text);
    // Text that is no number is a bad request, while a number without an active node is reported
    // as not found.
    if (!id) return {400, {{"error", "focus must be a node id"}}};
    const auto node = graph::get_node(con, *id);
    if (!node || node->status != "active") return {404, {{"error", "no such node"}}};
    if (depth > 0) return {200, depth_dive(con, *node, static_cast<int>(std::min<long long>(depth, 4)), connected, now)};
    return {200, neighbourhood(con, *node, limit, now)};
  }

  if (depth > 0) {
    // Without a focus the walk starts at the owner's node. If that is missing or inactive, it
    // starts at the active node with the lowest id, confirmed ones first.
    std::optional<graph::Node> start = graph::get_node_by_key(con, "person", "owner");
    if (!start || start->status != "active") {
      const auto first_active = active_nodes(con, " ORDER BY CASE WHEN user_confirmed = 1 THEN 0 ELSE 1 END, id LIMIT 1", {});
      start = first_active.empty() ? std::nullopt : std::optional<graph::Node>(first_active.front());
    }
    // An empty graph is no error: the reply has the same keys as depth_dive with a null focus, so
    // the page reads one shape.
    if (!start) {
      return {200,
              {{"focus", nullptr},
               {"depth", std::clamp<long long>(depth, 1, 4)},
               {"caps", caps_json()},
               {"layers", ordered_json::array()},
               {"nodes", ordered_json::array()},
               {"edges", ordered_json::array()},
               {"total_nodes", 0},
               {"total_edges", 0}}};
    }
    return {200, depth_dive(con, *start, static_cast<int>(std::min<long long>(depth, 4)), connected, now)};
  }

  const std::string type = map_value(q, "type").value_or("");
  if (!type.empty()) return {200, by_type(con, type, limit)};
  return {200, counts(con)};
}

}  // namespace kavio::views
