// The module section of the settings page: one read (snapshot) and one
// owner change (apply), plus the module threshold of the action policy.
// Action rules come from the action registry and its approval policy.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::modules::settings {

inline constexpr const char* MODULE_THRESHOLD_KEY = "module_policy.auto_threshold.";
inline constexpr const char* MODULE_ERROR_RATE_KEY = "module_routing.error_rate.";
inline constexpr double DEFAULT_MODULE_AUTO_THRESHOLD = 0.1;

struct ModeLabel {
  const char* mode;
  const char* label;
};
const std::vector<ModeLabel>& MODES();
std::string mode_label(const std::string& mode);
std::string action_label(const std::string& action_type);
std::vector<std::string> permission_modes(const std::string& action_type);
// The registered action types, in registry order.
const std::vector<std::string>& registered_action_types();

double default_threshold(const nlohmann::ordered_json& cfg);
double module_threshold(store::Db& con, const std::string& module, std::optional<double> fallback = std::nullopt);
std::optional<double> module_error_rate(store::Db& con, const std::string& module);
// Null clears; else a number (not a boolean) from 0 to 1. Writes a
// threshold_set receipt and commits.
void set_module_threshold(store::Db& con, const util::Clock& clock, const std::string& module,
                          const nlohmann::ordered_json& value);

std::string receipt_text(const std::string& kind, const std::string& reason, const std::string& subject,
                         std::int64_t count, const nlohmann::ordered_json& detail);

nlohmann::ordered_json snapshot(store::Db& con, const nlohmann::ordered_json& cfg, bool effective = false);
void apply(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& payload);

}  // namespace kavio::modules::settings
