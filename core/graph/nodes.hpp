// The graph's nodes: the one creator (upsert_node), reads by id, key, type
// and recency, and the status writer. The store's contract is in graph/rows.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/rows.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::graph {

// Node types that record what the assistant itself did.
const std::vector<std::string>& RECORD_NODE_TYPES();

// The column list of a full node row and its reader, for bulk reads of
// other rooms ("SELECT <node_columns()> FROM graph_nodes ...").
const char* node_columns();
Node node_from_row(const store::Row& row);
std::int64_t upsert_node(store::Db& con, const util::Clock& clock, std::string_view type,
                         std::string_view node_key, const nlohmann::ordered_json& props,
                         const Fields& fields = {});
std::int64_t upsert_node(store::Db& con, const util::Clock& clock, std::string_view type,
                         std::string_view node_key, const Fields& fields = {});
std::optional<Node> get_node(store::Db& con, std::int64_t node_id);
std::optional<Node> get_node_by_key(store::Db& con, std::string_view type, std::string_view node_key);
// Either filter is off when absent; ordered by id.
std::vector<Node> find_nodes(store::Db& con, const std::optional<std::string>& type = std::nullopt,
                             const std::optional<std::string>& status = std::string("active"));
std::vector<Node> recent_nodes(store::Db& con, std::string_view type,
                               const std::optional<std::string>& status = std::string("active"),
                               std::optional<int> limit = std::nullopt);
void set_node_status(store::Db& con, const util::Clock& clock, std::int64_t node_id, std::string_view status,
                     bool commit = true);

}  // namespace kavio::graph
