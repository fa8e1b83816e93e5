// Sensor history: the raw numeric measurements of the phone companion (sound
// level, location accuracy and motion, battery) and the Mac's activity
// samples as series, and for each sense when it was last observed and last
// received. Read-only; values are shown as measured. Called by the state
// series builder only when `sensor_measurements` exists.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::state_views::sensor_history {

struct Measurement {
  const char* kind;
  const char* metric;
  const char* label;
  const char* unit;
  const char* group;
};
const std::vector<Measurement>& MEASUREMENTS();

inline constexpr const char* RMS_NOTE = "Digital level, not calibrated sound pressure. No audio saved.";

// Bucket width for a span of seconds: the first of 10, 60, 300, 3,600 and
// 86,400 that gives at most 3,000 buckets, else 86,400.
long long step_for_span(long long span_seconds);

// Measurement series in table order, then the two Mac series.
std::vector<nlohmann::ordered_json> series(store::Db& con, const std::string& zone);
// {sources, capture_events}.
nlohmann::ordered_json status(store::Db& con, const std::string& zone);
// "29 Jul 10:00:00 BST", "none yet" without a readable time.
std::string time_label(const std::string* text, const std::string& zone);

}  // namespace kavio::state_views::sensor_history
