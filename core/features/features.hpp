// The feature layer: small numbers about the owner's week and day (sleep,
// heart-rate trends, movement, daylight, workouts, phone use, admin load,
// promises, calendar load), each a pure function of the database, the
// configured zone and the clock that gives a number or nothing. A number is
// the feature's current value and that day's history row; nothing retires
// the current value (never a zero) and leaves history alone.
//
// compute_features commits once; a failed run leaves every row as it was.
// Connections are the caller's and live on one thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features {

inline constexpr int BASELINE_DAYS = 30;
inline constexpr int RECENT_DAYS = 7;
inline constexpr int MIN_BASELINE_DAYS = 10;
inline constexpr int MIN_RECENT_DAYS = 4;
inline constexpr int MIN_GYM_BASELINE = 3;
inline constexpr std::chrono::hours EVENING_START{18};
inline constexpr std::chrono::hours EVENING_END{23};

using FeatureFn = std::function<std::optional<double>(store::Db&, const nlohmann::ordered_json&, const util::Clock&)>;
struct FeatureEntry {
  std::string name, window;
  FeatureFn fn;
};
// The 14 entries in evaluation order (movement_volume has 24h and 7d).
const std::vector<FeatureEntry>& FEATURES();

// Rows written this run (0 to 14); commits once.
int compute_features(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// (sum of value, 0 when none; number of samples) of a metric over [lo, hi).
std::pair<double, long long> _sum_metric(store::Db& con, const std::string& metric, const std::string& lo,
                                         const std::string& hi);
std::optional<double> _mean_metric(store::Db& con, const std::string& metric, const std::string& lo,
                                   const std::string& hi);
// [15:00 local on d - 1, 15:00 local on d), each bound with its own offset.
std::pair<util::Instant, util::Instant> _night_window(std::chrono::year_month_day d, const std::string& zone);
bool _calendar_ever_synced(store::Db& con);

// The owner's local date of an instant.
std::chrono::year_month_day local_date(util::Instant t, const std::string& zone);
// A local wall time in the zone as a UTC instant (a skipped time is read with
// the offset before the change, a repeated one as its first occurrence).
util::Instant local_to_utc(std::chrono::year_month_day d, std::chrono::seconds time_of_day, const std::string& zone);

}  // namespace kavio::features
