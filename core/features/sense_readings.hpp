// Sense readings: one deterministic summary per completed local day of the
// phone's senses, each compared with the owner's own preceding days. The
// body reading bands sleep, steps, heart rate and heart-rate variability
// against the median of the previous week; the routine reading counts
// places by id (never by name or coordinate) and compares the day's first
// movement with its usual time. Today is never read; a day without data has
// no reading. Pure reads on the caller's connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features::sense_readings {

inline constexpr int WINDOW_DAYS = 14;
inline constexpr int BASELINE_DAYS = 7;
inline constexpr int MIN_BASELINE = 3;
inline constexpr int HABIT_DAYS = 4;
inline constexpr int SHIFT_MINUTES = 120;
inline constexpr const char* USUAL = "usual";
inline constexpr const char* NO_BASELINE = "no_baseline";

struct Band {
  const char* metric;
  double low_ratio, high_ratio;
  const char* low_band;
  const char* high_band;
};
inline constexpr std::array<Band, 4> BODY_BANDS = {{
    {"sleep", 0.75, 1.25, "shorter", "longer"},
    {"steps", 0.6, 1.5, "lower", "higher"},
    {"heart_rate", 0.9, 1.1, "lower", "higher"},
    {"hrv", 0.8, 1.2, "lower", "higher"},
}};
// The metric's words in summaries, in BODY_BANDS order.
const char* BODY_WORDS(const std::string& metric);

struct BodyDay {
  std::string day, start, end;
  nlohmann::ordered_json bands = nlohmann::ordered_json::object();   // metric -> band
  std::string summary;
};

struct RoutineDay {
  std::string day, start, end;
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
  std::string summary;
  std::vector<std::string> evidence;
};

std::vector<BodyDay> body_days(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
std::vector<RoutineDay> routine_days(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

bool notable(const nlohmann::ordered_json& bands);
bool routine_notable(const nlohmann::ordered_json& flags);

// The band of a value against its prior values.
std::string _band(const Band& band, double value, const std::vector<double>& prior);
std::string body_summary(const std::string& day, const nlohmann::ordered_json& bands);
std::string routine_summary(const std::string& day, const nlohmann::ordered_json& flags);

}  // namespace kavio::features::sense_readings
