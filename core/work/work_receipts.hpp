// Work receipts: the receipt of one job round or idle-worker step, built
// from persisted rows and the declared domain result only. A provider having
// answered is never counted as a useful outcome. Pure reads; no commit.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::work {

struct WorkItem;

// status, waiting_reason, next_step and, where the rules give them, wake_at
// and wake_condition. domain may be null; without a clock no wake instant is set.
nlohmann::ordered_json classify(const nlohmann::ordered_json* domain, int exit_code, const util::Clock* clock,
                                const std::string& timezone_name = "UTC");

// The receipt of the attempt of a claimed record.
nlohmann::ordered_json inspect(store::Db& con, const WorkItem& attempt, int exit_code,
                               const nlohmann::ordered_json* domain, const util::Clock* clock,
                               const std::string& timezone_name = "UTC");

}  // namespace kavio::work
