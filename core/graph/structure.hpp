// Reads over the graph's structure: neighbours, the edges at a node, bounded
// traversal and the counts per type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/rows.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph {

enum class Direction { Out, In, Both };
std::vector<Node> neighbors(store::Db& con, std::int64_t node_id,
                            const std::optional<std::string>& edge_type = std::nullopt,
                            Direction direction = Direction::Out);

struct IncidentEdge {
  std::int64_t id = 0;
  std::string type;
  double confidence = DEFAULT_CONFIDENCE;
  int user_confirmed = 0;
  std::string direction;   // "out" or "in"
  std::string props_text;
  std::string evidence_text;
  std::int64_t other_id = 0;
  std::string other_type;
  std::string other_label;
};
std::vector<IncidentEdge> incident_edges(store::Db& con, std::int64_t node_id,
                                         std::string_view edge_status = "active");
std::vector<Node> traverse(store::Db& con, std::int64_t start_id,
                           const std::optional<std::vector<std::string>>& edge_types = std::nullopt,
                           int max_hops = 3);
// {"nodes": {type: count}, "edges": {type: count}} over active rows, types sorted.
nlohmann::ordered_json stats(store::Db& con);

}  // namespace kavio::graph
