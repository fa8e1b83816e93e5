// Thread care markers and the care source snapshot: what a care review is
// shown of one thread, and the fingerprints that say when a thread must be
// looked at again (care marker, routing marker, edge watermark, snapshot
// revision), with the evidence refs a review may cite and the boundaries
// code offers it.
//
// Contract:
// - A MarkerContext serves one pass on one connection and its thread; it
//   caches, never locks. refresh() drops every cache (writers call it after
//   taking the write lock). An IndexContext serves one read-only render of
//   the thread index and is never used by a review or a writer.
// - Stored JSON that does not parse counts as empty; times that do not
//   parse give no boundary; refs longer than 240 characters are ignored.
// - Fingerprints are SHA-256 hex of util::fingerprint_text (keys sorted,
//   ", " and ": ", non-ASCII kept).
// - The care marker holds the care contract revision, so computing one
//   needs the installed engagement seam (care_seams.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/catalog.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::threads::index_reads { class IndexReads; }

namespace kavio::threads::thread_care {

inline constexpr std::size_t MAX_EVIDENCE = 12;
inline constexpr std::size_t MAX_CITATIONS = 20;
inline constexpr std::size_t MAX_COMMITMENT_REFS = 256;
inline constexpr std::size_t MAX_REF = 240;
inline constexpr std::size_t EDGES = 6;
inline constexpr std::size_t EDGE_CHUNK = 400;
inline constexpr const char* MISSING = "missing";

const std::vector<std::string>& MODULES();
const std::vector<std::string>& PROTECTED_ACTION_STATES();

// SHA-256 hex of the fingerprint text of a value.
std::string fingerprint(const nlohmann::ordered_json& value);

class MarkerContext {
 public:
  explicit MarkerContext(store::Db& con, std::optional<nlohmann::ordered_json> cfg = std::nullopt);
  MarkerContext(const MarkerContext&) = delete;
  MarkerContext& operator=(const MarkerContext&) = delete;
  virtual ~MarkerContext();

  store::Db& connection() { return con_; }
  const std::optional<nlohmann::ordered_json>& configuration() const { return cfg_; }
  // The request's bulk reads (an IndexContext), else none.
  index_reads::IndexReads* reads() const { return reads_; }

  virtual MarkerContext& refresh();
  // The enabled modules of the owner's catalogue, in catalogue order.
  const std::vector<modules::Module>& module_catalog();
  // Every catalogued module, enabled or not.
  const std::vector<modules::Module>& full_catalog();
  virtual std::optional<store::Row> provenance_row(const std::string& table, std::int64_t id);
  // Canonical "messages:<n>" and "phone_conversations:<n>" the refs lead to.
  std::vector<std::string> message_refs(const std::vector<std::string>& refs);
  // (live obligations, live promises) linked to the refs or the node's key, in id order.
  std::pair<std::vector<store::Row>, std::vector<store::Row>> linked_commitments(const std::vector<std::string>& refs,
                                                                                 const std::string& node_key);

 protected:
  MarkerContext(store::Db& con, std::optional<nlohmann::ordered_json> cfg, bool bulk);
  void load();

  store::Db& con_;
  std::optional<nlohmann::ordered_json> cfg_;
  std::unique_ptr<index_reads::IndexReads> owned_reads_;
  index_reads::IndexReads* reads_ = nullptr;

 private:
  std::vector<store::Row> obligations_, promises_;
  std::map<std::string, std::map<std::int64_t, std::size_t>> obligations_by_ref_, promises_by_ref_;
  std::map<std::vector<std::string>, std::vector<std::string>> message_refs_;
  std::map<std::string, std::map<std::int64_t, store::Row>> whole_;
  std::map<std::pair<std::string, std::int64_t>, std::optional<store::Row>> rows_;
  std::optional<std::vector<modules::Module>> catalog_, enabled_;
};

class IndexContext : public MarkerContext {
 public:
  explicit IndexContext(store::Db& con, std::optional<nlohmann::ordered_json> cfg = std::nullopt);
  MarkerContext& refresh() override;
  std::optional<store::Row> provenance_row(const std::string& table, std::int64_t id) override;
};

// The canonical comparison key of a ref ("message:07" and "messages:7" give
// "messages:7"; obligation/promise spellings likewise), none for a ref care
// ignores (no kind or id, or longer than 240 characters).
std::optional<std::string> ref_key(const std::string& ref);

// The care source snapshot of a node, or null when it does not exist.
// Without a context a fresh MarkerContext (no configuration) is used.
nlohmann::ordered_json source_snapshot(store::Db& con, std::int64_t node, const util::Clock* clock = nullptr,
                                        const std::string& zone = "UTC", MarkerContext* context = nullptr);

// Components a caller already read (each absent: read here).
struct MarkerParts {
  std::optional<nlohmann::ordered_json> change, cases, actions, instructions, drafts, edges, edge_watermark;
  std::optional<nlohmann::ordered_json> message_signature, obligations, promises;
};

// The care marker of a node ("missing" when it does not exist). `details`,
// when given, receives source_refs, commitment_refs, message_refs, cases,
// actions, obligations and promises as found.
std::string _marker(store::Db& con, std::int64_t node, const std::optional<store::Row>& node_row,
                    const MarkerParts& parts, MarkerContext& context, nlohmann::ordered_json* details = nullptr);
std::string _compute_marker(store::Db& con, std::int64_t node, const std::optional<store::Row>& node_row,
                            const MarkerParts& parts, MarkerContext& context, nlohmann::ordered_json* details = nullptr);

std::string _routing_marker(MarkerContext& context);
// [out count, out max id, out latest updated_at, in count, in max id, in latest, neighbour latest].
nlohmann::ordered_json _edge_watermark(store::Db& con, std::int64_t node);
// The six latest active edges touching the node, ascending id, with both ends' labels and props.
nlohmann::ordered_json _edges(store::Db& con, std::int64_t node);
// The events named by event refs among the refs: id, ts, ts_end, source, type, payload, in id order.
nlohmann::ordered_json _event_rows(store::Db& con, const std::vector<std::string>& refs,
                                   index_reads::IndexReads* reads = nullptr);
std::vector<std::string> _evidence_refs(const nlohmann::ordered_json& snapshot);
nlohmann::ordered_json _boundary_candidates(const nlohmann::ordered_json& snapshot);
nlohmann::ordered_json boundary_candidates_all(const nlohmann::ordered_json& snapshot);
std::optional<std::string> _next_boundary(const nlohmann::ordered_json& snapshot, util::Instant now);
std::vector<std::string> _marker_message_refs(MarkerContext& context, std::int64_t node);
void _prime_edges(index_reads::IndexReads& reads, const std::vector<std::int64_t>& nodes);

}  // namespace kavio::threads::thread_care
