// The window's Calendar page: every connected calendar as it really is, for
// one day, week or month. The owner's calendars come from the `events`
// mirror; the plan calendar from the plan mirror's own record
// (plan_calendar_events), so an `events` row naming a plan event is an echo
// and is dropped. A projection: it reads and never writes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::calendar_view {

using Json = nlohmann::ordered_json;

inline constexpr const char* DATE_MESSAGE = "Choose a calendar date in YYYY-MM-DD format.";
inline constexpr const char* PLAN_FALLBACK = "Kavio";
inline constexpr int PLAN_COLOUR = 6;
// Every owner calendar the mirror has seen, whatever the page shows. Its
// WHERE is exactly idx_events_calendar_names's, so the read is a search of
// that index, which holds the name in order: no payload is parsed.
inline constexpr const char* CALENDAR_NAMES =
    "SELECT DISTINCT json_extract(payload, '$.calendar') AS name FROM events "
    "WHERE source = 'calendar' AND json_valid(payload) AND json_type(payload, '$.plan_calendar') IS NULL";

// ValueError for an unreadable date, a year outside 2..9998 or another mode.
Json view(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& date,
          const std::string& mode = "week", const std::set<std::string>& hidden = {});
Json week(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& date);
std::string plan_calendar_name(store::Db& con, const std::string& calendar_id);
// Live plan entries overlapping [start, end) (all without bounds), oldest first.
std::vector<Json> plan_rows(store::Db& con, const std::optional<std::string>& start = std::nullopt,
                            const std::optional<std::string>& end = std::nullopt);
int colour(const std::string& calendar_name);
// Gives lane and lanes to the entries taking part in lane layout.
void _overlaps(Json& entries);
// The sync line and read_at from the calendar heartbeat.
std::pair<std::string, Json> sync_line(store::Db& con, const util::Clock& clock);

}  // namespace kavio::calendar::calendar_view
