// plan_gate: the evidence gate of plan blocks: the citations a block rests on,
// and whether every one of them is still permitted now. The planner cites
// singular ids, memory keys and derived signals where the chat tools use other
// forms, so each citation is first offered to the chat resolver
// (grants::refs_allowed) and only then translated here.
//
// Nothing is remembered between calls: a revoked source hides a block at
// once. Read-only; bad citations and malformed stored values deny, a table
// this database lacks denies, database errors propagate.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::plan_gate {

// Citations met on one nesting path before the next one fails.
inline constexpr std::size_t MAX_PATH = 100;
// Citations examined in one call before the rest fail (a wide citation
// graph cannot make one check run away).
inline constexpr int MAX_VISITS = 4096;

// A block's citations: its `evidence_json` (a JSON list; null or absent is
// empty) with `{param, value, source}` objects reduced to their `source`,
// then its `source_ref` unless empty or one of the planner's own kinds
// (`baseline:`, `guess:`, `owner:`, `action:`, `deduced:`, `travel:`).
// Repeats removed, first kept. None when the block is malformed.
std::optional<std::vector<std::string>> block_refs(const nlohmann::ordered_json& block);

// True when every citation passes, false at the first that fails. `seen`
// holds the citations already met on this path.
bool planner_refs_allowed(store::Db& con, const std::vector<std::string>& refs,
                           const std::vector<std::string>* seen = nullptr, const util::Clock* clock = nullptr);

// A block may be shown, written or planned on: well-formed citations, and
// none or all of them passing the gate.
bool block_allowed(store::Db& con, const nlohmann::ordered_json& block, const util::Clock* clock = nullptr);

}  // namespace kavio::chat::plan_gate
