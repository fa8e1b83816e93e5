// The graph's directed edges: the one creator (add_edge), reads and the status
// writer. The store's contract is in graph/rows.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/rows.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph {

// Inserts or updates the edge identified by (src_id, dst_id, type) and returns its id. An existing
// edge keeps its status and created_at, so adding a superseded edge again does not make it active.
std::int64_t add_edge(store::Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const nlohmann::ordered_json& props, const Fields& fields = {});
std::int64_t add_edge(store::Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const Fields& fields = {});
std::optional<Edge> get_edge(store::Db& con, std::int64_t src_id, std::int64_t dst_id, std::string_view type);
std::optional<Edge> get_edge_by_id(store::Db& con, std::int64_t edge_id);
// An unknown edge_id changes no row and is not reported. With commit false the caller must commit.
void set_edge_status(store::Db& con, const util::Clock& clock, std::int64_t edge_id, std::string_view status,
                     bool commit = true);
// Passing nullopt switches a filter off; leaving status out returns active edges, so pass nullopt
// explicitly to see the others too.
std::vector<Edge> find_edges(store::Db& con, const std::optional<std::string>& type = std::nullopt,
                             const std::optional<std::string>& status = std::string("active"));

}  // namespace kavio::graph
