// local_answers: deterministic answers to chat lines that need no model: slash
// commands, explanations of stored notifications and state estimates, the
// owner's teaching of preferences and profile facts, the interview loop,
// company mode, the clock and capability questions. `answer_locally` is the one
// dispatcher for the window, the other chat surfaces and ambient listening.
//
// Contract: no model call and no path out of the machine. Replies may carry
// real names and raw message text: a caller stores them aliased, and lets
// them re-enter a model history only when the answering route is
// replayable. Usage errors and refused values answer with fixed texts and
// change nothing; a neighbour's failure (a database failure, say)
// propagates. On the ambient channel, where speech is never proven to be
// the owner's, only read-only routes answer and every writing route writes
// nothing. Runs on the caller's connection and thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::local_answers {

inline constexpr const char* INTERVIEW_PENDING_KEY = "chat.interview_pending";
inline constexpr const char* AMBIENT_REFUSAL =
    "I haven't changed anything from what I heard. Do that in the Kavio window.";
inline constexpr const char* NO_RECOMMENDATION = "no such recommendation.";
inline constexpr const char* PROMISE_USAGE = "quendo: usage: /promise TEXT --to WHO [--due YYYY-MM-DD]";

const std::set<std::string>& REPLAYABLE_LOCAL_ROUTES();
// The reply to /help: 24 lines, the per-source line from the source registry.
const std::string& HELP_TEXT();

// Whether ordinary turns run the agent loop: a remote inference mode and
// `chat.operator_enabled` not false.
bool operator_enabled(const nlohmann::ordered_json& cfg);

// The reply, or none when the model should take the turn; an empty line
// gives the empty text. `routes` receives the answering route's name when
// that route is replayable. `channel` is the turn's channel ("ambient" for
// speech heard by ambient listening).
std::optional<std::string> answer_locally(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                          const std::string& line, std::vector<std::string>* routes = nullptr,
                                          const std::string& channel = "text");

struct PlanningAnswer {
  bool handled = false;
  std::string reply;
};
// The tomorrow-plan seam; without a plan context it never handles a line.
// turn_id: the chat turn's id (the companion's request id on that surface).
PlanningAnswer answer_planning(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const std::string& line, const nlohmann::ordered_json& plan_context = nullptr,
                               const std::optional<std::string>& turn_id = std::nullopt);

std::string explain_rec(store::Db& con, std::optional<std::int64_t> id);
std::string explain_notification(store::Db& con, std::int64_t id);
std::string explain_state(store::Db& con, const std::string& key);
std::string list_hypotheses(store::Db& con);
// A quick capture kept on the machine: one `messages` row, committed.
void capture_log(store::Db& con, const util::Clock& clock, const std::string& text);

// The notification id a line asks about ("why #12", "explain notification 4").
std::optional<std::int64_t> notification_id(const std::string& line);
// Shell-style words; util::ValueError "No closing quotation" or "No escaped
// character" for an unbalanced line.
std::vector<std::string> shell_split(const std::string& text);
// Trimmed, trailing ".", "?" and "!" dropped, case-folded.
std::string normalised(const std::string& line);

// ---- seams filled by the application at start-up, never while chat runs ----
struct InterviewQuestion {
  std::int64_t id = 0;
  std::string question;   // aliased
  std::string why;        // aliased, may be empty
};
struct Services {
  // The interview walker: (re)open eligible questions and return the next
  // open one; record an answer (its recorded value, or a refusal reason);
  // dismiss a question. Without a walker the interview phrases fall through.
  std::function<std::optional<InterviewQuestion>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)>
      next_question;
  std::function<std::pair<std::optional<std::string>, std::string>(store::Db&, const util::Clock&, std::int64_t id,
                                                                   const std::string& answer)>
      answer_question;
  std::function<void(store::Db&, const util::Clock&, std::int64_t id)> dismiss_question;
  // Unnamed places with at least 3 visits, most visited first: {id, visits,
  // latitude, longitude}. Default: none.
  std::function<std::vector<nlohmann::ordered_json>(store::Db&)> pending_places;
  // The stored value of a feature over a window. Default: none.
  std::function<std::optional<double>(store::Db&, const std::string& feature, const std::string& window)> feature_value;
};
Services& services();

}  // namespace kavio::chat::local_answers
