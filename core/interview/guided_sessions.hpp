// Guided sessions: a fixed library of closed questions held in code, each
// with one home session, and the onboarding playlist that reuses twelve of
// them. Answers are owner truth: every answer is an append-only row of
// `guided_session_answers`, mirrored as the confirmed belief
// `guided.<question id>`; two questions also project into planning data
// (protected goals, stated capacity). No model takes part.
//
// The library is constant for the life of the process and checked once, on
// its first use (a broken library refuses every use). Functions take the
// caller's connection; answer_question is one transaction and commits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::interview::guided_sessions {

inline constexpr const char* ONBOARDING_ID = "onboarding-v1";
inline constexpr int MIN_UNSKIMMED_QUESTIONS = 6;
inline constexpr std::size_t MAX_TEXT_ANSWER = 12000;

struct Option {
  std::string id, label;
};

struct Question {
  std::string id, session_id, prompt, why, kind;   // kind: single, multi, text
  std::vector<Option> options;
  std::optional<int> max_selections;
  std::string placeholder;
  std::string tier;   // core, deep
};

struct Session {
  std::string id, shelf, title, summary;
  int minutes = 0;
  std::vector<std::string> question_ids;   // derived from the bank's order
};

const Option& NOT_SURE();
const Option& OTHER();
const std::vector<Option>& LIFE_DOMAINS();

// The bank in its order: core questions session by session, then deep.
const std::vector<Question>& BANK();
const std::map<std::string, const Question*>& QUESTIONS();
const std::vector<Session>& SESSIONS();
const std::map<std::string, const Session*>& SESSION_BY_ID();
const std::vector<std::string>& ONBOARDING_QUESTION_IDS();

// The three load-time checks over a bank; std::runtime_error naming the
// offenders. Run on the shipped bank when the module loads.
void check_library(const std::vector<Question>& bank, const std::vector<Session>& sessions,
                   const std::vector<std::string>& onboarding);

// Unknown question or session.
class NotFound : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};
// An answer the question does not take.
class Invalid : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

nlohmann::ordered_json library(store::Db& con);
// NotFound for an unknown id.
nlohmann::ordered_json session_detail(store::Db& con, const std::string& session_id);
// Records one answer; the answered question's payload with its new answer.
nlohmann::ordered_json answer_question(store::Db& con, const std::string& question_id,
                                       const nlohmann::ordered_json& answer, const std::string& source_session_id,
                                       const util::Clock& clock);

// answered * 100 / total, halves to even; 100 for an empty list.
int percent(int answered, int total);

}  // namespace kavio::interview::guided_sessions
