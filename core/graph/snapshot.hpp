// graph_snapshot: the exact node and edge rows a bounded read was built from,
// captured with the facts, so that a judgement made on those facts can later
// check that none of them moved. Snapshot values are never rendered or stored.
//
// Contract: read runs the reader and the capture under a savepoint of its own
// on the caller's connection (a caller's transaction is preserved; outside one
// the release commits the reader's receipt; a failure rolls both back and
// propagates). current compares values and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::graph::utility { struct GraphFact; }

namespace kavio::graph::snapshot {

// current, future, expired or invalid (stricter than the row policy: a bound
// without a zone is invalid).
std::string temporal_classification(const std::optional<std::string>& valid_from,
                                    const std::optional<std::string>& valid_until, util::Instant at);

struct NodeSnapshot {
  std::int64_t id = 0;
  std::string type, node_key, label, props, evidence;
  double confidence = 0;
  std::int64_t user_confirmed = 0;
  std::optional<std::string> valid_from, valid_until;
  std::string status, created_at, temporal_classification;
  bool operator==(const NodeSnapshot&) const = default;
};

struct EdgeSnapshot {
  std::int64_t id = 0, src_id = 0, dst_id = 0;
  std::string type, props, evidence;
  double confidence = 0;
  std::int64_t user_confirmed = 0;
  std::optional<std::string> valid_from, valid_until;
  std::string status, created_at, temporal_classification;
  bool operator==(const EdgeSnapshot&) const = default;
};

class GraphRead {
 public:
  GraphRead(std::vector<utility::GraphFact> facts, std::map<std::int64_t, NodeSnapshot> nodes,
            std::map<std::int64_t, EdgeSnapshot> edges, util::Instant captured_at);
  // Out of line, so that holding a read needs no complete fact type.
  GraphRead(const GraphRead&);
  GraphRead(GraphRead&&) noexcept;
  GraphRead& operator=(const GraphRead&);
  GraphRead& operator=(GraphRead&&) noexcept;
  ~GraphRead();
  const std::vector<utility::GraphFact>& facts() const { return facts_; }
  const std::map<std::int64_t, NodeSnapshot>& nodes() const { return nodes_; }
  const std::map<std::int64_t, EdgeSnapshot>& edges() const { return edges_; }
  util::Instant captured_at() const { return captured_at_; }

  // True when every captured row is unchanged at `at` (default now).
  bool current(store::Db& con, std::optional<util::Instant> at = std::nullopt) const;
  // ValueError "graph read time must be timezone-aware" for a naive time.
  bool current(store::Db& con, const util::DateTime& at) const;

 private:
  std::vector<utility::GraphFact> facts_;
  std::map<std::int64_t, NodeSnapshot> nodes_;
  std::map<std::int64_t, EdgeSnapshot> edges_;
  util::Instant captured_at_;
};

using Reader = std::function<std::vector<utility::GraphFact>()>;

GraphRead read(store::Db& con, const Reader& reader, std::optional<util::Instant> at = std::nullopt);
GraphRead read(store::Db& con, const Reader& reader, const util::DateTime& at);

// The node and edge ids a list of facts names.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> named_rows(
    const std::vector<utility::GraphFact>& facts);

}  // namespace kavio::graph::snapshot
