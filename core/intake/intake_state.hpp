// Module intake_state: the retry receipt of each message's reasoning in
// sys_kv, the fairness rotation between the newest and the oldest message,
// and the reopening of decisions that closed a message as "nothing
// actionable" although no reasoning was ever stored for it.
//
// A failed reading waits on its receipt (1 minute doubling to 6 hours, at
// least 5 minutes for a held allowance); it never turns into a decision.
// Every write commits, except that mark_attempt and succeeded can leave
// their write to the caller's transaction. Receipts are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::intake_state {

inline constexpr const char* PREFIX = "messages.intake.retry.";
inline constexpr const char* TURN_KEY = "messages.intake.attempt_turn";
inline constexpr int MAX_RECOVERIES = 100;

// The receipt object; empty when absent or unreadable.
nlohmann::ordered_json state(store::Db& con, std::int64_t message_id);
// False when the source's permission row withholds collect or derive; else
// true without a receipt for the current revision, without a text retry_at,
// or once retry_at has come. The messages lane's idle test asks the same.
bool due(store::Db& con, const store::Row& msg, const util::Clock& clock);
std::int64_t attempt_turn(store::Db& con);
// commit false: the write joins the caller's open transaction.
void mark_attempt(store::Db& con, bool commit = true);
// Of the due rows: the oldest by (ts, id) when the turn counter modulo 4 is
// 3, else the newest; none when no row is due.
std::optional<store::Row> next_message(store::Db& con, const std::vector<store::Row>& rows, const util::Clock& clock);
// Seconds until the next try after `attempts` failures with that status.
std::int64_t retry_delay_seconds(std::int64_t attempts, std::string_view status);
// Nothing when the message is gone or its revision changed.
void failed(store::Db& con, const store::Row& msg, const util::Clock& clock, std::string_view status);
// Only when a receipt exists: interpreted, no retry time. commit false: the
// write joins the caller's open transaction.
void succeeded(store::Db& con, const store::Row& msg, const util::Clock& clock, bool commit = true);
// The number of messages reopened. ValueError
// "intake_recovery_requires_own_transaction" inside an open transaction.
std::int64_t recover_false_closures(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    int limit = 25);

}  // namespace kavio::intake::intake_state
