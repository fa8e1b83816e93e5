// The knowledge graph's storage layer: typed nodes and directed edges kept
// once per natural key, the relationship library, validity windows and the
// change feed `graph_changes` that the consequence engine consumes.
//
// Contract:
// - Every operation takes the caller's connection and runs on its thread.
//   Write operations commit that connection before they return (a caller
//   needing several writes to land together cannot rely on these for
//   atomicity) unless asked not to (Fields::commit, the commit argument of
//   the status writers); note_change and retry_change(commit=false) do not.
// - upsert_node and add_edge are the only creators of nodes and edges. They
//   never change a status or a creation time, queue what they create or move
//   (unless queue is false) and write no feed row for an identical refresh.
// - Nodes are never deleted; statuses move only by set_node_status and
//   set_edge_status, which queue nothing.
// - A feed version is the triple (node_id, at, revision); the database gives
//   every insert and re-queue a higher revision (migration 0130).
// - Database errors propagate unchanged.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::graph {

// Node types that record what the assistant itself did.
const std::vector<std::string>& RECORD_NODE_TYPES();
// Fields whose change counts as a moved node.
const std::vector<std::string>& TRACKED_FIELDS();
// Retry back-off steps in minutes; later retries keep the last.
inline constexpr int RETRY_DELAYS_MINUTES[] = {1, 5, 15, 60};
inline constexpr std::size_t RETRY_REASON_MAX = 160;
inline constexpr double DEFAULT_CONFIDENCE = 0.7;

// A stored node (any status). props and evidence hold the column text;
// props() and evidence() decode it ({} and [] when empty or unreadable).
struct Node {
  std::int64_t id = 0;
  std::string type;
  std::string node_key;
  std::string label;
  std::string props_text = "{}";
  double confidence = DEFAULT_CONFIDENCE;
  std::string evidence_text = "[]";
  int user_confirmed = 0;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  std::string status;
  std::string created_at;
  std::string updated_at;

  nlohmann::ordered_json props() const;
  nlohmann::ordered_json evidence() const;
  // props._model when it is a non-empty object.
  bool is_knowledge_record() const;
  bool owner_corrected() const;
};

struct Edge {
  std::int64_t id = 0;
  std::int64_t src_id = 0;
  std::int64_t dst_id = 0;
  std::string type;
  std::string props_text = "{}";
  double confidence = DEFAULT_CONFIDENCE;
  std::string evidence_text = "[]";
  int user_confirmed = 0;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  std::string status;
  std::string created_at;
  std::string updated_at;

  nlohmann::ordered_json props() const;
  nlohmann::ordered_json evidence() const;
};

// The optional fields of a node or edge write, with the defaults of the store.
struct Fields {
  std::string label;                    // nodes only
  double confidence = DEFAULT_CONFIDENCE;
  std::vector<std::string> evidence{};  // `<table>:<id>` references
  int user_confirmed = 0;
  std::optional<std::string> valid_from{};
  std::optional<std::string> valid_until{};
  bool queue = true;                    // false: background material, never fed
  bool commit = true;                   // false: the write joins the caller's transaction
};

// ---- nodes ----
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

// ---- edges ----
std::int64_t add_edge(store::Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const nlohmann::ordered_json& props, const Fields& fields = {});
std::int64_t add_edge(store::Db& con, const util::Clock& clock, std::int64_t src_id, std::int64_t dst_id,
                      std::string_view type, const Fields& fields = {});
std::optional<Edge> get_edge(store::Db& con, std::int64_t src_id, std::int64_t dst_id, std::string_view type);
std::optional<Edge> get_edge_by_id(store::Db& con, std::int64_t edge_id);
void set_edge_status(store::Db& con, const util::Clock& clock, std::int64_t edge_id, std::string_view status,
                     bool commit = true);
std::vector<Edge> find_edges(store::Db& con, const std::optional<std::string>& type = std::nullopt,
                             const std::optional<std::string>& status = std::string("active"));

// ---- reads over the structure ----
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

// ---- relationship library ----
struct EdgeType {
  std::string type;
  std::string label;
  std::optional<std::string> inverse_type;
  bool symmetric = false;
  std::string description;
  std::string source = "core";
};
void register_edge_type(store::Db& con, const EdgeType& edge_type);
std::vector<EdgeType> edge_types(store::Db& con);
// pack: {"name": ..., "ontology": [{"type", "label"?, "inverse_type"?, "symmetric"?}, ...]};
// ValueError for an entry without a type. Returns the number of entries.
int register_persona_ontology(store::Db& con, const nlohmann::ordered_json& pack);

// ---- validity windows ----
// None for an absent bound (none or empty text); a bound without an offset is
// UTC; ValueError for a present bound that cannot be read.
std::optional<util::Instant> parse_window_time(const std::optional<std::string>& raw);
struct Window {
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
};
enum class WindowRelation { None, Succession, Contradiction };
WindowRelation claims_relation(const Window& a, const Window& b);

// ---- change feed ----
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
