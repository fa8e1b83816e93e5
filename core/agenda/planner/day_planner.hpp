// The day planner's time arithmetic: the usable free time of an agenda
// (slots), a slot's place in the day's strip, the floor check of a
// placement, and the writes of a placed item into its slot with the
// remainders on either side. Models only ever choose a slot; every instant
// is decided here.
//
// The arithmetic runs on the caller's connection inside the caller's
// transaction (the planner's savepoint) and never locks or commits. The pass,
// `plan_day`, holds no lock across a model call, writes under the savepoint
// `day_planner` after a no-op update of the agenda row, and commits only when
// asked and when it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/plan_lang.hpp"
#include "agenda/store.hpp"
#include "graph/snapshot.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_planner {

using Json = nlohmann::ordered_json;

inline constexpr int MIN_SLOT_MINUTES = 45;
inline constexpr int MAX_SUGGESTION_MINUTES = 90;
inline constexpr int MIN_REMAINDER_MINUTES = 15;
inline constexpr int SUGGESTION_PRIORITY = 40;
inline constexpr const char* _FREE_TITLE = FREE_TITLE;
inline constexpr const char* _FREE_REASON = FREE_REASON;
inline constexpr const char* _FREE_CONSEQUENCE = FREE_CONSEQUENCE;
inline constexpr const char* _LIVE_FACT_LAYER = "layer1";
inline constexpr const char* SUGGESTION_CONSEQUENCE = "A grounded proposal; use Adapt or Undo to correct it.";

// A copy of the block (every column) with `available_end_at` added, and the
// offered start.
struct Slot {
  Json block;
  util::Instant start;
};

struct Terrain {
  util::Instant day_start;
  long long wake_min = 0;   // elapsed minutes from day_start
};

// Free and baseline slots in time order, then guess slots in time order.
std::vector<Slot> day_slots(store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before = std::nullopt,
                         int smallest = MIN_SLOT_MINUTES, const Json* cfg = nullptr, bool include_guesses = true);
// The slots of each smallest size in turn, from one reading of the day.
std::vector<std::vector<Slot>> _slot_sets(store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before,
                                          const std::vector<int>& sizes, const Json* cfg = nullptr,
                                          bool include_guesses = true);

Terrain _terrain(store::Db& con, const Json* cfg, std::int64_t agenda_id);

std::string _slot_meaning(const Json& block, util::Instant offered, util::Instant day_start, long long wake_min);
std::string _debt_line(store::Db& con, const std::string& date);

// The end of an item placed at the offered start; minutes none: 90.
util::Instant _cut(const Json& block, util::Instant offered, std::optional<int> minutes, bool exact);

// The slot with its available end cut back to the earliest deadline; none
// when less than minimum minutes remain. No deadlines: the slot unchanged.
std::optional<Slot> _bounded(const Slot& slot, const std::vector<util::Instant>& deadlines, int minimum);

// The strip after placing that one item; non-empty breaches refuse it.
plan_lang::Placement _strip_after(store::Db& con, std::int64_t agenda_id, const Terrain& terrain, const Slot& slot,
                                  const std::optional<std::string>& kind, std::optional<int> minutes, bool readd = true,
                                  std::optional<int> not_before_min = std::nullopt, bool exact = false);

// Replaces the slot's block by the suggestion and its remainders; the
// suggestion's id.
std::int64_t _write_suggestion(store::Db& con, std::int64_t agenda_id, const Slot& slot, const std::string& title,
                               const std::string& why, const std::vector<std::string>& refs,
                               const std::optional<std::string>& kind = std::nullopt,
                               std::optional<int> minutes = std::nullopt, const std::string& source_ref = "",
                               bool exact = false);
std::int64_t _insert_remainder(store::Db& con, std::int64_t agenda_id, const Json& slot_block, util::Instant start,
                               util::Instant end);
std::int64_t _insert_free(store::Db& con, std::int64_t agenda_id, util::Instant start, util::Instant end,
                          const std::string& reason, const std::string& consequence);

// ---- The pass -------------------------------------------------------------

