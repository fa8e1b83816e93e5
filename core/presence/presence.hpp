// The presence loop: the assistant speaking up on its own. Each pass tries,
// in order, an open learning question, the pile of incoming-data decisions,
// supervision of the accepted day plan and a paced check-in about the next
// calendar entry, and stops at the first that acts. Every candidate passes
// the intervention gate; every decision is one `presence_ticks` row. Pacing
// lives in `presence.last_checkin` and the day's surfaced check-in ticks, so
// the cap and the interval count attempts, not deliveries.
//
// Runs on the caller's connection in short transactions; a database error
// fails the pass (the next one starts afresh).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::presence {

inline constexpr std::chrono::hours QUESTION_RETRY_AFTER{1};
inline constexpr int INTAKE_BATCH = 200;
inline constexpr int PILE_LEVEL = 1;
inline constexpr int PILE_HOLD_DAYS = 7;
inline constexpr const char* LAST_CHECKIN_KEY = "presence.last_checkin";
inline constexpr const char* LAST_DRIFT_KEY = "agenda.last_drift_observation";

const std::vector<std::string>& SURFACING_ACTIONS();   // calendar_notice, confirm_promise
const std::vector<std::string>& NOISY_ACTIONS();
const std::vector<std::string>& NOISY_CODES();

struct Settings {
  bool enabled = true;
  int checkin_interval_minutes = 180;
  int active_start = 8 * 60 + 30, active_end = 21 * 60 + 30;   // minutes after local midnight
  int max_checkins_per_day = 3;
  bool surface_learning_questions = false;
  bool baseline_requires_upcoming = true;
  int baseline_lookahead_minutes = 180;
};
// The `presence` section; a value that does not read is used at its default
// with one standard-error line naming the key.
Settings settings(const nlohmann::ordered_json& cfg);

// The drift judgement of the current plan state and its disposal: the
// stored judgement (classification, rationale, consequence, recovery_action,
// id) and whether a revision was made, or none. Until the day's managerial
// loop is wired here it answers none.
struct DriftJudgement {
  nlohmann::ordered_json judgment;
  bool revised = false;
};
using DriftJudge = std::function<std::optional<DriftJudgement>(store::Db&, const nlohmann::ordered_json& cfg,
                                                               const util::Clock&)>;

std::string intake_pile_body(std::size_t count);
// The body of a noted decision (an `intake_decisions` row as JSON).
std::string decision_body(store::Db& con, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& decision);
// "Mon 03 Mar 14:05" in the configured zone.
std::string local_stamp(util::Instant t, const nlohmann::ordered_json& cfg);

// 1 when a trigger acted, else 0.
int run_presence(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                 const deliver::Push& push, bool speak = true, const DriftJudge& judge = {});

}  // namespace kavio::presence
