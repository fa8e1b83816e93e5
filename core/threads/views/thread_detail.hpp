// The thread detail: the full, model-free view of one living thread (its
// source, cases as records and events, instructions, drafts, comparisons,
// inputs, care, engagement and the owner's choices), as the thread page and
// the owner's operations read it.
//
// Contract: only reads, on the caller's connection and thread, inside one
// privacy display batch. A node that is no thread raises util::ValueError
// "Thread not found"; a node that only carries internal maintenance work
// raises "This is internal maintenance history, not a user thread".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::threads {

inline constexpr const char* THREAD_NOT_FOUND = "Thread not found";
inline constexpr const char* INTERNAL_HISTORY = "This is internal maintenance history, not a user thread";

nlohmann::ordered_json detail(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              std::int64_t node_id);

// The thread's current revision, as the detail computes it.
std::string current_revision(store::Db& con, const util::Clock& clock, std::int64_t node_id);

// The reply snapshots of one case (its agent steps, then its selection).
nlohmann::ordered_json _reply_history(store::Db& con, const nlohmann::ordered_json& case_record);

}  // namespace kavio::threads
