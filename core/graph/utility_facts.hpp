// The facts a graph utility read answers (graph/utility.hpp): alias-safe
// paths from an anchor to a node, each step with its edge and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::graph::utility {

struct GraphPathStep {
  std::int64_t edge_id = 0;
  std::string edge_type;
  std::string direction;                         // out or in
  std::int64_t src_id = 0;
  std::string src_type, src_label;
  std::int64_t dst_id = 0;
  std::string dst_type, dst_label;
  double confidence = 0;
  bool user_confirmed = false;
  std::vector<std::string> evidence;
  std::vector<std::pair<std::string, std::string>> safe_props;
  bool operator==(const GraphPathStep&) const = default;
};

struct GraphFact {
  std::string query_id;
  std::int64_t anchor_id = 0;
  std::string anchor_type, anchor_label;
  std::int64_t node_id = 0;
  std::string node_type, node_label;
  std::vector<GraphPathStep> path;
  double confidence = 0;
  bool user_confirmed = false;
  std::vector<std::string> evidence;
  std::optional<std::string> valid_from, valid_until;
  bool operator==(const GraphFact&) const = default;
};

std::string render_path(const GraphFact& fact);

}  // namespace kavio::graph::utility
