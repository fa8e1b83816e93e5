// ambitions: a confirmed goal without a next step becomes one question for
// the owner, and the owner's own words become the goal's next action. Code
// detects the gap and asks; no model is involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/learning.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::memory::ambitions {

inline constexpr const char* SOURCE_PREFIX = "goal_next_action:";

struct Goal {
  std::int64_t id = 0;
  std::string title;
};

// Active, owner-confirmed goals whose next action is missing or blank, by id.
std::vector<Goal> goals_needing_a_next_action(store::Db& con);
std::string gap_key(std::int64_t goal_id);
// The new question's id, or 0 when it already exists. Commits.
std::int64_t question_for(store::Db& con, const util::Clock& clock, const Goal& goal);
// The oldest open next-action question (created_at, then id).
std::optional<graph::learning::Question> next_open(store::Db& con);
// True when the question was an open next-action question and its goal took
// the trimmed answer; nothing changes otherwise. Commits.
bool answer(store::Db& con, std::int64_t question_id, const std::string& value);
// True when the goal exists and took the trimmed, non-blank value. Commits.
bool set_next_action(store::Db& con, std::int64_t goal_id, const std::string& value);

}  // namespace kavio::memory::ambitions
