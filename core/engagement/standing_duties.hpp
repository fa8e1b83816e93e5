// The local mail-triage standing duty: one bounded unit that picks one
// routine mail message without a current engagement decision, asks the
// model for its engagement object and records it, which suppresses the
// message locally when the decision qualifies. No mailbox is touched. Every
// review leaves steps on one singleton responsibility case.
//
// Contract:
// - At most MAX_REVIEWS_PER_DAY reviews start per UTC day; the gate
//   (`engagement.mail_review_gate`) holds the duty closed for 20 minutes
//   while a review runs and 6 hours after an unavailable one.
// - The review step is appended only after the review's work item was
//   claimed, so a refused claim never counts as a review.
// - Model and recording failures are caught (status "unavailable"); database
//   failures of the bookkeeping propagate. Call with no transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::standing_duties {

inline constexpr const char* WORK_KEY = "standing-duty:local-mail-triage";
inline constexpr int MAX_REVIEWS_PER_DAY = 2;
inline constexpr const char* CURSOR_KEY = "engagement.mail_scan";
inline constexpr const char* GATE_KEY = "engagement.mail_review_gate";
inline constexpr const char* PURPOSE = "standing-duty-mail-triage";
inline constexpr std::size_t BODY_CHARS = 8000;
inline constexpr int PAGE = 100;

// The structured model call: configuration, system, user, connection,
// purpose, schema -> the parsed answer.
using Ask = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& system,
                                                 const std::string& user, store::Db* con,
                                                 const std::string& purpose, const nlohmann::ordered_json& schema)>;

extern const char* const SYSTEM;

// The next candidate of the triage pool, moving the cursor (committed).
std::optional<store::Row> next_candidate(store::Db& con, const nlohmann::ordered_json& cfg);

// None when no review ran; else {worked: "standing_duty", reason: status}.
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock, const Ask& ask = {});

// The last 14 UTC days with receipts, newest first.
nlohmann::ordered_json duty_history(store::Db& con);

}  // namespace kavio::standing_duties
