// The arrival profile: the few self-descriptions of the owner read from his
// own messages, each tied to its message and tentative (unconfirmed, at most
// 0.9) until he confirms or corrects it; then no extraction changes it.
//
// promote and record_read write inside the caller's transaction and commit
// nothing. repair_recent and decide_scan open and commit their own
// immediate transactions. One connection, one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::state_views::arrival_profile {

// Profile keys with their labels, in display order.
const std::vector<std::pair<std::string, std::string>>& FIELDS();
// First-scan key -> the profile key it stands for.
const std::vector<std::pair<std::string, std::string>>& SCAN_FIELDS();

// The extraction addendum and the `profile_facts` answer schema.
const std::string& PROMPT();
const nlohmann::ordered_json& SCHEMA();

inline constexpr int REPAIR_CAP = 20;
inline constexpr int REVISION_ATTEMPTS = 2;
inline constexpr int RETRY_SECONDS = 900;
inline constexpr const char* RECEIPT_PREFIX = "arrival.profile.v1.message.";
inline constexpr const char* REPAIR_READS_KEY = "arrival.profile.repair.v1.reads";
inline constexpr const char* REPAIR_ATTEMPTS_KEY = "arrival.profile.repair.v1.attempts";
inline constexpr const char* REPAIR_ATTEMPT_PREFIX = "arrival.profile.repair.v1.attempt.";
inline constexpr const char* DECISION_REFUSED = "Choose a known fact and a correction of up to 200 characters.";

// Stores the acceptable facts of one answer; nothing unless the message is
// the owner's and the answer a mapping with a `profile_facts` list.
void promote(store::Db& con, const util::Clock& clock, const store::Row& msg, const nlohmann::ordered_json& answer);
// Upserts the read receipt of the message's current revision.
void record_read(store::Db& con, const util::Clock& clock, const store::Row& msg);

// Whether useful work heads the judgement queue (the allowance gate asks).
using UsefulWaiting = std::function<bool(store::Db&)>;
// One bounded background pass over processed owner messages never read for
// profile facts: {state, read, candidates[, reason]}.
nlohmann::ordered_json repair_recent(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     int limit, const UsefulWaiting& useful_waiting = {});

// The facts for the arrival sheet: canonical facts, then first-scan facts.
nlohmann::ordered_json snapshot(store::Db& con);

// The owner's decision on one first-scan fact; util::ValueError
// DECISION_REFUSED on a refusal, nothing written then. Commits.
void decide_scan(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& action,
                 const std::optional<nlohmann::ordered_json>& value);

}  // namespace kavio::state_views::arrival_profile
