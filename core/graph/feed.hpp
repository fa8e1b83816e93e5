// The change feed `graph_changes`: queued node versions, deferred retries and
// the graph's revision stamp. The store's contract is in graph/rows.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph {

// Fields whose change counts as a moved node.
const std::vector<std::string>& TRACKED_FIELDS();
// Retry back-off steps in minutes; later retries keep the last.
inline constexpr int RETRY_DELAYS_MINUTES[] = {1, 5, 15, 60};
inline constexpr std::size_t RETRY_REASON_MAX = 160;

// Queues one node; does not commit.
void note_change(store::Db& con, std::string_view now, std::int64_t node_id, std::string_view reason);
// One deferred retry of an unconsumed version: the new retry_after, or none
// when the version was consumed, re-queued or never existed.
std::optional<std::string> retry_change(store::Db& con, const util::Clock& clock, std::int64_t node_id,
                                        std::string_view changed_at, std::int64_t revision,
                                        std::string_view reason,
                                        std::optional<int> minimum_delay_minutes = std::nullopt,
                                        bool commit = true);

// The revision stamp "<identity>:<revision>" of the graph.
std::string revision(store::Db& con);

}  // namespace kavio::graph
