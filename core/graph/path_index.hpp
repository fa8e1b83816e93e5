// graph_index: the optional, disposable copy of the graph's topology in an
// embedded graph database, used only to find candidate paths for multi-hop
// queries whose hops are all alike. Every fact and policy decision stays in
// SQLite: the index returns edge ids and the walker re-reads every row. A
// missing, stale or failing index means the walker does all the work.
//
// Contract: the engine sits behind GraphEngine; the shipped engine is not
// available on this platform, so refresh answers "unavailable" and
// find_paths declines. Neither runs inside a caller's transaction. Builds
// write a new file and rename it over the old one. Warnings are printed once
// per operation and error kind per process (thread-safe).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/utility.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::path_index {

inline constexpr std::int64_t ENGINE_BUFFER_POOL_BYTES = 67108864;
inline constexpr int ENGINE_MAX_THREADS = 2;
inline constexpr int ENGINE_QUERY_TIMEOUT_MS = 2000;
inline constexpr int MAX_PATH_LIMIT = 400;

// The embedded graph database. Every call may throw; callers fall back.
class GraphEngine {
 public:
  virtual ~GraphEngine() = default;
  virtual bool available() const = 0;
  // Creates `file` with the Node, Edge and Snapshot tables, bulk-loads the
  // two CSV files (header line) and inserts the Snapshot row.
  virtual void build(const std::filesystem::path& file, const std::filesystem::path& nodes_csv,
                     const std::filesystem::path& edges_csv, const std::string& stamp) = 0;
  // The ids of the Snapshot rows of `file`, opened read-only.
  virtual std::vector<std::string> snapshot_ids(const std::filesystem::path& file) = 0;
  // Runs a path query (cypher_for) read-only; each path as its edge ids.
  virtual utility::EdgePaths run_paths(const std::filesystem::path& file, const std::string& cypher,
                                       const std::vector<std::int64_t>& anchor_ids,
                                       const std::vector<std::string>& edge_types, int path_limit) = 0;
};

// The shipped engine: no embedded graph database exists here.
std::shared_ptr<GraphEngine> shipped_engine();
// Replaces the process's engine (tests); none restores the shipped one.
void set_engine(std::shared_ptr<GraphEngine> engine);

bool available();
std::optional<std::filesystem::path> path_for(store::Db& con, const nlohmann::ordered_json& cfg);
std::string revision(store::Db& con);
nlohmann::ordered_json refresh(store::Db& con, const nlohmann::ordered_json& cfg);
// ValueError "invalid graph direction".
std::string cypher_for(int hops, const std::string& direction);
std::optional<utility::EdgePaths> find_paths(store::Db& con, const nlohmann::ordered_json& cfg,
                                             const std::vector<std::int64_t>& start_ids,
                                             const std::vector<std::string>& edge_types, int hops,
                                             const std::string& direction, int limit);

}  // namespace kavio::graph::path_index
