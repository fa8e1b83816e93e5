// The owner's taps on a thread: move, no commitment, reading correction,
// close, reopen, bin, restore, ice, take off ice and mark seen; and the
// commitment verdicts behind two of them (repudiation and reading
// correction), and the sweep that ends a thread on which a preparation went
// nowhere.
//
// Contract:
// - Every operation runs on the caller's connection and thread and commits
//   its writes. Refusals are util::ValueError with the owner's message,
//   raised before anything is written. update drops the thread index cache
//   on every exit, returned or raised.
// - repudiate_commitment (and the reading correction with it) runs in one
//   BEGIN IMMEDIATE transaction: a failure anywhere stores none of it.
// - Repudiation and the reading correction need the installed thread seams
//   (thread_seams.hpp); without them they raise std::logic_error inside
//   their transaction, which stores nothing. Without the inbox the stall
//   sweep leaves a commitment unasked for a later sweep.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::threads {

inline constexpr const char* REPUDIATED_NODE_KEY = "commitment.repudiated.node:";
inline constexpr const char* REPUDIATE_REASON = "The owner said no commitment was made";
inline constexpr const char* READING_REASON = "The owner said these words were not a commitment";

nlohmann::ordered_json update(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& request,
                              const nlohmann::ordered_json& cfg);

// Stops the node's live action-free cases (cancelled, no wake-up); with a
// result, it replaces theirs. Returns the ids stopped. Does not commit.
std::vector<std::int64_t> _close_cases(store::Db& con, const util::Clock& clock, std::int64_t node,
                                       const nlohmann::ordered_json* result = nullptr);

// ---- commitment adjudication ----
bool _repudiable(const nlohmann::ordered_json& node_record);
nlohmann::ordered_json repudiate_commitment(store::Db& con, const util::Clock& clock, std::int64_t node,
                                            const std::string& reason = REPUDIATE_REASON);
nlohmann::ordered_json correct_reading(store::Db& con, const util::Clock& clock, std::int64_t node,
                                       const nlohmann::ordered_json& message_id, const nlohmann::ordered_json& verdict);

// ---- stalled threads ----
// The node ids acted on (asked or closed), ascending; at most one sweep per UTC day.
std::vector<std::int64_t> settle_stalls(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::threads
