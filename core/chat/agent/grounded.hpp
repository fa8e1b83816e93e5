// grounded: chat turns answered without letting a model write the claims. Here
// the calendar count ("How many calendar entries match "…"?"), answered from
// the count itself: every clause is bound to the saved count receipt, checked
// for currency before it is streamed and once more before it is returned, and
// shown again later only while the count still reads the same under the same
// permissions.
//
// Also the terminal narration (an answer built only from the owner's own
// words, composed by talk_narration): the chosen intent is saved as the run's
// terminal step before anything is composed, the start is recorded before the
// first chunk, and every chunk is folded into a digest saved before it is
// shown, so a restart after the start never streams again.
//
// Contract: caller's connection and thread, no transaction open; writes only
// the run's steps, status and progress record.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "chat/agent/operator.hpp"
#include "chat/agent/talk_narration.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::operator_store { struct OperatorRun; struct OperatorStep; }

namespace kavio::chat::grounded {

inline constexpr const char* GROUNDED_UNAVAILABLE =
    "The calendar evidence or access changed. Ask again to check the current records.";
inline constexpr const char* NO_ACCESS = "I could not check the calendar records with the current access.";
inline constexpr const char* CUT_OFF = " The search stopped after finding that many matches.";
inline constexpr const char* NARRATION_UNAVAILABLE =
    "I could not check that reply against the facts you gave me. Ask again to try a fresh reply.";
inline constexpr const char* NARRATION_INTERRUPTED =
    "The reply was interrupted before it could be saved. Send a new direction to try again.";
inline constexpr int COUNT_LIMIT = 12;

// The quoted phrase (trimmed) of a calendar count question, else none.
std::optional<std::string> count_question(const std::string& message);

// The count receipt of a calendar_search result.
nlohmann::ordered_json count_receipt(store::Db& con, const nlohmann::ordered_json& cfg,
                                     const nlohmann::ordered_json& search_result);
// The clauses of a receipt: the count line (and the cut-off sentence), or
// the no-access line without a fingerprint.
std::vector<std::string> clauses(const nlohmann::ordered_json& receipt);

// The replay rule of a saved count step: permission_denied always; else a
// fingerprint, the current signature and a recount giving the same
// fingerprint.
bool count_replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const operator_store::OperatorStep& step);

// The grounded calendar reply of a run, or none when the turn is no count
// question (or its run already made other steps). Raises
// chat_operator::Stopped for the cancelled and lapsed lines.
std::optional<chat_operator::Outcome> calendar_reply(store::Db& con, const nlohmann::ordered_json& cfg,
                                                     const util::Clock& clock, const chat_operator::Request& request,
                                                     const std::function<bool()>& cancelled);

// Whether terminal narration may be offered: talk_narration::available,
// unless the loop's services replace it.
bool narration_available(store::Db& con, const nlohmann::ordered_json& cfg);

// The narration's model calls; empty members use the gateway. Replaced by
// tests only, before any turn runs.
talk_narration::Calls& narration_calls();

// Records the question-only owner plan when the run has none with a result,
// then the narration step's intent and at once its result (`bound`).
void save_terminal_intent(store::Db& con, const util::Clock& clock, const chat_operator::Request& request,
                          const nlohmann::ordered_json& bound);

// The terminal reply of a run holding the narration step whose result is
// `bound`: the fixed-wording recommendation or the reviewed narration,
// streamed chunk by chunk, as a draft with its reasoning block and an empty
// user text. Raises chat_operator::Stopped with the interrupted line when the
// narration had started before, and with the unavailable line (the run
// cancelled) when it is not available, its sources lapsed or the
// composition was refused.
chat_operator::Outcome terminal_reply(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                      const chat_operator::Request& request, const nlohmann::ordered_json& bound,
                                      const std::function<bool()>& cancelled);

// A terminal narration cut off from outside: when the run's progress says it
// had started, marks it interrupted, cancels the run and answers true;
// otherwise changes nothing and answers false.
bool interrupt_terminal(store::Db& con, const util::Clock& clock, const std::string& request_key);

}  // namespace kavio::chat::grounded
