// graph_utility: the only read contract between the graph and product
// behaviour. A consumer names a registered query (`QUERY_SPECS`), hands over
// anchor node ids and gets a bounded list of alias-safe `GraphFact` paths;
// every `query` leaves one receipt in `graph_lookups`.
//
// Contract:
// - The registry is fixed at start; specs are immutable values.
// - execute_query writes nothing; query writes one receipt with a busy
//   time-out of 0 (the receipt is lost under contention, the facts never).
// - Database errors of a read propagate; a receipt failure never fails a read.
//   Receipts lost to a busy database are counted rather than each printed,
//   and the count is kept beside the database for the doctor command.
// - The set of malformed validity bounds already reported is process-wide
//   and safe to update from several threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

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

// The code lists safe edge properties are checked against: relationship
// kinds, purpose codes and role codes of the relationship library. Empty
// until the library fills them, so no property passes; tests inject lists.
struct SafeCodeLists {
  std::set<std::string> relationship_kinds;
  std::set<std::string> purpose_codes;
  std::set<std::string> role_codes;
};
void set_safe_code_lists(SafeCodeLists lists);
SafeCodeLists safe_code_lists();

// Safe properties of one edge's props text, for the property names a query allows.
std::vector<std::pair<std::string, std::string>> safe_props(std::string_view props_text,
                                                            const std::vector<std::string>& names);

// The row policy for one node or edge at `at`.
bool passes_policy(const Node& row, const GraphQuerySpec& spec, util::Instant at);
bool passes_policy(const Edge& row, const GraphQuerySpec& spec, util::Instant at);

// ValueError with the fixed messages for a spec breaking a bound.
void validate_query_spec(const GraphQuerySpec& spec);
void validate_registry();

std::vector<std::int64_t> anchor_ids_for_labels(store::Db& con, std::string_view query_id,
                                                const std::vector<std::string>& labels,
                                                std::optional<util::Instant> at = std::nullopt);

using EdgePaths = std::vector<std::vector<std::int64_t>>;
std::vector<GraphFact> execute_query(store::Db& con, const GraphQuerySpec& spec,
                                     const std::vector<std::int64_t>& anchor_ids,
                                     std::optional<util::Instant> at = std::nullopt,
                                     const std::optional<EdgePaths>& edge_paths = std::nullopt,
                                     const std::optional<std::set<std::int64_t>>& candidate_ids = std::nullopt);

// The path index `query` consults; its none, or no index installed, means
// the walker does all the work.
using PathFinder = std::function<std::optional<EdgePaths>(
    store::Db& con, const nlohmann::ordered_json& cfg, const std::vector<std::int64_t>& start_ids,
    const std::vector<std::string>& edge_types, int hops, const std::string& direction, int limit)>;
void set_path_finder(PathFinder finder);

std::vector<GraphFact> query(store::Db& con, std::string_view query_id, const std::vector<std::int64_t>& anchor_ids,
                             std::optional<util::Instant> at = std::nullopt,
                             const std::optional<std::vector<GraphHop>>& hops = std::nullopt,
                             const nlohmann::ordered_json* cfg = nullptr,
                             const std::optional<std::set<std::int64_t>>& candidate_ids = std::nullopt);

std::string render_path(const GraphFact& fact);

// A receipt lost to a busy database is counted (process-wide, safe from any
// thread). Answers the line to print, if any: the first loss of the process
// at once, then at most one line a minute with the count since the last one.
std::optional<std::string> _note_lost_receipt(std::string_view query_id, std::string_view error,
                                              std::chrono::steady_clock::time_point now);
// The losses after the last printed line, as one line with their count;
// none when there are none. Counted once: a second call answers none.
std::optional<std::string> _lost_receipts_exit_line();
// This process's losses so far.
std::uint64_t lost_receipts_since_start();

// The count is also kept beside the database ("<database>.lookup-receipts",
// 0600, under "<database>.lookup-receipts.lock"), so that another process
// (the doctor command) can read it without the busy database. Best effort:
// a write that cannot be made at once keeps its losses for the next one.
// "" for an in-memory database.
std::string lost_receipts_file(const std::string& db_path);
// The serving process at start: the file counts from zero, and this
// process's losses go to the file beside db_path whichever database lost them.
void start_lost_receipts_count(const std::string& db_path, util::Instant now);
// Adds this process's losses not yet written to the file (beside db_path
// unless serve chose the database); never waits for another writer. Called
// with each printed line. False when it was left for later.
bool save_lost_receipts(const std::string& db_path);
// At the end of a process: prints the losses after the last line, if any,
// and writes what the file does not have yet (a short wait for the lock).
void report_lost_receipts_at_exit();
// What the file beside con's database holds, with this process's losses not
// written there yet.
std::uint64_t lost_receipts_since_start(const store::Db& con);
void _reset_lost_receipts_for_testing();

void _record_lookup(store::Db& con, const GraphQuerySpec& spec, const std::vector<std::int64_t>& anchor_ids,
                    const std::vector<GraphFact>& facts, util::Instant logged_at, double duration_ms,
                    std::string_view engine, const std::optional<std::string>& turn_id);

}  // namespace kavio::graph::utility
