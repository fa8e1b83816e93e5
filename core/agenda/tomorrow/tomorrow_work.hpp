// The dated work case of a draft the assistant prepared unasked: one
// `responsibilities` row per local date (work key `tomorrow-plan:<date>`)
// recording what the planner last did, against which draft (the
// fingerprint) and which material (the planning-basis digest), the retry
// claim in flight and the owner's corrections. The agenda stays the truth
// about the plan; the case is bookkeeping.
//
// Contract: every function takes the caller's connection (one thread) and
// keeps nothing in memory between calls. Writers coordinate through
// BEGIN IMMEDIATE, the fingerprint and the durable retry claim, so a double
// click, a worker tick and a restarted process plan a case at most once.
// Neighbours above this room (the question inbox, the planner pass, the
// persona) reach it through the hooks installed at start-up; unset hooks
// answer "nothing to act on".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::tomorrow_work {

using Json = nlohmann::ordered_json;

inline constexpr const char* PROTOCOL = "tomorrow-plan-v1";
inline constexpr const char* WORK_KEY_PREFIX = "tomorrow-plan:";
inline constexpr const char* SOURCE_REASON = "scheduled_tomorrow_draft";
inline constexpr std::chrono::minutes RETRY_LEASE{10};
const std::set<std::string>& RETRYABLE_CODES();

inline constexpr const char* REFRESH_BEFORE_RETRY = "Refresh tomorrow's plan before retrying.";
inline constexpr const char* NO_LONGER_RETRYABLE = "That plan changed or is no longer retryable. Refresh it.";
inline constexpr const char* DRAFT_CHANGED = "The draft changed during planning.";
inline constexpr const char* PLANNING_STOPPED = "Planning stopped at the owner's request.";

// The retry cannot start against this case and exact draft.
class RetryUnavailable : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};
// The draft changed, or planning was stopped, during the model call.
class RetryConflict : public RetryUnavailable {
 public:
  using RetryUnavailable::RetryUnavailable;
};
// Raised by the planner (or its before-write hook) to discard its output.
using PlanConflict = day_planner::PlanConflict;

using IsCancelled = std::function<bool()>;
using EvidenceOk = std::function<bool(const std::string& ref)>;
// The model call the planner or the reply reading uses: (system, user, purpose) -> JSON.
using Ask = std::function<Json(const std::string& system, const std::string& user, const std::string& purpose)>;

// What one planner pass is asked to do. `before_write` must run once the
// model has answered and before anything is written; it raises PlanConflict.
struct PlanRequest {
  std::int64_t agenda_id = 0;
  std::string horizon;   // future or remaining
  bool interactive = true;
  Ask ask;
  std::vector<std::string> window_lines;
  EvidenceOk evidence_ok;
  bool whole_day = false;
  IsCancelled is_cancelled;
  std::function<void()> before_write;
};

// The planner's material reduced for the basis digest: its lines and whether
// any assignable option is offered.
struct Material {
  std::vector<std::string> lines;
  bool actionable = false;
  Json open_work = Json::array();   // [{ref, title, deadline}]
};

// Neighbours above this room. Unset members keep the fail-safe defaults:
// the planner reports `model_failed` without writing, the inbox refuses
// with `unavailable`, material is empty, the reconcile corrects nothing.
struct Hooks {
  // The result record: status, written, reason_codes, question, goal_ref,
  // guessed, evidence_refs, agenda_id, local_date.
  std::function<Json(store::Db&, const Json& cfg, const util::Clock&, const PlanRequest&)> plan_day;
  std::function<Material(store::Db&, const Json* cfg, const util::Clock&, std::int64_t agenda_id,
                         const std::string& horizon, bool whole_day, const EvidenceOk&)>
      material;
  // (id or none, refusal or none); no commit.
  std::function<std::pair<std::optional<std::int64_t>, std::optional<std::string>>(
      store::Db&, const util::Clock&, const std::string& question, const std::string& gate, const Json& source_refs,
      const std::string& asker)>
      admit_question;
  std::function<void(store::Db&, const util::Clock&, std::int64_t inbox_id, const std::string& reason)>
      withdraw_question;
  std::function<void(store::Db&, const Json& cfg, const util::Clock&)> reconcile_sources;
  std::function<std::string(store::Db&, const Json& cfg)> persona_stance;
  // The planner-reference permission check of one ref; unset refuses all.
  std::function<bool(store::Db&, const Json& cfg, const std::string& ref)> planner_ref_allowed;
};
void set_hooks(Hooks hooks);
const Hooks& hooks();

