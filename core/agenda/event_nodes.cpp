/*
 * Resolves a plan block's "event:<id>" reference to a stored event, and from there to the active
 * graph node under that event's key. The referenced row is tried first and must pass
 * event_holds_block; when it is gone or fails, calendar rows around the block's start are
 * searched, and a match counts only if exactly one row holds it. NodeFinder keeps its prepared
 * statements, and optionally a map of the active nodes, between calls. The free functions serve
 * single lookups and keep nothing.
 */
#include "agenda/event_nodes.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "graph/project.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::agenda::event_nodes {

using nlohmann::ordered_json;

namespace {

// Does not throw: unreadable text and JSON that is not an object both become {}, so a key can
// still be built for a row with a broken payload.
ordered_json object_of(const std::string& text) {
  ordered_json p = ordered_json::parse(text, nullptr, false);
  return p.is_object() ? p : ordered_json::object();
}

// The flag also admits a time written without a zone, so such rows can still be compared.
std::optional<util::Instant> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, true);
}

std::optional<std::int64_t> event_id_of(const std::string& ref) {
  if (ref.rfind("event:", 0) != 0) return std::nullopt;
  const std::string rest = ref.substr(6);
  // At most 18 characters, sign included, always fit in 64 bits, so stoll below cannot throw for
  // range.
  if (rest.empty() || rest.size() > 18) return std::nullopt;
  std::size_t i = (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
  if (i == rest.size()) return std::nullopt;
  // Every remaining character must be a digit, because stoll alone would read "7x" as 7 and point
  // at the wrong row.
  for (; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
  return std::stoll(rest);
}

}  // namespace

bool event_holds_block(const EventFacts& row, const std::optional<std::string>& start_at, const std::string& kind) {
  if (row.source != "calendar") {
    // Rows from outside the calendar are decided by source and payload alone; their times are
    // never looked at, even for an anchor.
    const ordered_json p = ordered_json::parse(row.payload, nullptr, false);
    return row.source == "message" && p.is_object() && p.value("temporal_basis", ordered_json()) == "explicit_itinerary";
  }
  if (kind != "anchor" || !start_at) return true;
  const auto start = instant(start_at);
  const auto ts = instant(row.ts);
  // An event without an end is treated as ending at its start.
  const auto end = instant(row.ts_end ? row.ts_end : std::optional<std::string>(row.ts));
  if (!start || !ts || !end) return false;
  // The equality lets a zero-length event hold a block at its own moment: with ts and end both
  // 09:00, a start of 09:00 passes and 09:01 does not.
  return *ts <= *start && (*start == *ts || *start < *end);
}

// Each prepared on first use: a single lookup prepares only what it runs.
struct NodeFinder::Statements {
  explicit Statements(store::Db& c) : con(c) {}
  // Resets before handing the statement out, so a cursor left by the last use cannot leak into
  // this one. Bindings are the caller's job on each use.
  store::Stmt& use(std::optional<store::Stmt>& st, const char* sql) {
    if (!st) st.emplace(con.prepare(sql));
    st->reset();
    return *st;
  }
  store::Db& con;
  std::optional<store::Stmt> by_id, holding, node;
  // The active event nodes by key, when read at once.
  std::optional<std::unordered_map<std::string, std::int64_t>> active;
};

namespace {

// The row under a statement's cursor, columns as the selects above name them.
HeldEvent held_of(const store::Stmt& st) {
  // The selects return id, ts, ts_end, source, payload, while EventFacts starts with source and
  // payload, hence the order 3, 4, 1, 2. Change both selects and these indexes together.
  return HeldEvent{st.get_int(0),
                   EventFacts{st.get_text(3), st.get_text(4), st.get_text(1),
                              st.is_null(2) ? std::nullopt : std::optional<std::string>(st.get_text(2))}};
}

}  // namespace

NodeFinder::NodeFinder(store::Db& con) : st_(std::make_unique<Statements>(con)) {}
// Defined here, where Statements is complete; the unique_ptr could not destroy it from the header.
NodeFinder::~NodeFinder() = default;

std::optional<HeldEvent> NodeFinder::event_for_block(const std::optional<std::string>& source_ref,
                                                     const std::optional<std::string>& start_at,
                                                     const std::string& kind) {
  if (!source_ref) return std::nullopt;
  const auto id = event_id_of(*source_ref);
  if (!id) return std::nullopt;
  std::optional<HeldEvent> event;
  {
    store::Stmt& st = st_->use(st_->by_id, "SELECT id, ts, ts_end, source, payload FROM events WHERE id = ?");
    st.bind(1, *id);
    if (st.step()) event = held_of(st);
    st.reset();
  }
  // A row that exists but cannot hold the block is dropped, so a reused id takes the same fallback
  // as a missing one.
  if (event && !event_holds_block(event->facts, start_at, kind)) event.reset();
  if (!event && start_at) {
    // Compared as instants, not text: stored times come as "Z" and "+00:00".
    const auto start = instant(start_at);
    if (!start) return std::nullopt;
    const std::string at = util::iso_utc(*start);
    std::optional<HeldEvent> only;
    int found = 0;
    // The SQL is a coarse filter: its end test is inclusive, so an event ending exactly at the
    // start can come back and is turned away by the check in the loop.
    store::Stmt& st = st_->use(st_->holding,
                               "SELECT id, ts, ts_end, source, payload FROM events WHERE source = 'calendar' "
                               "AND ts <= ? AND COALESCE(ts_end, ts) >= ? ORDER BY id DESC LIMIT ?");
    st.bind_all({at, at, MAX_CANDIDATES});
    while (st.step()) {
      HeldEvent r = held_of(st);
      // "anchor" is passed whatever the block's own kind is, since any other kind skips the
      // interval test and would let every calendar row through.
      if (!event_holds_block(r.facts, start_at, "anchor")) continue;
      if (++found > 1) {  // never a guess between two events
        // The statement is kept for the next lookup, so its open cursor is ended on this early
        // exit too.
        st.reset();
        return std::nullopt;
      }
      only = std::move(r);
    }
    st.reset();
    event = std::move(only);
  }
  return event;
}

std::optional<std::int64_t> NodeFinder::node_for_ref(const std::optional<std::string>& source_ref,
                                                     const std::optional<std::string>& start_at,
                                                     const std::string& kind) {
  const auto event = event_for_block(source_ref, start_at, kind);
  if (!event) return std::nullopt;
  return node_for_row(event->id, event->facts.source, object_of(event->facts.payload), event->facts.ts);
}

void NodeFinder::expect_lookups(std::size_t lookups) {
  if (st_->active || lookups == 0) return;
  // One read of every event node beats a probe per lookup only while there
  // are no more nodes than lookups.
  const auto nodes = st_->con.scalar_int("SELECT count(*) FROM graph_nodes WHERE type = 'event'").value_or(0);
  // The count includes inactive nodes, so it is an upper bound on the map. With 60 lookups
  // expected, 60 nodes are loaded at once, while 61 leave the single probes in place.
  if (nodes < 0 || static_cast<std::size_t>(nodes) > lookups) return;
  // Set before it is filled, so a graph with no active event nodes still answers from the empty
  // map. The map is not refreshed afterwards: later graph changes stay unseen by this finder.
  auto& active = st_->active.emplace();
  active.reserve(static_cast<std::size_t>(nodes));
  auto st = st_->con.prepare("SELECT node_key, id FROM graph_nodes WHERE type = 'event' AND status = 'active'");
  while (st.step()) active.emplace(st.get_text(0), st.get_int(1));
}

std::optional<std::int64_t> NodeFinder::node_for_row(std::int64_t id, const std::string& source,
                                                     const ordered_json& payload, const std::string& ts) {
  if (st_->active && st_->active->empty()) return std::nullopt;  // no key can name a node
  const std::string key = graph::project::event_node_key(source, payload, id, ts);
  if (st_->active) {
    // The map was loaded with active nodes only, so a rejected node and an unknown key both give
    // none, as in the statement path below.
    const auto it = st_->active->find(key);
    return it == st_->active->end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  }
  store::Stmt& st = st_->use(st_->node, "SELECT id, status FROM graph_nodes WHERE type = 'event' AND node_key = ?");
  st.bind(1, key);
  std::optional<std::int64_t> out;
  if (st.step() && st.get_text(1) == "active") out = st.get_int(0);
  st.reset();
  return out;
}

std::optional<HeldEvent> event_for_block(store::Db& con, const std::optional<std::string>& source_ref,
                                          const std::optional<std::string>& start_at, const std::string& kind) {
  // Refuses a bad reference before a finder is built. For many blocks hold one NodeFinder instead,
  // as each call here prepares its statements anew.
  if (!source_ref || !event_id_of(*source_ref)) return std::nullopt;
  return NodeFinder(con).event_for_block(source_ref, start_at, kind);
}

std::optional<std::int64_t> graph_node_for_ref(store::Db& con, const std::optional<std::string>& source_ref,
                                                const std::optional<std::string>& start_at, const std::string& kind) {
  if (!source_ref || !event_id_of(*source_ref)) return std::nullopt;
  return NodeFinder(con).node_for_ref(source_ref, start_at, kind);
}

std::optional<std::int64_t> graph_node_for_row(store::Db& con, std::int64_t id, const std::string& source,
                                                const ordered_json& payload, const std::string& ts) {
  // No holding test and no search here: the caller vouches for the row, and the key comes straight
  // from the values passed in.
  const std::string key = graph::project::event_node_key(source, payload, id, ts);
  const auto node = con.query_one("SELECT id, status FROM graph_nodes WHERE type = 'event' AND node_key = ?", {key});
  if (!node || node->get_text("status") != "active") return std::nullopt;
  return node->get_int("id");
}

}  // namespace kavio::agenda::event_nodes
