// Goal relevance: a goal is relevant to a graph node only when the node
// reaches the goal's node over at most two active matter edges, never
// through a person (people are neither roots nor stepping stones).
//
// Contract: read-only, on the caller's connection and thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::goal_relevance {

inline constexpr std::size_t CHUNK = 400;

// Rows (id, title, domain, priority, purpose, desired_outcome, next_action)
// of the active, confirmed goals the node reaches, by goal id.
std::vector<nlohmann::ordered_json> affected_goals(store::Db& con, std::int64_t node_id);
// Every given root (null roots dropped) to the goal ids it reaches alone;
// one walk per chunk of roots.
std::map<std::int64_t, std::set<std::int64_t>> affected_goal_ids(store::Db& con,
                                                                  const std::vector<std::optional<std::int64_t>>& node_ids);

}  // namespace kavio::goal_relevance
