// The operations of a consequence case, run through the seams that hold
// authority: the inbox, document and reply preparation, the day planner and
// the action proposal seam. Nothing here sends, books or executes by
// itself: an outside effect is always a proposal the action policy decides.
//
// Runs on the caller's connection and thread. An action proposal checks the
// premises and writes the outbox row with the case link in one immediate
// transaction, commits, and only then lets an auto-approved row execute,
// outside any transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consequence/consequence.hpp"

namespace kavio::consequence {

// The read premises no longer support the operation.
class SourceChanged : public std::runtime_error {
 public:
  SourceChanged() : std::runtime_error("source changed") {}
};

class PlanningUnavailable : public std::runtime_error {
 public:
  PlanningUnavailable(std::string prepared, nlohmann::ordered_json planning)
      : std::runtime_error("planning unavailable"), prepared(std::move(prepared)), planning(std::move(planning)) {}
  std::string prepared;
  nlohmann::ordered_json planning;
};

// The document seam of prepared documents: (case id, request text, the
// situation, currency check) -> the case state. None: no document producer
// is available, and a deliverable preparation waits.
using Produce = std::function<std::optional<std::string>(store::Db& con, const nlohmann::ordered_json& cfg,
                                                         const util::Clock& clock, std::int64_t case_id,
                                                         const std::string& request, const Situation& situation,
                                                         const std::function<bool()>& current)>;
void set_document_producer(Produce produce);
bool document_producer_available();

// The reply seam of reply options: whether a source has one unanswered,
// permitted incoming message to answer; the case that already holds that
// reply; and the preparation of a reply case (case id, request text,
// currency check) -> the case state. Unset: no reply is prepared, and a
// reply verdict leaves its row waiting.
struct ReplyPreparer {
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& pseudo_case)> available;
  std::function<std::optional<std::int64_t>(store::Db&, const util::Clock&, const nlohmann::ordered_json& pseudo_case)>
      current;
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t case_id,
                            const std::string& request, const std::function<bool()>& current)>
      prepare;
};
void set_reply_preparer(ReplyPreparer preparer);
ReplyPreparer reply_preparer();
// The case-shaped record the reply seam reads for a source before any case exists.
nlohmann::ordered_json reply_pseudo_case(std::int64_t node_id, std::int64_t revision,
                                         const std::vector<std::string>& source_refs);

// One request to the day planner: plan the agenda's day (horizon
// `remaining` for today, `future` for tomorrow) around a requested owner
// activity and the references it must cite.
struct DayPlanRequest {
  std::int64_t agenda_id = 0;
  std::string horizon;
  std::vector<std::string> required_refs;
  std::optional<std::string> priority_obligation_ref;
  std::vector<std::string> preparation_context;
  std::string requested_operation;
  std::vector<graph::snapshot::GraphRead> preparation_reads;
};
// status `planned`, `needs_context`, `no_capacity` or `failed`; the block ids
// it wrote; the attempt as it is recorded on the case.
struct DayPlanResult {
  std::string status;
  std::vector<std::int64_t> written;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
};
using DayPlanner = std::function<DayPlanResult(store::Db& con, const nlohmann::ordered_json& cfg,
                                               const util::Clock& clock, const DayPlanRequest& request)>;
// Unset while no day planner exists: an owner activity then ends
// `planning_refused` with `planner_unavailable`.
void set_day_planner(DayPlanner planner);
// The day agenda's planner pass as the day planner.
DayPlanner agenda_day_planner();

struct PerformInput {
  std::int64_t case_id = 0;
  std::string operation;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  std::string headline, why;
  std::optional<std::int64_t> gap_id;
  const Situation* situation = nullptr;
  Push push;
  std::function<bool()> source_current;   // none: no currency check
};

// The case state; raises SourceChanged or PlanningUnavailable.
std::string _perform(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const PerformInput& in);

std::string _prepare_work(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::int64_t case_id, const std::string& prepared, const Situation& situation);

std::string errand_key(const std::string& summary);
// "action_outbox:<id>" or "event:<id>" holding the entry, or "".
std::string already_on_calendar(store::Db& con, const nlohmann::ordered_json& params,
                                const std::vector<std::string>& source_refs);
std::optional<std::pair<util::Instant, util::Instant>> _span(const nlohmann::ordered_json& params);
// The state, or "" when the action is no calendar refusal.
std::string _create_refusal(store::Db& con, const util::Clock& clock, std::int64_t case_id,
                            std::optional<std::int64_t> gap_id, const nlohmann::ordered_json& action);

}  // namespace kavio::consequence
