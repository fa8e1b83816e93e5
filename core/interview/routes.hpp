// The window routes of the guided sessions and the life interview as plain
// functions: each takes the request's own connection (and the parsed query
// value or the raw body) and returns the status with the JSON answer. They
// commit what they accept and write nothing they refuse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "interview/intake.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::interview::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

// GET /api/guided-sessions
Answer get_guided_sessions(store::Db& con);
// GET /api/guided-sessions/session: `id` is the first id value, decoded.
Answer get_guided_session(store::Db& con, const std::optional<std::string>& id);
// POST /api/guided-sessions/answer
Answer post_guided_answer(store::Db& con, const util::Clock& clock, std::string_view body);

// The graph-gap answer of the curiosity miner: routes a trimmed answer to
// the gap's destination and closes the question; util::ValueError refuses.
// Unset, a gap question is answered like any other ledger question.
using GapAnswer = std::function<void(store::Db&, const util::Clock&, std::int64_t question_id, const std::string&)>;
void set_gap_answer(GapAnswer answer);

// GET /api/interview/pending: `qid` is the first qid value, decoded.
Answer get_interview_pending(store::Db& con, const Seed& seed, const util::Clock& clock,
                             const std::optional<std::string>& qid);
// GET /api/interview/spotlight
Answer get_interview_spotlight(store::Db& con);
// GET /api/interview/progress
Answer get_interview_progress(store::Db& con);
// POST /api/interview/answer
Answer post_interview_answer(store::Db& con, const Seed& seed, const util::Clock& clock, std::string_view body);

// An open next-action question of a goal (`goal_next_action:<goal id>`):
// the trimmed answer becomes the goal's next action and the question
// closes. False, with nothing written, for any other question. Commits.
bool answer_next_action(store::Db& con, std::int64_t question_id, const std::string& value);

}  // namespace kavio::interview::routes
