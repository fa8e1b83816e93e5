// claims_check: no reply tells the owner that an outside effect happened
// unless the turn holds an executed receipt of it. A sentence that says a
// message was sent, an entry booked or added to the calendar, something
// deleted or an unsubscription done is kept only with such a receipt;
// otherwise it is replaced by what the receipts say (drafted and waiting for
// his OK, refused with its reason, or nothing done). The check reads English
// claims, the language of the shipped persona pack; a claim in another
// language is left to the response policy's own rules.
//
// Contract: pure functions, safe from any thread. check never returns an
// empty reply for a reply that held a claim.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kavio::chat::operator_store { struct OperatorRun; }

namespace kavio::chat::claims_check {

// The languages whose claims are read.
inline constexpr const char* LANGUAGES = "en";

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
  std::string effect;   // one of the EFFECT_ names
  enum class State { Executed, Waiting, Refused } state = State::Refused;
  std::string reason;   // owner-facing, for a refusal; may be empty
};

// The receipts of a run's write steps whose tools carry an outside effect.
std::vector<Receipt> receipts_of(const operator_store::OperatorRun& run);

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
