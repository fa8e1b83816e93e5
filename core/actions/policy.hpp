// The approval policy: for every proposed action, how much of the owner's
// attention it needs (auto, notify_grace, notify_confirm,
// conversation_confirm, forbidden). A pure function of the database, the
// configuration values passed in and the injected clock; no model.
//
// Every function works on the caller's connection. The setters commit their
// own writes with their receipts; disposition() only reads, so it sees the
// caller's uncommitted writes. Setter refusals are util::ValueError.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::policy {

const std::vector<std::string>& VALID_MODES();
const std::vector<std::string>& UNTAPPED_MODES();
bool valid_mode(const std::string& mode);

inline constexpr const char* AGENCY_ENABLED_KEY = "agency.enabled";
inline constexpr const char* MODULE_ERROR_RATE_KEY = "module_routing.error_rate.";
inline constexpr const char* MODULE_THRESHOLD_KEY = "module_policy.auto_threshold.";
inline constexpr const char* CODE_COOLDOWN_KEY = "code_change.cooldown_until";
inline constexpr const char* CODE_CANARY_KEY = "code_change.canary";
inline constexpr double DEFAULT_MODULE_AUTO_THRESHOLD = 0.1;
inline constexpr const char* MODULE_OVERRIDE = "module_policy_override";
inline constexpr const char* MODULE_UNMEASURED = "module_routing_unmeasured";
inline constexpr const char* MODULE_ABOVE_THRESHOLD = "module_routing_error_above_threshold";

bool agency_enabled(store::Db& con);
void set_agency_enabled(store::Db& con, bool enabled);

void set_policy(store::Db& con, const util::Clock& clock, const std::string& scope, const std::string& mode,
                const std::string& reason = "");
std::string configured_mode(store::Db& con, const std::string& action_type);

struct PolicyEntry {
  std::string scope, mode, reason, updated_at, action_type;
};
std::vector<PolicyEntry> list_policies(store::Db& con);

std::optional<double> module_error_rate(store::Db& con, const std::string& module);
double module_threshold(store::Db& con, const std::string& module, std::optional<double> fallback = std::nullopt);
std::optional<std::string> module_auto_gate(store::Db& con, const std::string& module,
                                            std::optional<double> default_threshold = std::nullopt);
std::optional<std::string> module_mode(store::Db& con, const std::string& module, const std::string& action_type);

void set_module_policy(store::Db& con, const util::Clock& clock, const std::string& module,
                       const std::string& action_type, const std::string& mode, const std::string& reason = "");
void clear_module_policy(store::Db& con, const util::Clock& clock, const std::string& module,
                         const std::string& action_type);
// Null clears; else a number (not a boolean) from 0 to 1.
void set_module_threshold(store::Db& con, const util::Clock& clock, const std::string& module,
                          const nlohmann::ordered_json& value);

struct ModulePolicyEntry {
  std::string scope, action_type, mode, shared_mode, origin, reason, updated_at;
  std::optional<std::string> auto_gate;   // unmeasured | above_threshold | measured, for untapped modes
};
std::vector<ModulePolicyEntry> list_module_policies(store::Db& con, const std::string& module,
                                                    std::optional<double> default_threshold = std::nullopt);

struct DispositionInput {
  std::string action_type;
  bool tainted = false;
  std::string proposed_by = "kavio";
  const util::Clock* clock = nullptr;
  std::vector<std::string> grace_granted_scopes;
  std::vector<std::string> taint_auto_scopes;
  nlohmann::ordered_json params;   // null when not given
  std::optional<std::string> module;
  std::optional<double> module_auto_threshold;
};
// (mode, reason codes). Never raises for an unregistered type.
std::pair<std::string, std::vector<std::string>> disposition(store::Db& con, const DispositionInput& in);

// Self-modification lane.
bool code_change_cooldown_active(store::Db& con, const util::Clock& clock);
// Pauses untapped runs for the lane's cooldown_hours; returns the instant it ends.
std::string start_code_change_cooldown(store::Db& con, const util::Clock& clock, const CodeChangeSettings& set);
// Runs started today in the owner's zone.
long long code_change_budget_used(store::Db& con, const std::string& zone, const util::Clock& clock,
                                  std::optional<long long> exclude_id = std::nullopt);
std::optional<nlohmann::ordered_json> read_canary(store::Db& con);
void arm_canary(store::Db& con, const nlohmann::ordered_json& data);
void clear_canary(store::Db& con);
// row: the outbox row as a mapping (id, requires_confirmation).
std::optional<std::string> code_change_execution_block(store::Db& con, const CodeChangeSettings& set,
                                                       const std::string& zone, const util::Clock& clock,
                                                       const nlohmann::ordered_json& row);

}  // namespace kavio::actions::policy
