// day_view: the window's day page as one payload. Today's and tomorrow's
// plans as display-ready blocks in minutes of the configured zone (clipped to
// the civil day), the calendar entries that ask nothing of the owner's time,
// the holding list and the planner's basis. The browser gets numbers and
// labels, never a date to compute.
//
// The payload reads nothing of a request, so any caller with a connection
// (the window route, the companion's snapshot) builds the same record. It
// writes only what reading an agenda writes (the zone reconciliation). The
// source gate lives above this room and is installed at start (set_gate);
// without it every cited block shows as unavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_view {

using Json = nlohmann::ordered_json;

inline constexpr int DAY_VIEW_START_MIN = 480;
inline constexpr int DAY_VIEW_END_MIN = 1320;
inline constexpr const char* SOURCE_UNAVAILABLE = "Source unavailable";

// Atom kind -> life region.
const std::map<std::string, std::string>& _REGIONS();

// The citation checks of the chat room.
struct Gate {
  // A block's citations; none when its evidence is malformed.
  std::function<std::optional<std::vector<std::string>>(const Json& block)> refs;
  // The planner's citation gate, at the payload's clock.
  std::function<bool(store::Db&, const std::vector<std::string>&, const util::Clock&)> planner_refs_allowed;
  // The chat read tools' source check (module: none for any).
  std::function<bool(store::Db&, const std::vector<std::string>&, const std::optional<std::string>& module)>
      refs_allowed;
  // Optional: that same check bound to one connection for many lists, each
  // judged as refs_allowed judges it, its reads shared between the lists.
  std::function<std::function<bool(const std::vector<std::string>&)>(store::Db&)> refs_check;
};
void set_gate(Gate gate);
Gate installed_gate();

// The day-view blocks of one agenda (none: empty). `cfg` null: only the zone.
Json _day_view_blocks(store::Db& con, const std::string& zone, std::optional<std::int64_t> agenda_id, const Json* cfg,
                      const util::Clock& clock, const Gate& gate);
// Copies of the blocks with claim, subject, role_confidence, role_confirmed.
Json _with_event_roles(store::Db& con, const Json& blocks);
// The calendar entries of the local date whose claim is `do` or `notice`.
Json _day_context_events(store::Db& con, const Json& cfg, const std::string& local_date, const util::Clock& clock,
                         const Gate& gate);
std::optional<std::string> _block_region(const std::optional<std::string>& atom_kind);
std::optional<std::string> _anchor_region(store::Db& con, const Json* cfg, const std::optional<std::string>& source_ref);
// "just now", "<n>h" or "<n>d" (halves to even); empty for unreadable text.
std::string _ledger_item_age(const std::string& opened_at, util::Instant now);
// ISO text as an instant; a trailing "Z" is UTC.
std::optional<util::Instant> _dt(const std::string& text);

// The whole payload; every rehydration shares one display batch. `gate`
// null: the installed one.
Json day_payload(store::Db& con, const Json& cfg, const util::Clock& clock, const Gate* gate = nullptr);

}  // namespace kavio::agenda::day_view
