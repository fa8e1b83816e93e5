// Questions and requests put to the owner that he never answered. A
// conversation whose last message is someone else's, past a grace period and
// within a horizon, is judged once per last message by the local model;
// a waiting one becomes a `requested` obligation (debtor the owner), closed
// as soon as the owner writes into that conversation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
class Row;
}

namespace kavio::threads::unanswered {

inline constexpr const char* EVIDENCE_PREFIX = "unanswered:";
inline constexpr std::size_t MAX_WHAT_CHARS = 120;
inline constexpr double CONFIDENCE = 0.6;
inline constexpr const char* PURPOSE = "unanswered";
inline constexpr const char* REPAIR_NOT_CORRESPONDENCE = "repair:unanswered_not_correspondence";
inline constexpr const char* REPAIR_REQUEST_NOT_PROMISE = "repair:request_not_promise";
inline constexpr const char* REPAIR_TRIGGER = "unsupported_commitment_repair";
inline constexpr const char* REPAIR_RATIONALE = "Withdrawn: an unanswered request was mistaken for your commitment.";

const std::string& SYSTEM();
const nlohmann::ordered_json& REPLY_SCHEMA();

struct Settings {
  bool enabled = true;
  long long grace_hours = 4;
  long long horizon_days = 14;
  long long max_threads_per_pass = 2;
};
// The section over its defaults; std::invalid_argument for a value that is not a number.
Settings settings(const nlohmann::ordered_json& cfg);

// The model's judgement of one conversation (system text, user text, schema).
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;

// The obligation row a waiting conversation opens; written above this room
// through the obligation ledger, which scrubs `what`.
struct Opening {
  std::string creditor, what, source;
  std::int64_t opened_by = 0;
  std::vector<std::string> evidence;
};
using OpenObligation = std::function<std::int64_t(store::Db&, const util::Clock&, const Opening&)>;

std::string _evidence_ref(const store::Row& msg);
// The first open (requested or promised) obligation whose evidence list holds the reference.
std::optional<std::int64_t> _open_row(store::Db& con, const std::string& ref);
std::string conversation_text(store::Db& con, const store::Row& msg, const std::string& zone);
bool expects_reply(store::Db& con, const store::Row& msg);

// Candidate last messages, newest first; conversations whose last message
// already carries a verdict are left out before the limit.
std::vector<store::Row> waiting_threads(store::Db& con, const util::Clock& clock, long long grace_hours,
                                        long long horizon_days, long long limit, const std::string& floor);

long long close_answered(store::Db& con, const util::Clock& clock);
long long reconcile(store::Db& con, const util::Clock& clock);

// Rows opened. std::invalid_argument for a bad setting or a missing time zone.
long long sweep(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Ask& ask,
                const OpenObligation& open);

}  // namespace kavio::threads::unanswered
