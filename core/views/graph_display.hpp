// The display rules every graph read of the window shares (the mind page,
// the explorer's search, node inspection and map): how a node is titled for
// the owner, how a person, contact or conversation gets a human label, the
// node brief and the node view, and the reads built on them.
//
// Graph rows are stored in alias space; labels come back rehydrated. No
// reply carries node properties: every one is built from an allowlist of
// fields, so a raw handle inside the properties cannot leave by accident.
// Read-only; each function takes the request's own connection and runs on
// its thread. Callers that label many nodes open a privacy::DisplayBatch.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::store { class Db; }
namespace kavio::graph { struct Node; }

namespace kavio::views {

inline constexpr std::size_t GRAPH_LABEL_MAX = 120;
inline constexpr std::size_t GRAPH_EDGE_CAP = 15;
inline constexpr std::size_t GRAPH_SEARCH_TERMS_MAX = 40;
inline constexpr std::size_t GRAPH_SEARCH_RESULTS = 25;
inline constexpr std::size_t GRAPH_NODE_EDGE_CAP = 40;
inline constexpr std::size_t GRAPH_NODE_EVIDENCE = 16;

struct GraphGroup {
  const char* name;
  std::vector<const char*> types;
  std::size_t cap;
};
// The mind page's groups in their order, each with its types and its cap.
const std::vector<GraphGroup>& GRAPH_GROUP_TYPES();

// The owner-local title of a node from its recorded content (never model
// context).
std::string _graph_display_text(const graph::Node& node);
// The human label of a node for the loopback page; "unknown" for none.
std::string _graph_local_label(store::Db& con, const graph::Node* node);
// {id, type, label, confirmed, confidence, valid_from, valid_until} plus
// salience when given, plus degree and first_seen when a degree is given.
nlohmann::ordered_json _graph_node_brief(store::Db& con, const graph::Node& node,
                                         std::optional<double> salience = std::nullopt,
                                         std::optional<std::int64_t> degree = std::nullopt);
// The node with its first edge_cap live edges (both ends active).
nlohmann::ordered_json _graph_node_view(store::Db& con, const graph::Node& node, std::size_t edge_cap);
// {groups: {people: {total, nodes}, ...}}; each node view also carries the
// mind page's `record_state`.
nlohmann::ordered_json _graph_groups(store::Db& con);

// The search term of a `q` value: trimmed, cut to GRAPH_LABEL_MAX
// characters. The route answers {nodes: []} for an empty one without
// opening the database.
std::string graph_search_term(std::string_view q);
// GET /api/graph/search: {nodes: [brief, ...]} for a non-empty term.
nlohmann::ordered_json graph_search(store::Db& con, const std::string& term);

struct GraphReply {
  int status = 200;
  nlohmann::ordered_json body;   // {"error": ...} when status is not 200
  // When not empty, the answer already written as readable JSON (then body
  // is unused).
  std::string text{};
};
// GET /api/graph/node?id=N
GraphReply graph_node(store::Db& con, std::string_view id_text);

}  // namespace kavio::views
