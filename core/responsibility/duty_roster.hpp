// The duty roster's cadence arithmetic: when a duty assignment is next due.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "util/clock.hpp"

namespace kavio::duty_roster {

// `frequent` +5 minutes, `hourly` +1 hour, `daily` 09:00 local on the next
// day, `weekly` 09:00 local seven days on; any other cadence reads as daily.
// Stored time text (UTC).
std::string next_due(const std::string& cadence, util::Instant now, const std::string& zone);

}  // namespace kavio::duty_roster