inline constexpr int BRIEF_SLOT_MINUTES = 15;
inline constexpr int MAX_SUGGESTIONS = 32;
inline constexpr std::size_t TITLE_CHARS = 60;
inline constexpr std::size_t OPERATION_TITLE_CHARS = 500;
inline constexpr std::size_t REASON_CHARS = 160;
inline constexpr std::size_t OPERATION_CHARS = 500;
inline constexpr int MAX_OPEN_WORK_PER_DAY = 6;
inline constexpr const char* PLANNING_STOPPED = "Planning stopped at the owner's request.";
// brief, standard, extended -> minutes.
const std::map<std::string, int>& EFFORT_MINUTES();

// The draft changed, or the owner stopped planning, during an outside call.
class PlanConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (connection, system, user, configuration, purpose) -> the model's text.
using Ask = std::function<std::string(store::Db& con, const std::string& system, const std::string& user,
                                      const Json& cfg, const std::string& purpose)>;
// (system, packets) -> the judge's reply, as the support check reads it.
using Verify = std::function<Json(const std::string& system, const Json& packets)>;

struct PlanOptions {
  Ask ask;
  bool commit = true;
  bool interactive = false;
  std::function<void()> before_write;
  Verify verify;
  std::optional<std::vector<std::string>> required_refs;
  std::optional<std::string> priority_obligation_ref;
  std::vector<graph::snapshot::GraphRead> preparation_context;
  std::optional<std::string> requested_operation;
  std::vector<std::string> window_context;
  Ask guess;
  std::function<bool(const std::string& ref)> evidence_ok;
  bool whole_day = false;
  std::function<bool()> is_cancelled;
};

struct PlanResult {
  std::int64_t agenda_id = 0;
  std::string horizon;
  std::string target_date;
  int written = 0;
  std::vector<std::string> evidence_refs;
  std::string intent_status = "unknown";
  std::string capacity_status = "unknown";
  std::optional<std::string> status;
  std::vector<std::string> reason_codes;
  std::optional<std::string> question;
  std::optional<std::string> question_goal_ref;
  Json candidate_outcomes = Json::array();   // [{ref, disposition, why?}] by ref
  int guessed = 0;
  Json guess_outcomes = Json::array();       // [{slot, disposition}] by slot key
  std::vector<std::int64_t> written_ids;     // not part of the record

  // status, or planned/needs_context by `written` when unset.
  std::string effective_status() const;
  Json as_dict() const;
};

// ValueError "horizon must be future or remaining", "agenda does not exist",
// "future planning requires a future agenda", "remaining planning requires
// today's agenda" before anything is read; PlanConflict after the pass's
// writes were rolled back.
PlanResult plan_day(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                    const std::string& horizon, const PlanOptions& opts = {});

// ---- The evidence lane's exchange -----------------------------------------

// Local wall time "HH:MM" and weekday name of an instant in the zone.
std::string _local_hhmm(util::Instant t, const std::string& zone);
std::string _weekday_name(util::Instant t, const std::string& zone);

// Commitment ids and bare source refs taken out of a title or reason.
std::string strip_ids(const std::string& text);
// The proposals of an array reply; ValueError for an invalid one.
std::vector<Json> _parse(const std::string& reply);
struct InteractiveReply {
  std::vector<Json> proposals;
  std::optional<std::string> question, goal_ref;
};
InteractiveReply _parse_interactive(const std::string& reply, const std::set<std::string>& confirmed_goal_refs);
// The structured-lane array schema.
Json _runtime_plan_schema(const std::vector<int>& slot_ids, const std::set<std::string>& valid_refs,
                          bool has_candidates, bool pair_only);
// The interactive object schema around the array schema.
Json _local_schema(const Json& array_schema, const std::set<std::string>& confirmed_goal_refs);
std::optional<std::string> _missing_action_question(store::Db& con, const std::string& goal_ref);
std::optional<std::string> _atom_kind(const Json& value);

// An offered slot with the id the model sees.
struct OfferedSlot {
  int id = 0;
  Slot slot;
};
// Code's proposals for the open matters the model left unplaced.
std::vector<Json> _open_work_proposals(const Json& basis, const std::vector<Json>& proposals,
                                       const std::vector<OfferedSlot>& slots);

// The compatibility entry: a future pass; the suggestions written.
namespace day_fill {
int fill_free_blocks(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                     const Ask& ask = {});
}

// Readers above this room; unset members read as nothing.
struct PassSeams {
  // The configured persona's stance text.
  std::function<std::string(store::Db&, const Json& cfg)> stance;
};
void set_pass_seams(PassSeams seams);
const PassSeams& pass_seams();

}  // namespace kavio::agenda::day_planner
