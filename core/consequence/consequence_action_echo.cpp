// Action echoes: the calendar entries this program wrote itself come back
// through the mirror as event nodes. They say nothing new about the owner's
// life, so consequence reads and the duties that walk the graph drop them.
#include <map>
#include <set>

#include "actions/executors/calendar.hpp"
#include "consequence/consequence.hpp"
#include "graph/utility_facts.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence {

using nlohmann::ordered_json;
using store::Db;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A mirror row's `source_record_id` is the upstream UID, then ':' and the
// occurrence's start. Our CalDAV writer gives every entry it creates a UID
// in its own pseudo domain; a Google entry is ours when an executed create
// recorded its id (a recurring one's instances carry the series id).
bool written_by_us(Db& con, const std::string& source_record_id) {
  namespace cal = actions::executors::calendar;
  const std::string uid = source_record_id.substr(0, source_record_id.find(':'));
  if (uid.empty()) return false;
  std::string receipt;
  if (ends_with(uid, cal::GOOGLE_UID_SUFFIX)) {
    receipt = "google_event:" + uid.substr(0, uid.size() - std::string(cal::GOOGLE_UID_SUFFIX).size());
  } else {
    if (ends_with(uid, std::string("@") + cal::PSEUDO_DOMAIN)) return true;
    receipt = "caldav_event:" + uid;
  }
  return con
      .scalar_int("SELECT 1 FROM action_outbox WHERE action_type = 'calendar.create' AND status = 'executed'"
                  " AND result = ? LIMIT 1",
                  {receipt})
      .has_value();
}

std::optional<std::int64_t> event_row_id(const std::string& ref) {
  for (const char* prefix : {"events:", "event:"}) {
    const std::string p = prefix;
    if (ref.rfind(p, 0) != 0 || ref.size() == p.size() || ref.size() > p.size() + 18) continue;
    const std::string digits = ref.substr(p.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(digits);
  }
  return std::nullopt;
}

}  // namespace

bool action_echo(Db& con, std::int64_t node_id) {
  const auto node = con.query_one("SELECT type, evidence FROM graph_nodes WHERE id = ?", {node_id});
  if (!node || node->get_text("type") != "event") return false;
  // The event projector cites every mirror row behind the node.
  const ordered_json evidence = ordered_json::parse(node->opt_text("evidence").value_or(""), nullptr, false);
  if (!evidence.is_array()) return false;
  std::set<std::int64_t> rows;
  for (const auto& ref : evidence)
    if (ref.is_string())
      if (const auto id = event_row_id(ref.get<std::string>())) rows.insert(*id);
  for (std::int64_t id : rows) {
    const auto row = con.query_one("SELECT source, payload FROM events WHERE id = ?", {id});
    if (!row || row->opt_text("source").value_or("") != "calendar") continue;
    const ordered_json payload = ordered_json::parse(row->opt_text("payload").value_or(""), nullptr, false);
    const auto rid = util::optional_text(payload, "source_record_id");
    if (rid && written_by_us(con, *rid)) return true;
  }
  return false;
}

std::vector<graph::utility::GraphFact> _without_action_echo(Db& con, std::vector<graph::utility::GraphFact> facts) {
  std::map<std::int64_t, bool> known;
  auto echo = [&](std::int64_t id) {
    auto it = known.find(id);
    if (it == known.end()) it = known.emplace(id, action_echo(con, id)).first;
    return it->second;
  };
  std::vector<graph::utility::GraphFact> out;
  for (auto& f : facts) {
    bool drop = echo(f.anchor_id) || echo(f.node_id);
    for (const auto& step : f.path) {
      if (drop) break;
      drop = echo(step.src_id) || echo(step.dst_id);
    }
    if (!drop) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kavio::consequence
