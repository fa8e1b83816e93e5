// event_nodes: which stored event a plan block was made from, and the graph
// event node projected from it. Event row ids are handed out again after a
// calendar re-sync replaces rows, so an id alone is never trusted: the row
// must still be able to hold the block, and the node is found by the
// projector's natural key, never by the row id.
//
// Reads only, on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::agenda::event_nodes {

// The columns of an `events` row the tests below read.
struct EventFacts {
  std::string source;
  std::string payload;  // JSON text as stored
  std::string ts;
  std::optional<std::string> ts_end;
};

// Whether the event can be the one a block of `kind` starting at `start_at`
// was built from: a calendar event (or a mail event of an explicit
// itinerary), and for an anchor with a start, one whose interval holds the
// start (start included, end excluded) or begins at it. Unreadable times: no.
bool event_holds_block(const EventFacts& row, const std::optional<std::string>& start_at, const std::string& kind);

// Candidate events examined when the referenced row cannot hold the block.
inline constexpr int MAX_CANDIDATES = 50;

// The stored event a block of `kind` starting at `start_at` was built from,
// by the rules below: none for a reference that is not "event:<id>".
struct HeldEvent {
  std::int64_t id = 0;
  EventFacts facts;
};
std::optional<HeldEvent> event_for_block(store::Db& con, const std::optional<std::string>& source_ref,
                                          const std::optional<std::string>& start_at, const std::string& kind);

// The id of the active `event` graph node behind a source reference
// "event:<id>": the referenced row when it holds the block, else the one
// calendar event holding the block's start (none when two or more do), then
// the node under that event's natural key. None for any other reference.
std::optional<std::int64_t> graph_node_for_ref(store::Db& con, const std::optional<std::string>& source_ref,
                                                const std::optional<std::string>& start_at, const std::string& kind);

// The lookups above for many blocks on one connection, each statement
// prepared once. Borrows `con`, which must outlive it; the same thread rules.
class NodeFinder {
 public:
  explicit NodeFinder(store::Db& con);
  ~NodeFinder();
  NodeFinder(const NodeFinder&) = delete;
  NodeFinder& operator=(const NodeFinder&) = delete;

  std::optional<HeldEvent> event_for_block(const std::optional<std::string>& source_ref,
                                           const std::optional<std::string>& start_at, const std::string& kind);
  std::optional<std::int64_t> node_for_ref(const std::optional<std::string>& source_ref,
                                           const std::optional<std::string>& start_at, const std::string& kind);
  std::optional<std::int64_t> node_for_row(std::int64_t id, const std::string& source,
                                           const nlohmann::ordered_json& payload, const std::string& ts);
  // About `lookups` node lookups follow on this snapshot: when the graph
  // holds no more event nodes than that, they are read at once and each
  // lookup answers from them (the same answers: a key names one node).
  void expect_lookups(std::size_t lookups);

 private:
  struct Statements;
  std::unique_ptr<Statements> st_;
};

// The node of a row the caller has just read, for a block starting at the
// row's own start (which the row always holds): the natural-key lookup only.
// `payload` is the row's payload as parsed, {} when it does not read.
std::optional<std::int64_t> graph_node_for_row(store::Db& con, std::int64_t id, const std::string& source,
                                                const nlohmann::ordered_json& payload, const std::string& ts);

}  // namespace kavio::agenda::event_nodes
