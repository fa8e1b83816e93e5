// The duty roster's cadence arithmetic: when a duty assignment is next due.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "util/clock.hpp"

namespace kavio::duty_roster {

inline constexpr const char* CADENCE_REFUSAL = "Choose frequent, hourly, daily or weekly";

// `frequent` +5 minutes, `hourly` +1 hour (elapsed time), `daily` 09:00 local
// on the next local day, `weekly` 09:00 local seven local days after today,
// always counted from now (missed rounds are never replayed). Any other
// cadence raises util::ValueError(CADENCE_REFUSAL). Stored time text (UTC).
std::string next_due(const std::string& cadence, util::Instant now, const std::string& zone);

}  // namespace kavio::duty_roster
