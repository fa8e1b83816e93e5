// The feedback monitor: lets the assistant's own meaningful work on a source
// return to the change feed (reason `self_adjustment`) once per distinct
// state of that work, and stops every chain that settles, cycles or runs
// past MAX_PASSES re-queues per source revision. Calls no model; its state
// lives in sys_kv under "consequence.feedback.". Runs on the caller's
// connection; refresh commits.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::consequence_feedback {

inline constexpr int MAX_PASSES = 4;
inline constexpr const char* STATE_PREFIX = "consequence.feedback.";
inline constexpr const char* INITIALIZED_KEY = "consequence.feedback.initialized";

// The node's cases other than `investigate`, by id.
nlohmann::ordered_json snapshot(store::Db& con, std::int64_t node_id);
// SHA-256 hex of the snapshot's sorted-key JSON text.
std::string signature(store::Db& con, std::int64_t node_id);
// Nodes re-queued.
int refresh(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The situation line about the node's own recorded work; empty without cases.
std::string context(store::Db& con, std::int64_t node_id);
bool repeated_operation(store::Db& con, std::int64_t node_id, const std::string& operation,
                        const nlohmann::ordered_json& payload);
bool preserves_source(store::Db& con, std::int64_t node_id, const std::string& changed_at, std::int64_t revision);
// A snapshot case (or case row as JSON) closed by code.
bool is_code_closure(const nlohmann::ordered_json& case_row);

}  // namespace kavio::consequence_feedback
