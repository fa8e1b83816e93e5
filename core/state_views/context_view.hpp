// The context view: what each sense source has delivered and how fresh it
// is, the recorded health metrics and how much of each night recorded sleep
// covers. Read-only; the caller owns the connection (one thread). A night
// without samples reads as having none, never as zero sleep.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::context_view {

inline constexpr int SLEEP_SAMPLE_LIMIT = 20000;
inline constexpr int HEALTH_METRIC_LIMIT = 20;

// "05 Mar, 14:07" in the zone; none for a missing time or one without offset.
std::optional<std::string> time_label(const std::optional<std::string>& instant, const std::string& zone);

// The four sources (browser, health, phone movement, location) with count,
// state, age, latest observation and permission.
nlohmann::ordered_json source_rows(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// One entry per stored health metric in name order, at most 20.
nlohmann::ordered_json health_metrics(store::Db& con, const nlohmann::ordered_json& cfg);
// The seven nights ending today, oldest first: each local day's night runs
// from 15:00 the day before to 15:00 that day, cut off at now.
nlohmann::ordered_json sleep_history(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::state_views::context_view
