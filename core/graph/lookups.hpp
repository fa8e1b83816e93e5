// GET /api/graph/lookups: the owner's list of recent named graph reads, with
// an optional drawn view of the anchors and steps they touched. Reads only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::graph {

inline constexpr int LOOKUPS_DEFAULT_LIMIT = 200;
inline constexpr std::size_t LOOKUP_VIEW_MAX_NODES = 500;

// The explorer's brief of one node; none when the node does not exist.
// Salience and degree are given by the caller.
nlohmann::ordered_json node_brief(store::Db& con, std::int64_t node_id, double salience = 0, std::int64_t degree = 0);

// {"graph": <view or null>, "lookups": [...]} for the query parameters
// `since`, `turn_id`, `limit` and `include_graph`.
nlohmann::ordered_json graph_lookups(store::Db& con,
                                     const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kavio::graph
