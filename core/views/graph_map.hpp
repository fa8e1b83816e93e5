// The graph explorer's map (GET /api/graph/map): the whole active graph in
// one snapshot, counts by type, one type's nodes, one node's neighbourhood
// ranked for drawing and a depth dive in layers of true distance. Node
// briefs and labels follow graph_display; no reply carries properties and
// nothing calls a model. Read-only, on the request's own connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "views/graph_display.hpp"

namespace kavio::store { class Db; }

namespace kavio::views {

inline constexpr int DEPTH_CAPS[] = {1, 6, 12, 18, 24};
inline constexpr std::size_t GRAPH_ID_CHUNK = 400;
// A neighbour type's place in the ordering (lower first; unlisted types 9).
const std::map<std::string, int>& GRAPH_NEIGHBOUR_ORDER();

// The reply of GET /api/graph/map for the query's (key, value) pairs.
GraphReply graph_map(store::Db& con, const std::vector<std::pair<std::string, std::string>>& query,
                     util::Instant now);

// Batched reads over node ids, in chunks of GRAPH_ID_CHUNK.
std::set<std::int64_t> _active_neighbour_ids(store::Db& con, const std::vector<std::int64_t>& ids);
nlohmann::ordered_json _edges_among(store::Db& con, const std::vector<std::int64_t>& ids);
std::map<std::int64_t, std::int64_t> _degrees(store::Db& con, const std::vector<std::int64_t>& ids);
std::map<std::int64_t, std::int64_t> _confirmed_edge_counts(store::Db& con, const std::vector<std::int64_t>& ids);
// Node id -> "remind" (open consequence gap of salience 0.5 or more) or
// "changed" (any other open one).
std::map<std::int64_t, std::string> _graph_node_verdicts(store::Db& con, const std::vector<std::int64_t>& ids);

}  // namespace kavio::views
