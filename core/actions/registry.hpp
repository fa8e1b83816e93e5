// The closed allowlist of what the assistant may do outside the core, and the
// normalisation of an action's parameters before anything is persisted.
//
// Pure code: no database, no clock, no configuration. Every refusal is an
// ActionValidationError whose message is one fixed owner-safe text; the
// caller's parameters are never changed. Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/errors.hpp"

namespace kavio::actions::registry {

class ActionValidationError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

struct ActionType {
  std::string name;
  std::string scope;
  std::vector<std::string> required;
  std::string target;
  std::string default_policy;
  bool owner_request_auto = false;
  bool owner_only = false;
};

// In registry order: the order of every per-type list the system shows.
const std::vector<ActionType>& ACTION_TYPES();
const std::vector<std::string>& UNSUBSCRIBE_METHODS();
inline constexpr long long DEFAULT_MAX_EVENT_MINUTES = 480;
inline constexpr long long DEFAULT_EVENT_MINUTES = 60;

std::string normalize_action_type(const std::string& action_type);
const ActionType& type_for(const std::string& action_type);   // normalises; raises when unregistered
bool is_registered(const std::string& action_type);             // after normalising; never raises
std::string scope_for(const std::string& action_type);
std::string default_policy_for(const std::string& action_type);

// Clamp bounds of model-made times; 0 reads as "not given".
struct Limits {
  long long max_event_minutes = 0;
  long long default_event_minutes = 0;
};

// (start, end, "kept" | "clamped").
std::tuple<std::string, std::string, std::string> calendar_span(const std::string& start, const std::string& end,
                                                                 const std::optional<Limits>& limits = std::nullopt);

nlohmann::ordered_json validate_params(const std::string& action_type, const nlohmann::ordered_json& params,
                                       const std::optional<Limits>& limits = std::nullopt);

std::string target_for(const std::string& action_type, const nlohmann::ordered_json& params);

// A JSON value as text: a string as itself, anything else in its compact form.
std::string as_text(const nlohmann::ordered_json& value);

// Whether an IP literal (IPv4 dotted quad or IPv6, without brackets) lies in
// a special-purpose block: private-use, loopback, link-local, reserved,
// multicast or unspecified. Host names answer false.
bool non_public_ip_literal(const std::string& host);

}  // namespace kavio::actions::registry
