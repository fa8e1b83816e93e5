// The product pulse: once an hour, did real input become real output? Five
// outcome checks over trailing windows (messages per source, extraction,
// decisions, actions, delivery) and three plan law audits (a plan exists,
// no bulk unassigned time, weekly doses placed). Bad news is said at once
// through the gate, the same news at most once a day, recovery in silence.
// Writes only `pulse.report`, `pulse.said` and its one notice; no model and
// no outside service. Runs on the caller's connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::presence::pulse {

inline constexpr int RENOTIFY_HOURS = 24;
inline constexpr int INPUT_SILENCE_HOURS = 48;
inline constexpr int EXTRACT_WINDOW_HOURS = 24;
inline constexpr int DECISION_SILENCE_DAYS = 7;
inline constexpr int PROPOSAL_SILENCE_DAYS = 7;
inline constexpr int ROT_HOURS = 72;
inline constexpr int DELIVERY_WINDOW_HOURS = 24;
inline constexpr int EMPTY_PLAN_HOURS = 4;
inline constexpr int MOVEMENT_BUDGET_MINUTES = 150;
inline constexpr const char* TITLE = "Kavio: I'm not doing my job";
inline constexpr const char* BODY_HEAD = "I checked my own output and something is wrong:";

struct Finding {
  std::string key;
  std::string line;
  std::optional<double> salience{}; // law audits only
  bool gap = false;                 // set by take for law audits
};

using Check = std::function<std::vector<Finding>(store::Db&, const nlohmann::ordered_json&, const util::Clock&)>;
struct NamedCheck {
  const char* name;
  Check run;
};
// The five outcome checks, in order.
const std::vector<NamedCheck>& OUTCOME_CHECKS();
// Plan exists, unassigned time, weekly budgets.
const std::vector<NamedCheck>& LAW_AUDITS();

// The owner's local date (YYYY-MM-DD), or none without a configured zone.
std::optional<std::string> local_today(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Every check, each isolated; stores `pulse.report` and commits.
std::vector<Finding> take(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The number of current findings (0: healthy).
int run_pulse(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const deliver::Push& push);

nlohmann::ordered_json finding_json(const Finding& f);

}  // namespace kavio::presence::pulse
