// Consequence engine: asks of every node that moved in the graph what its
// arrival means. `pending` picks waiting rows of the change feed, `run` judges
// each once from a bounded neighbourhood and situation and stamps the row,
// or schedules a retry; consequence_retry keeps one outage gap open while
// judgements wait for a retry.
//
// Contract:
// - Every operation runs on the caller's connection and thread; model calls
//   run outside any transaction. Every feed write names the exact version
//   (node id, `at`, `revision`); a newer queue write makes it a no-op.
// - `pending` writes nothing unless `settle_containers` is set.
// - A failed judgement never becomes `nothing`: the row keeps waiting with a
//   retry. No model text reaches an exception, a log line or a gap.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deliver/push.hpp"
#include "graph/snapshot.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::graph::utility { struct GraphFact; }

namespace kavio::consequence {

// The injected judge (and the local judge's engine): configuration, system
// text, user text, connection, purpose, schema -> the answer object.
using Ask = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& system,
                                                 const std::string& user, store::Db& con,
                                                 const std::string& purpose, const nlohmann::ordered_json& schema)>;
// Delivery callable handed to action proposals.
using Push = deliver::Push;

const std::vector<std::string>& OWNER_REASONS();
bool is_owner_reason(const std::string& reason);

nlohmann::ordered_json settings(const nlohmann::ordered_json& cfg);

struct CalendarLimits {
  int default_event_minutes = 60;
  int max_event_minutes = 480;
};
CalendarLimits calendar_limits(const nlohmann::ordered_json& cfg);

// One waiting feed row joined with its node.
struct PendingRow {
  std::int64_t node_id = 0;
  std::string at;
  std::string reason;
  std::int64_t revision = 0;
  int retry_count = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> retry_reason;
  std::string node_type, node_key, node_label;
  std::string node_props = "{}";
  double node_confidence = 0;
  int node_confirmed = 0;
  std::optional<std::string> node_valid_from, node_valid_until;
  std::string node_evidence = "[]";
  std::string node_status;
  bool ongoing_work = false;
};

struct PendingOptions {
  const util::Clock* clock = nullptr;
  const nlohmann::ordered_json* cfg = nullptr;
  bool priority_only = false;
  std::set<std::int64_t> exclude_node_ids;
  std::optional<std::set<std::int64_t>> only_node_ids;
  bool settle_containers = false;
};

// ValueError "container settlement requires a clock" / "priority review
// requires a clock".
std::vector<PendingRow> pending(store::Db& con, int limit, const PendingOptions& options = {});

// A code-proven end of a source as thread care reports it: the lifecycle
// (`completed` or `expired`), the boundary kind and the instant it passed.
struct TerminalBoundary {
  std::string lifecycle;
  std::string kind;
  std::optional<std::string> at;
};
// Thread care's terminal boundary of a node, or none. Unset until thread
// care exists: no source is settled as ended.
using TerminalCheck = std::function<std::optional<TerminalBoundary>(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id)>;
void set_terminal_check(TerminalCheck check);

// One update of the exact version; upserts the decision receipt and consumes
// the source's thread instructions created at or before `at` when a row was
// updated. Commits. Whether a row was updated.
bool _stamp(store::Db& con, const util::Clock& clock, const PendingRow& row, const std::string& outcome,
            const std::optional<nlohmann::ordered_json>& decision = std::nullopt);

// {outcome: count}, with `waiting` always present.
nlohmann::ordered_json census(store::Db& con);

struct RunOptions {
  Push push;
  Ask ask;                        // replaces the judgement model
  std::string ask_route;          // the injected judge's route name; `injected` when empty
  bool preparation_only = false;
  bool priority_only = false;
  std::set<std::int64_t> exclude_node_ids;
  std::optional<std::set<std::int64_t>> only_node_ids;
  std::optional<std::string> review_version;
};

// One pass; the number of rows that produced something.
int run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const RunOptions& options = {});

// ---- situation ----

