// The registered queries of the graph utility (graph/utility.hpp): their
// bounds, hops and policies, the projections, and the registry's checks.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::graph::utility {

inline constexpr int MAX_QUERY_RESULTS = 100;
inline constexpr int MAX_QUERY_HOPS = 4;
inline constexpr int MAX_HOP_FANOUT = 64;
inline constexpr int MAX_SAFE_LIST_ITEMS = 12;
inline constexpr int MAX_SAFE_ROLES = 6;
inline constexpr std::size_t MAX_RENDERED_FACT_CHARS = 600;
inline constexpr int GRAPH_LOOKUP_RETENTION = 5000;
inline constexpr std::size_t MAX_EVIDENCE_REF_CHARS = 160;

const std::vector<std::string>& CHAT_CONNECTED_EDGE_TYPES();
const std::vector<std::string>& CONSEQUENCE_EDGE_TYPES();
const std::vector<std::string>& CONSISTENCY_CONNECTED_EDGE_TYPES();

struct GraphHop {
  std::vector<std::string> edge_types;
  std::string direction = "out";                 // out, in, both
  std::vector<std::string> node_types{"*"};
  int max_fanout = 32;
  bool operator==(const GraphHop&) const = default;
};

struct GraphQuerySpec {
  std::string id;
  std::string consumer;
  std::string user_goal;
  std::string outcome_class;
  std::vector<GraphHop> hops;
  int max_results = 12;
  std::vector<std::string> acceptance_tests;
  std::string privacy_projection = "alias_labels_and_evidence_only";
  std::vector<std::string> anchor_node_types{"*"};
  bool active_only = true;
  std::string temporal = "current";              // current, scheduled, any
  bool accumulate = true;
  double min_confidence = 0.5;
  std::string confirmation_policy = "confirmed_or_confident";
  std::vector<std::string> safe_edge_props;
};

// The legacy switch: true forces `current`, false forces `any`.
GraphQuerySpec with_valid_at_query_time(GraphQuerySpec spec, bool valid_at_query_time);

struct GraphProjectionSpec {
  std::string id;
  std::string producer;
  std::vector<std::string> node_types;
  std::vector<std::string> edge_types;
  std::vector<std::string> utility_query_ids;
  std::string display_only_reason;
  std::string support_only_reason;
};

// The registry, by id.
const std::map<std::string, GraphQuerySpec>& QUERY_SPECS();
const std::vector<GraphProjectionSpec>& PROJECTION_SPECS();

// ValueError "unknown graph utility query '<id>'".
const GraphQuerySpec& query_spec(std::string_view query_id);

// ValueError with the fixed messages for a spec breaking a bound.
void validate_query_spec(const GraphQuerySpec& spec);
void validate_registry();

}  // namespace kavio::graph::utility
