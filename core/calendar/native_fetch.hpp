// The calendar reads through the native sources server's calendar_snapshot
// tool, under the connections native-calendar-caldav and
// native-calendar-ics-<hash of the name>. A failure of the call itself keeps
// only its code; a failure the server reports keeps its reason and class.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/calendar_caldav.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::native_fetch {

// Throws caldav::CaldavError for a reported failure, mcp::ConnectionFailure
// for a failed call.
CaldavSnapshot caldav(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, util::Instant start,
                      util::Instant end);
// Throws ics::FeedError.
// `left_out` (when given) receives the count of events the read left out.
std::vector<RawOccurrence> ics_feed(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    const std::string& name, util::Instant start, util::Instant end,
                                    std::size_t* left_out = nullptr);

// The tool's work inside the native server: {"transport", "rows", and
// "not_listed" (caldav) or "error" ({message, error_class} for caldav,
// {reason, error_class} for ics), and "left_out": the count of events left
// out (ics) or calendar name -> count (caldav)}.
nlohmann::ordered_json snapshot(const nlohmann::ordered_json& cfg, const std::string& transport, const std::string& name,
                                util::Instant start, util::Instant end);

}  // namespace kavio::calendar::native_fetch
