// graph_utility: the only read contract between the graph and product
// behaviour. A consumer names a registered query (`QUERY_SPECS`), hands over
// anchor node ids and gets a bounded list of alias-safe `GraphFact` paths;
// every `query` leaves one receipt in `graph_lookups`.
//
// Contract:
// - The registry is fixed at start; specs are immutable values.
// - execute_query writes nothing; query writes one receipt with a busy
//   time-out of 0 (the receipt is lost under contention, the facts never).
// - Database errors of a read propagate; a receipt failure never fails a read.
//   Receipts lost to a busy database are counted rather than each printed,
//   and the count is kept beside the database for the doctor command.
// - The set of malformed validity bounds already reported is process-wide
//   and safe to update from several threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/utility_facts.hpp"
#include "graph/utility_specs.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::graph { struct Node; struct Edge; }

namespace kavio::graph::utility {

// The code lists safe edge properties are checked against: relationship
// kinds, purpose codes and role codes of the relationship library. Empty
// until the library fills them, so no property passes; tests inject lists.
struct SafeCodeLists {
  std::set<std::string> relationship_kinds;
  std::set<std::string> purpose_codes;
  std::set<std::string> role_codes;
};
void set_safe_code_lists(SafeCodeLists lists);
SafeCodeLists safe_code_lists();

// Safe properties of one edge's props text, for the property names a query allows.
std::vector<std::pair<std::string, std::string>> safe_props(std::string_view props_text,
                                                            const std::vector<std::string>& names);

// The row policy for one node or edge at `at`.
bool passes_policy(const Node& row, const GraphQuerySpec& spec, util::Instant at);
bool passes_policy(const Edge& row, const GraphQuerySpec& spec, util::Instant at);

std::vector<std::int64_t> anchor_ids_for_labels(store::Db& con, std::string_view query_id,
                                                const std::vector<std::string>& labels,
                                                std::optional<util::Instant> at = std::nullopt);

using EdgePaths = std::vector<std::vector<std::int64_t>>;
std::vector<GraphFact> execute_query(store::Db& con, const GraphQuerySpec& spec,
                                     const std::vector<std::int64_t>& anchor_ids,
                                     std::optional<util::Instant> at = std::nullopt,
                                     const std::optional<EdgePaths>& edge_paths = std::nullopt,
                                     const std::optional<std::set<std::int64_t>>& candidate_ids = std::nullopt);

// The path index `query` consults; its none, or no index installed, means
// the walker does all the work.
using PathFinder = std::function<std::optional<EdgePaths>(
    store::Db& con, const nlohmann::ordered_json& cfg, const std::vector<std::int64_t>& start_ids,
    const std::vector<std::string>& edge_types, int hops, const std::string& direction, int limit)>;
void set_path_finder(PathFinder finder);

std::vector<GraphFact> query(store::Db& con, std::string_view query_id, const std::vector<std::int64_t>& anchor_ids,
                             std::optional<util::Instant> at = std::nullopt,
                             const std::optional<std::vector<GraphHop>>& hops = std::nullopt,
                             const nlohmann::ordered_json* cfg = nullptr,
                             const std::optional<std::set<std::int64_t>>& candidate_ids = std::nullopt);

void _record_lookup(store::Db& con, const GraphQuerySpec& spec, const std::vector<std::int64_t>& anchor_ids,
                    const std::vector<GraphFact>& facts, util::Instant logged_at, double duration_ms,
                    std::string_view engine, const std::optional<std::string>& turn_id);

}  // namespace kavio::graph::utility
