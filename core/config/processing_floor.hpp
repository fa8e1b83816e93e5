// The processing window's floor as the settings give it: automatic first
// consideration only for material whose source time is at or after now
// minus `processing.lookback_hours`. Pure readings of the configuration.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "util/clock.hpp"

namespace kavio::config::processing_floor {

inline constexpr const char* SETTINGS_KEY = "processing.lookback_hours";
inline constexpr int DEFAULT_HOURS = 72;
inline constexpr const char* HOURS_MESSAGE = "Choose a whole number of hours between 1 and 8760.";

// The value back; ValueError(HOURS_MESSAGE) for anything but a whole number
// (booleans included) from 1 to 8760.
int validate_hours(const nlohmann::ordered_json& value);

// Now minus the lookback as UTC text; "" when the setting is absent.
std::string cutoff(const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The later of the cutoff and an existing floor; unreadable text is the
// earliest instant; "" when both are empty.
std::string lower_bound(const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& existing = "");
bool admits(const std::string& timestamp, const std::string& floor);

}  // namespace kavio::config::processing_floor
