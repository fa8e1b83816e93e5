// claims_check: no text tells the owner that an outside effect happened
// unless an executed receipt of it exists in the conversation. The text is
// split into sentences (Unicode's sentence boundaries) and every sentence is
// judged: one that says a message was sent, an entry booked or added to the
// calendar, something deleted or an unsubscription done, in English, German,
// French, Spanish, Italian or Dutch, is kept only with such a receipt of the
// same effect toward the recipient it names; otherwise it is replaced by what
// the receipts say (drafted and waiting for his OK, refused with its reason,
// or nothing done).
//
// Contract: check and claimed_effect are pure, safe from any thread;
// conversation_receipts reads the outbox on the caller's connection. check
// never returns an empty reply for a reply that held a claim.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kavio::chat::operator_store { struct OperatorRun; }
namespace kavio::store { class Db; }
namespace kavio::util { class Clock; }

namespace kavio::chat::claims_check {

// The languages whose claims are read.
inline constexpr const char* LANGUAGES = "en,de,fr,es,it,nl";

// The conversation's window where a chat has no thread of its own: the
// outbox rows of the last day back or refute a claim.
inline constexpr int CONVERSATION_HOURS = 24;

inline constexpr const char* EFFECT_SEND = "send";
inline constexpr const char* EFFECT_CALENDAR = "calendar";
inline constexpr const char* EFFECT_DELETE = "delete";
inline constexpr const char* EFFECT_UNSUBSCRIBE = "unsubscribe";
// A change inside the system (memory, preferences, work): it backs a claim of
// removing something, never one of an outside effect.
inline constexpr const char* EFFECT_INSIDE = "inside";

inline constexpr const char* DRAFT_WAITS = "I drafted it; it waits for your OK in Actions.";

// One write step's truth.
struct Receipt {
  enum class State { Executed, Waiting, Refused };
  Receipt() = default;
  Receipt(std::string effect_, State state_, std::string reason_ = "")
      : effect(std::move(effect_)), state(state_), reason(std::move(reason_)) {}
  std::string effect;   // one of the EFFECT_ names
  State state = State::Refused;
  std::string reason;   // owner-facing, for a refusal; may be empty
  // An outbox row of the conversation rather than a step of this turn; it
  // backs or refutes only a claim that names its recipient or no one.
  bool earlier = false;
  std::vector<std::string> names;   // the recipient as a reply may name it (real and alias forms)
  std::string label;                // the recipient as the owner reads it, in alias form
};

// The receipts of a run's write steps whose tools carry an outside effect.
std::vector<Receipt> receipts_of(const operator_store::OperatorRun& run);

// The outbox rows of the conversation's window (CONVERSATION_HOURS back from
// now), the newest 50 first, as receipts marked earlier.
std::vector<Receipt> conversation_receipts(store::Db& con, const util::Clock& clock);

struct Replacement {
  std::string effect;
  std::string claim;        // the sentence removed
  std::string replacement;  // the receipt's truth put in its place
  nlohmann::ordered_json as_dict() const;
};

struct Checked {
  std::string reply;
  std::vector<Replacement> replaced;
};

// The effect a sentence claims happened, or empty.
std::string claimed_effect(const std::string& sentence);

Checked check(const std::string& reply, const std::vector<Receipt>& receipts);

// The text with what is no prose taken out: JSON objects and arrays (tool
// calls among them), fenced code and machine markers; blanks collapsed.
std::string without_machine_text(const std::string& text);

}  // namespace kavio::chat::claims_check
