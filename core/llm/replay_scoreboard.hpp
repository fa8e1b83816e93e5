// Scoring of acceptance runs from metadata only: the model-call rows and the
// caretaker's side-check observations between two markers, set beside
// outcome labels measured by other means. It reads and never writes; no
// text of a call is touched. Nothing in the running system calls it. The
// connection is the caller's, used on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::llm::replay_scoreboard {

inline constexpr std::int64_t MAX_OUTCOME = 1000000000000LL;
inline constexpr const char* TOKEN_FIELDS[] = {"input_tokens", "fresh_input_tokens", "cache_read_input_tokens",
                                               "cache_creation_input_tokens", "output_tokens"};

// Whole numbers measured outside the run; unobserved ones stay none.
struct Outcomes {
  std::optional<std::int64_t> repetitions, avoidable_questions, unverified_done_claims, outbound_private_values,
      quiet_misses, corrections_retained, corrections_checked, first_useful_ms, verified_action_ms,
      peak_local_bytes;
};
// The mapping form: only whole numbers (not booleans, not fractions) are taken.
Outcomes outcomes_from_json(const nlohmann::ordered_json& outcomes);

struct ObservationFixture {
  std::optional<bool> matter_label;   // none: the importance is not labelled
  std::int64_t after_observation_id = 0;
  std::int64_t through_observation_id = 0;
};

// The highest llm_calls id and the highest caretaker_observations id, 0 when
// empty: taken before and after a run.
std::int64_t call_marker(store::Db& con);
std::int64_t observation_marker(store::Db& con);

// The calls with after_call_id < id <= through_call_id (else the current
// marker): their receipts and token sums, overall and per purpose.
nlohmann::ordered_json score(store::Db& con, const Outcomes& outcomes, std::int64_t after_call_id,
                             std::optional<std::int64_t> through_call_id = std::nullopt);

// Labels map observation ids to true, false or null; any other label, or an
// id without an observation, throws util::ValueError.
nlohmann::ordered_json score_observations(store::Db& con, const std::map<std::int64_t, nlohmann::ordered_json>& labels);
nlohmann::ordered_json score_observations(store::Db& con, const std::map<std::int64_t, std::optional<bool>>& labels);

// Fixtures by name; overlapping or reversed intervals throw util::ValueError.
nlohmann::ordered_json score_observation_fixtures(store::Db& con,
                                                  const std::map<std::string, ObservationFixture>& fixtures);
// The mapping form: name -> {"matter_label", "after_observation_id",
// "through_observation_id"}; ids that are not whole numbers are an invalid
// interval.
nlohmann::ordered_json score_observation_fixtures(store::Db& con, const nlohmann::ordered_json& fixtures);

}  // namespace kavio::llm::replay_scoreboard
