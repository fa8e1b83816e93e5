// graph_project: the projection pass. Source tables become graph nodes and
// edges under natural keys, each carrying `table:id` evidence; a re-run over
// unchanged data writes nothing, because every projector compares before it
// writes (the frame below) on top of the store's natural-key upserts.
//
// Contract:
// - The frame operations write through upsert_node/add_edge/set_*_status,
//   so each write commits the caller's connection; they raise what the store
//   raises. A node retired by source admission, owner-corrected, a knowledge
//   record or owner-confirmed is left as it stands (see upsert_projected_node).
// - No projector sets `active` a node whose window has passed: expiry by
//   window is final for projectors.
// - sync_all runs its steps one after another on the caller's connection
//   with no guard between them: an exception leaves the pass at that step and
//   everything written before it stays. Unreadable source rows are skipped
//   and named once per pass on standard error.
// - Projectors of other rooms reach the pass through Projectors; a step
//   without a body is reported as not built. Nothing here calls a model.
// - Not thread-safe beyond the one-connection-per-thread rule; the skip
//   notices of a pass are per thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/routes.hpp"
#include "intake/admission.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
// Taken by reference only; graph/rows.hpp and graph/edge_types.hpp define them.
namespace kavio::graph { struct Node; struct Edge; struct Fields; struct EdgeType; }

