// talk_narration: advice about a situation the owner described, answered
// from his own words alone. The owner's message is cut into numbered
// original words ("owner_words:1", ...); the model only chooses which of
// them the answer rests on (bind), and every sentence of an answer is bound
// by code to a role and to the exact owner words it relies on
// (bind_sentence). A comparison with a clear deciding condition is answered
// from fixed wording with no model prose (compose_recommendation).
//
// Contract: keeps no state between calls; reads the database (the steering
// head, the vault, the language policy) on the caller's connection and
// thread and writes nothing. Failures are the gateway's narration errors
// (llm::gateway::NarrationCancelled, NarrationRejected) and the language
// policy's and the vault's refusals.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/verify/chat_reasoning.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::talk_narration {

inline constexpr const char* STEP = "talk-terminal-narration";
inline constexpr const char* UNAVAILABLE =
    "I could not check that reply against the facts you gave me. Ask again to try a fresh reply.";
inline constexpr const char* INTERRUPTED =
    "The reply was interrupted before it could be saved. Send a new direction to try again.";
inline constexpr const char* PARTIAL =
    "I could verify this much. Ask me to continue from the same facts if you want the rest checked.";
inline constexpr const char* INVALID_CHOICE =
    "A reply-only intent requires exact supplied owner_words refs and the supported limit.";
inline constexpr const char* LIMIT = "selected_owner_words";
inline constexpr const char* REF_PREFIX = "owner_words:";
inline constexpr std::size_t MAX_PARAGRAPH_CHARS = 600;
inline constexpr std::size_t MAX_REVIEWS = 3;

extern const char* const SYSTEM;
extern const char* const REVIEW_SYSTEM;
extern const char* const REPAIR_SYSTEM;
extern const char* const TERMINAL_CONTRACT;

// Sentences cut after ".", "!" or "?" followed by white space and at line
// breaks, trimmed, empty pieces dropped.
std::vector<std::string> sentences(const std::string& text);

// {"owner_words:1": sentence, ...} in order, or an empty object unless the
// question is 20 to 1,800 characters, 3 to 8 sentences, and its first
// question sentence is the third or later.
nlohmann::ordered_json original_words(const std::string& question);

// A sentence ending in "?" is a question, never a premise.
bool is_question(const std::string& sentence);

// Digits, money signs, time and number words, binding verbs, or a claimed
// commitment.
bool outside_scope(const std::string& text);

// 1-80 characters, 1-8 words of word characters, apostrophes and hyphens
// separated by single blanks, found in `source` between non-word characters.
bool excerpt_of(const std::string& source, const std::string& excerpt);

// Exactly ref, option, deciding_excerpt and alternative_ref; two different
// cited references whose sources are neither questions nor outside scope;
// option and excerpt both excerpts of the preferred source.
bool valid_recommendation(const nlohmann::ordered_json& cited, const nlohmann::ordered_json& recommendation);

// Whether the narration may be offered: the gateway's streaming narration
// call and a local model for review (a configured name or the caretaker).
bool available(const nlohmann::ordered_json& cfg);

struct Request {
  std::string request_key;
  std::string question;
};

// The model's reply_only object checked against the original words: the
// narration choice {status: ok, evidence_refs, limit, recommendation?,
// outcome_id, permission, question_digest}, or none when it must be refused
// (the request no longer heading its steering outcome included).
std::optional<nlohmann::ordered_json> bind(store::Db& con, const Request& request, const nlohmann::ordered_json& sources,
                                           const nlohmann::ordered_json& intent, const std::string& permission);

// The cited original words of a stored choice while it still holds, else an
// empty object.
nlohmann::ordered_json evidence(store::Db& con, const Request& request, const nlohmann::ordered_json& result,
                                const std::string& permission, bool current);

struct Bound {
  std::string role;                    // owner_fact, general_explanation, propose_reversible_plan, conditional_inference
  std::vector<std::string> premises;   // the references it relies on, in their original order
};
// The role of one answer sentence against the premises of `sources`.
std::optional<Bound> bind_sentence(const std::string& sentence, const nlohmann::ordered_json& sources);

// Consecutive owner-fact sentences become one "You wrote "…"." sentence;
// the others stay as written; joined by blanks.
std::string attribute(const std::vector<std::string>& sentences, const nlohmann::ordered_json& sources);

// NFKC, then typographic quotes, dashes and no-break spaces made plain.
std::string normalise(const std::string& text);

struct Composed {
  std::string text;   // aliased
  bool partial = false;
  std::vector<std::string> cited;
};

using Check = std::function<bool()>;
using OnText = std::function<void(const std::string&)>;

// The fixed-wording answer to a comparison with a deciding condition; only
// its first paragraph goes to on_text. NarrationCancelled when cancelled, no
// longer current, or the recommendation is invalid.
Composed compose_recommendation(store::Db& con, const nlohmann::ordered_json& sources,
                                const nlohmann::ordered_json& recommendation, const Check& current,
                                const Check& cancelled, const OnText& on_text = {});

// The model calls of a reviewed narration. Empty members use the gateway:
// the streamed narration (purpose talk_terminal_narration), and the local
// model alone for review (talk_narration_review) and repair
// (talk_narration_repair).
struct Calls {
  // (system, user, allow) -> the final text; allow is asked at each blank line
  // and for the finished text; raises NarrationGroundingRejected on a refusal.
  std::function<std::string(const std::string& system, const std::string& user,
                            const std::function<bool(const std::string&)>& allow)>
      stream;
  std::function<nlohmann::ordered_json(const std::string& user, const nlohmann::ordered_json& schema)> review;
  std::function<nlohmann::ordered_json(const std::string& user, const nlohmann::ordered_json& schema)> repair;
};

// The reviewed narration: only verified, attributed paragraphs reach
// on_text; a refusal after one was published closes the answer with the
// partial text. reserve_repair grants the one repair of the turn.
Composed compose(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& question,
                 const nlohmann::ordered_json& sources, const Check& current, const Check& cancelled,
                 const OnText& on_text, const std::function<bool()>& reserve_repair, const Calls& calls = {});

struct Draft {
  std::string text;   // the answer and its reasoning block
  ChatReasoningPacket packet;
};
// The final draft over the cited original words only: the packet gains one
// evidence item per cited sentence and the answer move
// `answer:terminal_narration` (propose_reversible_plan for a fixed-wording
// recommendation, else inform).
Draft draft_reply(const std::string& text, const nlohmann::ordered_json& sources, const ChatReasoningPacket& packet,
                  const std::vector<std::string>& cited, bool recommendation);

}  // namespace kavio::chat::talk_narration
