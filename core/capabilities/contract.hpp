// The one vocabulary in which every surface states what a capability can do:
// nine states, who moves next, where the owner goes, the raw signals of a
// check and the single precedence that turns signals into a state.
//
// Pure: no database, configuration, clock or I/O. Capability texts are
// assembled only from fixed words, counts and times. Tri-state signals keep
// null apart from false: null never satisfies a test for false and never
// lifts a row to READY. Everything here is safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavio::capabilities {

using Tri = std::optional<bool>;

enum class State { READY, IDLE, VERIFYING, DEGRADED, BLOCKED, PAUSED, SETUP_REQUIRED, UNAVAILABLE, DEFERRED };
enum class Owner { KAVIO, USER, TIME, NONE };

// In declaration order: the order of the state list and the state counts.
const std::vector<State>& ALL_STATES();
std::string wire(State s);
std::optional<State> state_from_wire(const std::string& word);
std::string STATE_LABEL(State s);
std::string GENERIC_MEANING(State s);
Owner DEFAULT_OWNER(State s);
std::string wire(Owner o);
std::string OWNER_LABEL(Owner o);

bool in_calm(State s);     // READY, IDLE, VERIFYING, DEFERRED
bool in_usable(State s);   // READY, IDLE, VERIFYING, DEGRADED
bool in_fault(State s);    // DEGRADED, BLOCKED

inline constexpr const char* PAGE = "page";
inline constexpr const char* CONTROL = "control";
inline constexpr const char* RETRY = "retry";
inline constexpr const char* EXTERNAL = "external";
const std::vector<std::string>& ENABLING_KINDS();

struct Route {
  std::string label;
  std::string target;
  std::string kind = PAGE;
  nlohmann::ordered_json as_dict() const;
  bool operator==(const Route&) const = default;
};

struct Signals {
  bool built = true;
  Tri configured, permitted, active, healthy;
  bool idle = false, partial = false, switchable = false, deferred = false, component_missing = false,
       check_failed = false;
};

struct CapabilityState {
  std::string key, label;
  State state = State::VERIFYING;
  std::string meaning, evidence;
  Owner owner = Owner::NONE;
  std::string still_works, fallback, verified_by, deferred_reason;
  std::optional<Route> route;
  bool optional = false;
  bool trusted = false;
  std::vector<std::string> degraded_resources;
  std::optional<std::string> last_attempt, last_success, freshness, retry_at;
  // A row this machine cannot run: what it lacks here (package or program
  // names) and what would bring it. Shown only when known.
  std::vector<std::string> missing_here;
  std::string brings_it;

  bool is_problem() const;
  CapabilityState with_trust(bool trusted) const;
  nlohmann::ordered_json as_dict() const;
};

State derive_state(const Signals& s);
Signals signals_from_legacy(const nlohmann::ordered_json& row);
State state_of(const nlohmann::ordered_json& row);
bool is_problem(State s, bool optional = false);

// The further fields of build(), passed through unchanged.
struct Extra {
  std::string still_works, fallback, verified_by, deferred_reason;
  bool optional = false;
  std::vector<std::string> degraded_resources;
  std::optional<std::string> last_attempt, last_success, freshness, retry_at;
  std::vector<std::string> missing_here;
  std::string brings_it;
};

CapabilityState build(const std::string& key, const std::string& label, const Signals& signals,
                      const std::string& evidence, const std::string& meaning = "",
                      std::optional<Owner> owner = std::nullopt, std::optional<Route> route = std::nullopt,
                      const Extra& extra = {});

// One owner-facing sentence, from the same fields the window shows.
std::string line(const CapabilityState& row);
std::string line(const nlohmann::ordered_json& row);

}  // namespace kavio::capabilities