inline constexpr const char* ATTENDANCE_ASKER = "consequence.attendance";
inline constexpr const char* ATTENDANCE_DEFAULT = "Until you say, I leave your plan and calendar as they are.";
// attend, do, notice, in that order.
const std::vector<std::string>& ATTENDANCE_CHOICES();

struct OwnerIdentity {
  std::string ref, label;
  bool operator==(const OwnerIdentity&) const = default;
};

// The situation packet of one row: code-computed lines and the facts the
// judgement and disposal read.
struct Situation {
  std::vector<std::string> lines;
  // The bounded graph reads behind the lines, to be checked current again
  // at write time; the lines themselves are never planning facts.
  std::vector<graph::snapshot::GraphRead> reads;
  std::vector<std::string> source_refs;    // the node's evidence
  std::vector<std::string> context_refs;   // attributed messages shown
  std::vector<std::pair<std::string, std::string>> message_signature;
  std::vector<std::string> goal_refs;
  std::optional<std::int64_t> agenda_id;
  std::vector<std::string> evidence;
  std::optional<std::string> deadline;
  std::optional<std::int64_t> obligation_id;
  std::optional<bool> obligation_owner_owed;
  bool calendar_create_allowed = true;
  // The proved appointment instant of the obligation (UTC text), when one exists.
  std::optional<std::string> verified_appointment_start;
  bool reply_available = false;
  bool plan_adaptation_available = false;
  std::optional<OwnerIdentity> owner_identity;
  std::vector<std::string> work_receipt_lines;
  std::string meaning;   // an event's calendar meaning, "" when unknown
  // The assistant's queued objective for this exact row, when one steers it.
  std::optional<nlohmann::ordered_json> direction;
  // The current draft the owner asked to revise: its fields plus
  // `instruction_body`; none when no instruction names a draft still current.
  std::optional<nlohmann::ordered_json> target_draft;
};

// The assistant's objective for one queue row ({objective, why,
// evidence_refs}) while it is current, else none. Unset: no row is steered.
using DirectionCheck = std::function<std::optional<nlohmann::ordered_json>(
    store::Db& con, const util::Clock& clock, const PendingRow& row)>;
void set_direction_check(DirectionCheck check);

Situation _situation(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                     const PendingRow& row);
std::string _source_temporal_status(const PendingRow& row, const util::Clock& clock);
// The draft named by the newest unconsumed thread instruction of the source
// that names one, when it belongs to the source, has the instruction's
// version, is still `draft` and rests on a current basis; else none.
std::optional<nlohmann::ordered_json> _target_draft_context(store::Db& con, std::int64_t node_id,
                                                            const util::Clock& clock);
// A validity bound as shown: the text when it is a zoned instant.
std::string _bound_text(const std::string& text);
std::optional<OwnerIdentity> _owner_identity(store::Db& con);
std::vector<std::string> _related_work_receipts(store::Db& con, std::int64_t node_id,
                                                const std::vector<std::string>& source_refs);
std::string _calendar_meaning(const std::string& node_type, const std::string& raw_props);
std::string _event_meaning(store::Db& con, const PendingRow& row);
std::string _calendar_constraint(const std::string& node_type, const std::string& meaning);

// Whether a graph node is an event node whose calendar entry one of this
// program's own actions created (its echo, not news about the owner's life).
bool action_echo(store::Db& con, std::int64_t node_id);
// The facts none of whose nodes (anchor, reached node, either end of any
// path step) is an action echo; each node is looked up once per call.
std::vector<graph::utility::GraphFact> _without_action_echo(store::Db& con,
                                                            std::vector<graph::utility::GraphFact> facts);

// The premises of one row read before a model wait: the node, its bounded
// reads, the owner identity, the attributed messages, the related work
// receipts and the feedback signature of the node's cases.
struct Premises;
std::shared_ptr<Premises> _record_premises(store::Db& con, const nlohmann::ordered_json& cfg,
                                           const util::Clock& clock, const PendingRow& row);
// Whether they all still hold.
bool _source_still_current(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const PendingRow& row, const Premises& premises);

// ---- judgement ----

