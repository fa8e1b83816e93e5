// The module section of the settings page: one read (snapshot) and one
// owner change (apply), plus the module threshold of the action policy.
// Action rules come from the action registry and its approval policy, which
// stand above this room and reach it through ActionRules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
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
// One action type's rule in a work area, as the approval policy reads it.
struct ActionRule {
  std::string action_type;
  std::string mode;
  std::string shared_mode;
  std::string origin;
  std::optional<std::string> auto_gate;   // unmeasured | above_threshold | measured, for untapped modes
};

// What the block shows and changes of the action policy. Installed once by
// the program; unset, the block lists no action and changes no rule.
struct ActionRules {
  // The registered action types, in registry order.
  std::function<std::vector<std::string>()> types;
  // The rule of every registered type in the module, with the module auto
  // threshold `default_threshold` where the module sets none.
  std::function<std::vector<ActionRule>(store::Db&, const std::string& module, double default_threshold)> list;
  // What the policy does in the module to an action of the type proposed by
  // `proposed_by` ("user" or "kavio"): (mode, reason codes).
  std::function<std::pair<std::string, std::vector<std::string>>(
      store::Db&, const nlohmann::ordered_json& cfg, const std::string& module, const std::string& action_type,
      const std::string& proposed_by, bool tainted, double module_auto_threshold)>
      outcome;
  // The owner's rule of the type everywhere.
  std::function<void(store::Db&, const util::Clock&, const std::string& action_type, const std::string& mode)>
      set_shared;
  // The module's own rule of the type; "shared" clears it.
  std::function<void(store::Db&, const util::Clock&, const std::string& module, const std::string& action_type,
                     const std::string& mode)>
      set_module;
};
void set_action_rules(ActionRules rules);

// The registered action types, in registry order.
std::vector<std::string> registered_action_types();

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
