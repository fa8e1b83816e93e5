// Goal work: an adopted goal the owner selected (an enabled `goal_progress`
// duty) gets one verified document step at a time. Each `run_one` call
// fingerprints the goal's permitted sources (its basis), enqueues one work
// item for that fingerprint and, when no case already owns the next step,
// asks the consequence pass (the injected judge) to consider the goal's node
// once in preparation-only mode. While a step runs, the goal-step scope
// tells the other lanes which goal is selected and fences their results.
//
// Contract: runs on the caller's connection and thread with no transaction
// open. The scope (`context`) is per thread and keyed by the main database
// file, as the work scope is; a scope of another database reads as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::goal_work {

inline constexpr const char* KIND = "adopted_goal_step";
inline constexpr const char* EXECUTOR = "goal_progress";
inline constexpr int STEP_ATTEMPTS = 3;
inline constexpr std::size_t MAX_BASIS_NODES = 100;
inline constexpr std::size_t MAX_BASIS_MESSAGES = 12;

// The active, confirmed goal with its node id (`node_id`), or none.
std::optional<nlohmann::ordered_json> goal(store::Db& con, std::int64_t id);

struct Basis {
  nlohmann::ordered_json value;
  std::string version;
};
Basis basis(store::Db& con, const nlohmann::ordered_json& goal);

// Opens the goal-step scope for the block; restores the previous one after.
class context {
 public:
  context(store::Db& con, const nlohmann::ordered_json& goal, const std::string& version,
          const nlohmann::ordered_json& duty, const std::optional<std::string>& attempt = std::nullopt);
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

 private:
  std::size_t depth_ = 0;
};

bool current_valid(store::Db& con, const util::Clock& clock);
std::optional<std::int64_t> selected_source(store::Db& con, const util::Clock& clock);
// The bounded read of the goal's basis nodes through `goal_progress.sources`
// now (a record of responsibility_work::bounded_read), or none.
std::optional<nlohmann::ordered_json> source_read(store::Db& con, const util::Clock& clock,
                                                  const nlohmann::ordered_json* case_record = nullptr);
std::optional<std::pair<std::int64_t, std::int64_t>> retry_generation(store::Db& con, const util::Clock& clock);
nlohmann::ordered_json bind_payload(store::Db& con, const nlohmann::ordered_json& payload);
bool case_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);

// The case and its artifact (none when there is none).
struct Existing {
  std::optional<nlohmann::ordered_json> case_record;
  std::optional<nlohmann::ordered_json> artifact;
};
Existing _existing(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& goal);

// Records the outcome on the duty while its id and revision match and it is enabled.
void _outcome(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& duty,
              const nlohmann::ordered_json& result, const std::string& next_due);

// One consequence pass limited to one node, preparation only, with the
// basis version as review version: how many rows produced work.
using Judge = std::function<int(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                std::int64_t node_id, const std::string& version)>;
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock, const Judge& judge);

}  // namespace kavio::goal_work
