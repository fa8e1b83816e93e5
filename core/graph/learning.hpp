// The learning ledger: the one pool of questions the assistant wants the
// owner to answer (`learning_questions`). Writers mint questions under
// their own source-reference family; a question with the same source
// reference and stored text is never created twice, whatever its status.
// Question, why and answer are stored in alias form (no name recogniser).
//
// Every function takes the caller's connection; those that commit say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::learning {

struct Question {
  std::int64_t id = 0;
  std::string created_at, source_ref, domain, question, why;
  std::vector<std::string> reason_codes, evidence;
  double confidence = 0.5;
  std::string status;
  std::optional<std::string> answer;
};

// The new row's id, or 0 when a row with that source reference and stored
// question exists in any status. Commits unless commit is false.
std::int64_t add_question(store::Db& con, const util::Clock& clock, const std::string& source_ref,
                          const std::string& domain, const std::string& question, const std::string& why,
                          const std::vector<std::string>& reason_codes, double confidence = 0.5,
                          const std::vector<std::string>& evidence = {}, bool commit = true);

// Open questions, newest first (created_at, then id, descending).
std::vector<Question> open_questions(store::Db& con, int limit = 20);

// True when exactly one open question became answered. Commits unless
// commit is false.
bool answer_question(store::Db& con, std::int64_t question_id, const std::string& answer, bool commit = true);

// True when exactly one open question became dismissed. Commits.
bool dismiss_question(store::Db& con, std::int64_t question_id);

}  // namespace kavio::graph::learning