std::string work_key(const std::string& local_date);
// An integer, an integral number or a text of digits; booleans are none.
std::optional<std::int64_t> to_int(const Json& v);
std::string fingerprint(store::Db& con, std::int64_t agenda_id);
bool has_planned_work(store::Db& con, std::int64_t agenda_id);

// The case id. ValueError "tomorrow agenda does not exist" / "tomorrow work
// requires a live draft". Commits what it changes.
std::int64_t ensure_case(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool window_only = false);

// The case view, or null. ValueError "tomorrow agenda does not exist" for a
// missing agenda id.
Json get_context(store::Db& con, const util::Clock& clock, std::optional<std::int64_t> agenda_id = std::nullopt,
                 const Json* cfg = nullptr);
// The public handle of a view, null for null.
Json public_context(const Json& view);

std::optional<std::string> planning_basis_digest(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                                 bool* actionable = nullptr);
std::string whole_day_basis_digest(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                                   const EvidenceOk& evidence_ok = {});
bool has_new_material(store::Db& con, const util::Clock& clock, const Json& view);
bool mark_new_material(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& reason,
                       bool commit = true);
bool enable_whole_day(store::Db& con, const util::Clock& clock, std::int64_t case_id);
void refresh_fingerprint(store::Db& con, std::int64_t case_id, std::int64_t agenda_id, bool commit = true);

bool abandoned_claim(const Json& view, util::Instant now);
std::optional<std::int64_t> repaired_sources_revision(store::Db& con, const Json& view);
bool can_retry(store::Db& con, const util::Clock& clock, const Json& view);

// Outcome recording. ValueError with the refusal texts; no commit when told.
void record_plan_result(store::Db& con, const util::Clock& clock, std::int64_t case_id, const Json& result,
                        std::optional<std::int64_t> question_id = std::nullopt, bool commit = true);
void attach_notice(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t recommendation_id);

struct RetryOptions {
  Ask ask;
  bool initial = false;
  EvidenceOk evidence_ok;
  bool whole_day = false;
  IsCancelled is_cancelled;
  bool resume_stopped = false;
  bool review_existing = false;
  std::optional<std::string> whole_day_basis;
};
// The retry reply {ok, status, reason_codes, plan_context}; RetryUnavailable
// or RetryConflict. The saver (persist_plan_result of the draft module) is
// passed in because it lives beside the notice.
using Saver = std::function<Json(store::Db&, const util::Clock&, std::int64_t case_id, const Json& result)>;
Json retry_planning(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& context,
                    const RetryOptions& options = {}, const Saver& save = {});

inline constexpr int MAX_WINDOW_ITEMS = 12;
std::vector<std::string> window_lines(store::Db& con, const Json& cfg, const util::Clock& clock,
                                      std::int64_t agenda_id);
// "1h 05m" / "45m".
std::string open_span(long long minutes);

// The owner's reply to a dated draft: {handled, reply, context, operation}.
Json answer(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& message,
            const Json& context = nullptr, const std::optional<std::string>& turn_id = std::nullopt,
            const IsCancelled& is_cancelled = {}, const Ask& ask_local = {});

// The undated read: exactly one live case dated after today wins; otherwise
// exactly one live case overall, else none.
std::optional<std::int64_t> _undated_case(store::Db& con, const util::Clock& clock);

}  // namespace kavio::agenda::tomorrow_work
