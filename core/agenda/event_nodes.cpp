#include "agenda/event_nodes.hpp"

#include <nlohmann/json.hpp>

#include "graph/project.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::agenda::event_nodes {

using nlohmann::ordered_json;

namespace {

ordered_json object_of(const std::string& text) {
  ordered_json p = ordered_json::parse(text, nullptr, false);
  return p.is_object() ? p : ordered_json::object();
}

std::optional<util::Instant> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, true);
}

EventFacts facts_of(const store::Row& r) {
  return EventFacts{r.get_text("source"), r.get_text("payload"), r.get_text("ts"), r.opt_text("ts_end")};
}

std::optional<std::int64_t> event_id_of(const std::string& ref) {
  if (ref.rfind("event:", 0) != 0) return std::nullopt;
  const std::string rest = ref.substr(6);
  if (rest.empty() || rest.size() > 18) return std::nullopt;
  std::size_t i = (rest[0] == '-' || rest[0] == '+') ? 1 : 0;
  if (i == rest.size()) return std::nullopt;
  for (; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
  return std::stoll(rest);
}

}  // namespace

bool event_holds_block(const EventFacts& row, const std::optional<std::string>& start_at, const std::string& kind) {
  if (row.source != "calendar") {
    const ordered_json p = ordered_json::parse(row.payload, nullptr, false);
    return row.source == "message" && p.is_object() && p.value("temporal_basis", ordered_json()) == "explicit_itinerary";
  }
  if (kind != "anchor" || !start_at) return true;
  const auto start = instant(start_at);
  const auto ts = instant(row.ts);
  const auto end = instant(row.ts_end ? row.ts_end : std::optional<std::string>(row.ts));
  if (!start || !ts || !end) return false;
  return *ts <= *start && (*start == *ts || *start < *end);
}

std::optional<HeldEvent> event_for_block(store::Db& con, const std::optional<std::string>& source_ref,
                                          const std::optional<std::string>& start_at, const std::string& kind) {
  if (!source_ref) return std::nullopt;
  const auto id = event_id_of(*source_ref);
  if (!id) return std::nullopt;
  std::optional<store::Row> event =
      con.query_one("SELECT id, ts, ts_end, source, payload FROM events WHERE id = ?", {*id});
  if (event && !event_holds_block(facts_of(*event), start_at, kind)) event.reset();
  if (!event && start_at) {
    // Compared as instants, not text: stored times come as "Z" and "+00:00".
    const auto start = instant(start_at);
    if (!start) return std::nullopt;
    const std::string at = util::iso_utc(*start);
    std::optional<store::Row> only;
    int found = 0;
    for (const auto& r : con.query("SELECT id, ts, ts_end, source, payload FROM events WHERE source = 'calendar' "
                                   "AND ts <= ? AND COALESCE(ts_end, ts) >= ? ORDER BY id DESC LIMIT ?",
                                   {at, at, MAX_CANDIDATES})) {
      if (!event_holds_block(facts_of(r), start_at, "anchor")) continue;
      if (++found > 1) return std::nullopt;  // never a guess between two events
      only = r;
    }
    event = only;
  }
  if (!event) return std::nullopt;
  return HeldEvent{event->get_int("id"), facts_of(*event)};
}

std::optional<std::int64_t> graph_node_for_ref(store::Db& con, const std::optional<std::string>& source_ref,
                                                const std::optional<std::string>& start_at, const std::string& kind) {
  const auto event = event_for_block(con, source_ref, start_at, kind);
  if (!event) return std::nullopt;
  return graph_node_for_row(con, event->id, event->facts.source, object_of(event->facts.payload), event->facts.ts);
}

std::optional<std::int64_t> graph_node_for_row(store::Db& con, std::int64_t id, const std::string& source,
                                                const ordered_json& payload, const std::string& ts) {
  const std::string key = graph::project::event_node_key(source, payload, id, ts);
  const auto node = con.query_one("SELECT id, status FROM graph_nodes WHERE type = 'event' AND node_key = ?", {key});
  if (!node || node->get_text("status") != "active") return std::nullopt;
  return node->get_int("id");
}

}  // namespace kavio::agenda::event_nodes