// What the investigation loop's calls leave for the rest of the row's pass:
// every engine's reads test (run again before the judgement is saved), the
// binders of the case it opens, and the references and successful reads it
// added to the evidence.
struct LoopTrace {
  std::vector<std::function<bool()>> read_checks;
  std::vector<std::function<void(std::int64_t)>> bind_case;
  std::vector<std::string> evidence;
  std::vector<std::string> retrieved_lines;
  bool current() const {
    for (const auto& check : read_checks)
      if (!check()) return false;
    return true;
  }
};

// The investigation loop as a judge for one row, made from the evidence,
// the opportunity text and the clock; none when the loop is not enabled.
// The engine is the callable, with its route, reads test, reads, citable
// references and case binder. Unset: no loop in this build.
struct LoopJudge {
  Ask call;
  std::function<std::string()> route;
  std::function<bool()> validate_reads;
  std::function<nlohmann::ordered_json()> read_results;
  std::function<std::vector<std::string>()> evidence_refs;
  std::function<void(std::int64_t)> bind_case;
};
using LoopMaker = std::function<std::optional<LoopJudge>(
    const nlohmann::ordered_json& cfg, const std::vector<std::string>& evidence, const std::string& situation,
    const util::Clock* clock)>;
void set_assistant_loop(LoopMaker maker);
// The evidence receipt of a loop engine's reads (raises when they cannot be
// captured). Unset: judgements carry no receipt.
using HandoffCapture = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& read_results,
                                                            store::Db& con, const util::Clock& clock)>;
void set_handoff_capture(HandoffCapture capture);

// The normalised verdict, or none when no valid judgement was obtained.
struct JudgeInput {
  std::string node_type, label, reason;
  std::vector<std::string> lines;       // neighbourhood
  std::vector<std::string> situation;   // situation lines
  std::vector<std::string> evidence;    // offered references
  std::string meaning;                  // an event's calendar meaning
  bool message_bodies = false;          // the texts carry attributed message bodies
  bool preparation_only = false;
  bool local_only = false;
  bool calendar_create_allowed = true;
  bool reply_available = false;
  bool plan_adaptation_available = false;
  const util::Clock* clock = nullptr;   // the pass's clock, for the loop route
  std::shared_ptr<LoopTrace> loop;      // filled by the loop route when set
};
std::optional<nlohmann::ordered_json> _judge(const nlohmann::ordered_json& cfg, store::Db& con, const JudgeInput& in,
                                             const Ask& ask = nullptr, const std::string& ask_route = "");

std::string judgement_system(const nlohmann::ordered_json& cfg, bool preparation_only = false);
nlohmann::ordered_json _local_cfg(const nlohmann::ordered_json& cfg);
// The verdict schema narrowed for one call.
nlohmann::ordered_json verdict_schema(const JudgeInput& in);

bool _valid_verdict(const nlohmann::ordered_json& verdict);
std::string _display_issue(const nlohmann::ordered_json& verdict);
std::string _operation_issue(const nlohmann::ordered_json& verdict, const nlohmann::ordered_json* cfg = nullptr);
std::string _comparison_issue(const nlohmann::ordered_json& verdict, const std::vector<std::string>& evidence,
                              const std::optional<std::vector<std::string>>& module_ids = std::nullopt);

// The action types offered to the judge.
std::vector<std::string> offered_action_types(store::Db& con, const nlohmann::ordered_json& cfg,
                                              bool calendar_create_allowed, bool preparation_only);

}  // namespace kavio::consequence

namespace kavio::consequence_retry {

inline constexpr const char* KIND = "consequence.retry";
inline constexpr const char* LOCAL_KEY = "consequence.retry:local_judgement";
inline constexpr const char* LOCAL_TITLE = "Kavio could not complete a local check and will retry.";
inline constexpr const char* EXHAUSTED_KEY = "consequence.retry:preparation_exhausted";
inline constexpr const char* EXHAUSTED_TITLE = "Kavio could not finish preparing work after three attempts.";

// Makes the open outage gaps equal what is wanted now; gaps opened,
// refreshed or closed. Commits.
int reconcile(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::consequence_retry