namespace kavio::graph::project {

inline constexpr std::size_t LABEL_MAX = 120;
// The incremental cursors of the pass in sys_kv.
inline constexpr const char* CURSOR_INTAKE_REASONING = "graph.cursor.intake_reasoning";
inline constexpr const char* CURSOR_MEMORY_ITEMS = "graph.cursor.memory_items";

// The counters every projector raises as it writes ("new" and "updated").
// Projector writes per transaction when a projector batches them.
inline constexpr long long WRITE_BATCH = 1000;

struct Tally {
  long long created = 0;
  long long updated = 0;
};

// ---- keys ----

// The node key of an `events` row: `event:calendar:<calendar>:<record id>:<ts>`
// for a calendar row with a record id, else `event:<id>`. The calendar mirror
// re-inserts rows under new ids; (calendar, record id, start) stays.
std::string event_node_key(std::string_view source, const nlohmann::ordered_json& payload, std::int64_t row_id,
                           std::string_view ts);
// The same from the payload's text fields `source_record_id` (none when
// absent or not text) and `calendar` (empty when absent or not text).
std::string event_node_key_of(std::string_view source, const std::optional<std::string>& record_id,
                              std::string_view calendar, std::int64_t row_id, std::string_view ts);
// The same over stored payload text (unreadable text: `event:<id>`).
std::string event_node_key_text(std::string_view source, std::string_view payload_text, std::int64_t row_id,
                                std::string_view ts);

// ---- the frame ----

// Compare before write: the wanted node is written only when some field
// differs, and never over a node that left the projectors' care.
std::int64_t upsert_projected_node(store::Db& con, const util::Clock& clock, Tally& tally, std::string_view type,
                          std::string_view node_key, const nlohmann::ordered_json& props, const Fields& fields);
// The same for an edge; a rejected edge and an owner-confirmed one (against
// an unconfirmed wish) stay as they are.
std::int64_t upsert_edge(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t src_id,
                          std::int64_t dst_id, std::string_view type, const nlohmann::ordered_json& props,
                          const Fields& fields);
// The same with the existing row already in hand (read in bulk by the
// projector; none when there is none): no lookup of its own.
std::int64_t upsert_projected_node(store::Db& con, const util::Clock& clock, Tally& tally, const std::optional<Node>& before,
                          std::string_view type, std::string_view node_key, const nlohmann::ordered_json& props,
                          const Fields& fields);
std::int64_t upsert_edge(store::Db& con, const util::Clock& clock, Tally& tally, const std::optional<Edge>& before,
                          std::int64_t src_id, std::int64_t dst_id, std::string_view type,
                          const nlohmann::ordered_json& props, const Fields& fields);
// Every node of a type by key, and every edge of a type by (src, dst), any status.
std::map<std::string, Node> nodes_by_key(store::Db& con, std::string_view type);
std::map<std::pair<std::int64_t, std::int64_t>, Edge> edges_by_ends(store::Db& con, std::string_view type);
// A source status onto a node: nothing when owner-corrected, already there,
// or (for `active`) when the node's window has passed. queue: the transition
// is news (reason node_changed). commit false: the write joins the caller's
// transaction. Returns whether it wrote.
bool apply_projected_status(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t node_id,
                            std::string_view status, bool queue, bool commit = true);
// An owned edge's status: nothing when absent, already there, rejected or
// owner-confirmed. Never queues. Returns whether it wrote.
bool apply_projected_edge_status(store::Db& con, const util::Clock& clock, Tally& tally,
                                 const std::optional<Edge>& edge, std::string_view status, bool commit = true);
// Vault surfaces to aliases (no recogniser), whitespace runs to one blank,
// cut to LABEL_MAX characters.
std::string safe_label(store::Db& con, std::string_view text);
// The same with a scrubber built once for a pass.
std::string safe_label_with(const std::function<std::string(std::string_view)>& scrub, std::string_view text);
// Whether any present, readable timestamp lies within consequence.fresh_days
// (default 2) of now on either side. Unreadable or missing ones are stale.
bool fresh_source_row(const util::Clock& clock, const nlohmann::ordered_json& cfg,
                       std::initializer_list<std::optional<std::string>> timestamps);
// Drops the unconsidered `node_new` feed rows of a knowledge collection whose
// record's timestamp field is not fresh: a first import of old records never
// reaches the consequence engine. Returns the rows dropped; commits.
int settle_historical_knowledge(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 std::string_view collection, std::string_view timestamp_field);
// Whether a node's valid_until is present, readable and before now.
bool window_passed(const Node& node, const util::Clock& clock);

// The template and neutral labels the projectors write ("Untitled", "a group
// participant", "a sender at <domain>", "Calendar <kind>: <status>", ...):
// they name no one thing, so the tidy never merges or proposes nodes by them.
bool neutral_label(std::string_view label);

// ---- shared lookups ----

// The node of the vault entity that carries the alias, or none.
std::optional<std::int64_t> entity_node_id_by_alias(store::Db& con, const std::string& alias);
// The same answer for every alias at once, read in two statements: alias ->
// node id, aliases without a node left out.
std::map<std::string, std::int64_t> entity_nodes_by_alias(store::Db& con);
// The handle, then every handle joined to it by an owner-confirmed identity
// link (one hop, link id order, no duplicates).
std::vector<std::pair<std::string, std::string>> linked_handles(store::Db& con, const std::string& source,
                                                                 const std::string& sender_raw);
// The entity node of the newest aliased message of the first handle that has
// one; else the contact node of the first handle; else none.
std::optional<std::int64_t> resolve_contact_id(store::Db& con,
                                                const std::vector<std::pair<std::string, std::string>>& handles);

// ---- cursors and edge types ----

std::optional<std::string> cursor(store::Db& con, std::string_view key);
// Written only when it moves.
void set_cursor(store::Db& con, std::string_view key, std::string_view value);
const std::vector<EdgeType>& CORE_EDGE_TYPES();
// Registers the fifteen core types, writing only what differs.
void register_core_edge_types(store::Db& con);

// ---- the verdicts of stored messages ----

// The admission of every mail message and the identities only non-human
// mail supports: read once per pass, afresh outside one.
struct MailVerdicts {
  intake::admission::Snapshot mail;
  intake::admission::NonHuman machine;
};
std::shared_ptr<const MailVerdicts> mail_verdicts(store::Db& con);

// ---- skipped rows ----

// Names an unreadable source row once per pass on standard error
// ("quendo: graph projection skipped <ref>: <why>"); outside a pass, every time.
void note_skipped(const std::string& ref, const std::string& why);

// ---- the pass ----

// The persona pack as the pass needs it.
struct Pack {
  std::string name;
  nlohmann::ordered_json ontology;   // {"name", "ontology": [...]} as register_persona_ontology takes it
  std::function<int(store::Db&, const util::Clock&)> graph_projection;
};

using Projector = std::function<void(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     Tally& tally, std::int64_t owner_id)>;

struct GapReport {
  long long minted = 0, resolved = 0, open = 0;
  std::vector<std::pair<std::string, long long>> rules;   // rule name -> found, in name order
};

// The projectors and neighbours of the rooms above the graph. A step name
// without a body (or an empty hook) is skipped.
struct Projectors {
  std::function<std::int64_t(store::Db&, const util::Clock&, Tally&)> owner;
  std::map<std::string, Projector> steps;
  CorrectionHooks retire;   // work resting on nodes that source admission retired
  // The nightly wrapper's neighbours.
  std::function<long long(store::Db&, const nlohmann::ordered_json&, const util::Clock&)> social_learning;
  std::function<long long(store::Db&, const util::Clock&)> identity_links;
  std::function<GapReport(store::Db&, const nlohmann::ordered_json&, const util::Clock&)> curiosity;
  // The hourly form's day-plan reconcile.
  std::function<void(store::Db&, const nlohmann::ordered_json&, const util::Clock&)> plan_reconcile;
};

// The steps of sync_all in their fixed order (before persona and source_admission).
const std::vector<std::string>& STEPS();

struct StepTally {
  std::string step;
  std::optional<Tally> tally;   // none: not built
};
using Tallies = std::vector<StepTally>;

Tallies sync_all(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Pack* pack,
                 const Projectors& projectors);

struct NightlyReport {
  Tallies tallies;              // social_learning, the pass, identity_links
  std::optional<GapReport> gaps;   // none: the miner is not built
};
// Social learning, the pass with the pack, identity proposals, the miner.
NightlyReport nightly(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Pack* pack,
                      const Projectors& projectors);
// The ingest job's form: the day-plan reconcile, then the pass.
Tallies hourly(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Pack* pack,
               const Projectors& projectors);

// The lines of `graph sync`.
void write_sync_report(store::Db& con, const NightlyReport& report, std::ostream& out);
// The summary of the job: "graph-sync: <new> new, <updated> updated", with
// "; skipped: not built: ..." when some part is missing.
std::string job_summary(const NightlyReport& report);

}  // namespace kavio::graph::project
