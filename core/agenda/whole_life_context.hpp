// The typed day context a planner may hand to a model: opaque item ids
// (`item_01` on) and closed, code-typed fields only. The map from an item id
// back to its source ref, the human labels and the versions each item was
// read from stay in the record and never enter the packet.
//
// Contract: `build` and `current` only read, on the caller's connection;
// every unreadable or disallowed input drops its one item, never raises. The
// source-permission and citation checks of the chat room come through
// `set_seams`, installed once at start; unset, they refuse (nothing from the
// calendar is listed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::whole_life_context {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_ITEMS = 48;

struct WholeLifeContext {
  Json packet;                                   // {local_date, horizon, items}
  std::map<std::string, std::string> refs;       // item id -> source ref
  std::set<std::string> candidate_refs;          // item ids that may become confirmed work
  std::set<std::string> tentative;               // item ids of tentative items
  std::map<std::string, std::string> labels;     // item id -> local label
  std::vector<std::pair<std::string, std::string>> versions;
  std::int64_t agenda_id = 0;
  std::string horizon;
  std::vector<std::string> requested;

  bool operator==(const WholeLifeContext&) const = default;
  // Whether `build` with the same arguments gives an equal record now.
  bool current(store::Db& con, const Json& cfg, const util::Clock& clock) const;
};

WholeLifeContext build(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                       const std::string& horizon, const std::vector<std::string>& candidate_refs = {});

// Private text or a protected source by its properties.
bool _private(const Json& props);
// The graph node as {id, type, props, confidence, ...} when it is open now.
std::optional<Json> _open_node(store::Db& con, const util::Clock& clock, std::int64_t node_id);
// The event rows of the refs when every one passes the calendar-source check.
std::optional<std::vector<Json>> _calendar_rows(store::Db& con, const std::vector<Json>& refs,
                                                const std::optional<std::string>& module);

struct Seams {
  // (source, module or none) -> the source may be read.
  std::function<bool(store::Db&, const std::string& source, const std::optional<std::string>& module)> permitted;
  // The citation check of a list of refs.
  std::function<bool(store::Db&, const std::vector<std::string>& refs, const std::optional<std::string>& module,
                     const util::Clock& clock)>
      refs_allowed;
};
void set_seams(Seams seams);

}  // namespace kavio::agenda::whole_life_context
