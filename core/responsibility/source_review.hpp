// Source reviews: every judgement of a graph node the owner selected for
// goal work (the goal node of an enabled `goal_progress` duty) holds one
// work item of kind `source_review`, a shared lease and a causal receipt.
// The change feed (`graph_changes`) keeps deciding eligibility and retry
// timing; this is not another retry scheduler.
//
// Contract: runs on the caller's connection and thread. `busy`,
// `selected_nodes` and `current_valid` only read; `reconcile` and `execute`
// take BEGIN IMMEDIATE themselves and expect no transaction open, except
// that `execute` rolls back the connection's open transaction when the
// judgement raises.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::source_review {

inline constexpr const char* KIND = "source_review";

// The judgement-queue row of one node.
struct QueueRow {
  std::int64_t node_id = 0;
  std::string at;
  std::int64_t revision = 1;
  std::string reason;
};
// (goal step's work item id, its wake marker).
using ParentGeneration = std::pair<std::int64_t, std::int64_t>;

std::set<std::int64_t> selected_nodes(store::Db& con);
bool busy(store::Db& con, const util::Clock& clock, std::int64_t node_id);
void reconcile(store::Db& con, const util::Clock& clock);
bool current_valid(store::Db& con, const util::Clock& clock, std::int64_t node_id);

struct ExecuteOptions {
  bool document_only = false;
  std::optional<std::string> version;
  std::optional<ParentGeneration> parent;   // the goal step's, for a document-only review
  std::function<bool()> parent_valid;       // the goal step's claim still holds; none: true
};
// The number of produced results `invoke` returned (0 when not claimed).
int execute(store::Db& con, const util::Clock& clock, const QueueRow& row, const std::function<int()>& invoke,
            const ExecuteOptions& options = {});

}  // namespace kavio::source_review
