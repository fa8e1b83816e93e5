// The knowledge graph's storage layer: typed nodes and directed edges kept
// once per natural key, the relationship library, validity windows and the
// change feed `graph_changes` that the consequence engine consumes. This
// header holds the row values; the operations live by concern in
// graph/nodes.hpp, graph/edges.hpp, graph/structure.hpp,
// graph/edge_types.hpp, graph/validity.hpp and graph/feed.hpp.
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
#include <vector>

namespace kavio::graph {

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

}  // namespace kavio::graph
