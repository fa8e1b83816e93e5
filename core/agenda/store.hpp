// The durable day agenda: one row per planned local day in `agendas`, its
// blocks in `agenda_blocks` and every recorded change in `agenda_revisions`.
// Time arithmetic is done here on UTC instants; no model computes a time.
//
// Contract: every function takes the caller's connection (one thread). The
// functions that commit say so; `commit` false leaves the transaction to the
// caller. Composing reads the calendar outside the write lock, then takes
// BEGIN IMMEDIATE and re-reads it, so two composers of one date cannot both
// write and an acceptance that landed meanwhile wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agenda/event_roles.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::agenda {

inline constexpr const char* FREE_TITLE = "Unassigned";
inline constexpr const char* FREE_REASON = "I had nothing specific to put here.";
inline constexpr const char* FREE_CONSEQUENCE = "Yours to use, or tell me what belongs here.";
inline constexpr const char* PACING_REASON = "Open time kept for breathing room.";
inline constexpr const char* COMPOSED_REPLAN = "Today was composed in Talk. Ask me to compose it again to change it.";
inline constexpr const char* ANCHOR_REASON = "Fixed calendar anchor.";
inline constexpr const char* INTENTION_REASON = "Owner chose this for today.";
inline constexpr const char* SOURCES_CHANGED = "Calendar sources changed while composing; retry with current events";
inline constexpr const char* TIMEZONE_RATIONALE =
    "Kept the saved plan on the configured local date without moving its commitments.";
inline constexpr int WINDOW_DAYS = 7;

using Json = nlohmann::ordered_json;

// The local dates of the planning window, today first.
std::vector<std::string> window_dates(const Json& cfg, const util::Clock& clock);

// The span of a day its draft is laid over; clipped to the civil day.
struct DayWindow {
  util::Instant start, end;
};
// compose_today over the given window of the date.
std::int64_t compose_day(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date,
                         const DayWindow& window, bool commit = true, const event_roles::Ask& ask = {});
std::int64_t compose_today(store::Db& con, const Json& cfg, const util::Clock& clock, int day_start_hour = 8,
                           int day_end_hour = 22, const std::optional<std::string>& for_date = std::nullopt,
                           bool commit = true, const event_roles::Ask& ask = {});
bool cover_draft_day(store::Db& con, const util::Clock& clock, std::int64_t agenda_id);
bool reconcile_timezone(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);

struct Block {
  std::string start, end, title, kind, flexibility;
  int priority = 20;
  std::string reason, consequence, source_ref, expected_place, goal_ref;
  std::optional<std::string> atom_kind, layer, evidence_json, satisfies_json;
};
// A block with its common fields; the others keep their defaults.
inline Block block_of(std::string start, std::string end, std::string title, std::string kind, std::string flexibility,
                      int priority, std::string reason, std::string consequence, std::string source_ref = "") {
  Block b;
  b.start = std::move(start);
  b.end = std::move(end);
  b.title = std::move(title);
  b.kind = std::move(kind);
  b.flexibility = std::move(flexibility);
  b.priority = priority;
  b.reason = std::move(reason);
  b.consequence = std::move(consequence);
  b.source_ref = std::move(source_ref);
  return b;
}
// One `planned` block; no commit.
std::int64_t insert_block(store::Db& con, std::int64_t agenda_id, const Block& b);
// insert_block of each block in order through one prepared insert; their ids.
std::vector<std::int64_t> insert_blocks(store::Db& con, std::int64_t agenda_id, const std::vector<Block>& blocks);
// What `SELECT *` reads back for the blocks insert_blocks has just written
// under `ids`, known without reading it back: the blocks are kept (their
// texts moved in), and their rows are written or their values handed out
// from them.
class StoredBlocks {
 public:
  StoredBlocks(std::int64_t agenda_id, std::vector<Block>&& blocks, std::vector<std::int64_t> ids);
  // The table's columns, in order.
  const std::vector<std::string>& columns() const;
  std::size_t size() const { return blocks_.size(); }
  // The rows' objects as store::query_json_text writes them, separated by
  // commas, without the brackets of the list.
  void append_json(std::string& out) const;
  // A row's values of `columns` (indexes; -1 leaves that value as it is),
  // as Stmt::value gives them, put into `into` in that order. Texts are
  // moved out: each value is taken once, and after append_json.
  void take(std::size_t row, std::span<const int> columns, std::span<store::Value> into);

 private:
  std::int64_t agenda_id_;
  std::vector<Block> blocks_;
  std::vector<std::int64_t> ids_;
};
// nullopt when the table holds a column whose stored value the writer does
// not set.
std::optional<StoredBlocks> stored_blocks(store::Db& con, std::int64_t agenda_id, std::vector<Block>&& blocks,
                                          const std::vector<std::int64_t>& ids);
bool reclaimable(const Json& block);
// (reason, consequence) of a free block cut out of the slot.
std::pair<std::string, std::string> free_remainder_text(const Json& slot);
std::string event_title(store::Db& con, const std::string& payload, const std::string& type);
// The same from a payload already read as an object.
std::string event_title(store::Db& con, const Json& payload, const std::string& type);

struct Intention {
  std::string title;
  int duration_minutes = 30;
  int priority = 50;
  std::string consequence, reason = INTENTION_REASON, purpose, desired_outcome, next_action, obstacle, goal_ref;
};
// Commits; the new block's id. DomainError "no agenda available" / "no open
// block can hold that intention today".
std::int64_t add_intention(store::Db& con, const Json& cfg, const util::Clock& clock, const Intention& in);

bool accept(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool commit = true);
bool decline_draft(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool commit = true);

std::optional<Json> current_agenda(store::Db& con, const Json& cfg, const util::Clock& clock);
// The id and status current_agenda would answer (the time zone reconciled the
// same way), without reading the blocks.
struct AgendaHead {
  std::int64_t id = 0;
  std::string status;
};
std::optional<AgendaHead> current_agenda_head(store::Db& con, const Json& cfg, const util::Clock& clock);
std::optional<Json> agenda_for_date(store::Db& con, const std::string& local_date);
Json revision_blocks(store::Db& con, std::int64_t agenda_id);
// util::compact_json(revision_blocks(con, agenda_id)), written straight from
// the rows; each_row, when given, sees the statement at every row (in id order).
std::string revision_blocks_text(store::Db& con, std::int64_t agenda_id,
                                 const std::function<void(const store::Stmt&)>& each_row = {});

// The execution state of today's agenda: where the day stands now.
struct AgendaState {
  std::int64_t agenda_id = 0;
  std::string status;
  std::optional<Json> current, next, latest_observation, location_evidence;
  std::string feasibility;   // on_track, possible_drift, unknown, day_complete
  std::optional<std::int64_t> minutes_to_next;
  std::vector<std::string> reason_codes;
  Json as_dict() const;
};
std::optional<AgendaState> execution_state(store::Db& con, const Json& cfg, const util::Clock& clock);
// The same for an agenda current_agenda has just answered, unchanged since.
std::optional<AgendaState> execution_state_of(store::Db& con, const Json& cfg, const util::Clock& clock,
                                              const std::optional<Json>& agenda);
// Persists the next check-back and returns its id; none when nothing on the
// day is worth checking. No commit.
std::optional<std::int64_t> schedule_evidence_check(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                                    const std::string& kind = "evidence_check",
                                                    const std::optional<std::string>& due_at = std::nullopt,
                                                    std::optional<std::int64_t> block_id = std::nullopt,
                                                    const std::string& rationale = "", bool after_current = false,
                                                    std::optional<std::int64_t> judgment_id = std::nullopt,
                                                    std::optional<std::int64_t> revision_id = std::nullopt,
                                                    std::optional<std::int64_t> after_observation_id = std::nullopt);
std::optional<Json> latest_followup(store::Db& con, std::int64_t agenda_id);
std::optional<Json> due_followup(store::Db& con, std::int64_t agenda_id, const util::Clock& clock);

// Drift judgements: one per agenda and observation (a missing observation
// matches a null one). Texts are given as read and stored in alias form.
inline const char* const JUDGMENT_CLASSES[] = {"on_track", "recoverable", "replan", "uncertain"};
struct Judgment {
  std::string classification;   // one of JUDGMENT_CLASSES
  std::string rationale, consequence, recovery_action;
  double confidence = 0;        // 0 to 1
  std::vector<std::string> evidence;
  std::string brain = "local";  // local or deterministic_fallback
};
// The stored judgement of the pair, or none.
std::optional<Json> judgment_for(store::Db& con, std::int64_t agenda_id, std::optional<std::int64_t> observation_id);
// Stores the judgement unless the pair has one, and returns the stored row
// (the earlier one when there was). ValueError for a class, confidence or
// brain outside its set. No commit.
Json store_judgment(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                     std::optional<std::int64_t> observation_id, const Judgment& j);
// The agenda's newest judgement row, as stored.
std::optional<Json> latest_judgment(store::Db& con, std::int64_t agenda_id);

// ---- The execution loop: observations, drift judgements, check-backs ------

// The local judge's call, with ollama_json's arguments: (cfg, system, user,
// connection, purpose, schema) -> the parsed reply.
using JudgeAsk = std::function<Json(const Json& cfg, const std::string& system, const std::string& user,
                                    store::Db* con, const std::string& purpose, const Json& schema)>;
inline constexpr const char* DRIFT_PURPOSE = "agenda-drift-judgment";
inline constexpr const char* LOCAL_REPLAN_TRIGGER = "local judgment: original plan no longer feasible";
inline constexpr const char* ON_TRACK_CHECK = "Check the next meaningful transition in the accepted plan.";
inline constexpr const char* NO_ACCEPTED_AGENDA = "an accepted agenda is required";
inline constexpr const char* NO_RECOVERABLE_DRIFT = "there is no recoverable drift to commit to";
const std::string& drift_system_text();
Json drift_reply_schema();

// Records what the owner (source direct) or his location (source location)
// says he is doing; commits. Without an agenda id it goes to today's agenda
// when that is accepted, else to no agenda.
std::int64_t observe(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& activity,
                     const std::string& source = "direct", const std::string& place_ref = "", double confidence = 1.0,
                     const std::optional<Json>& raw_state = std::nullopt,
                     std::optional<std::int64_t> agenda_id = std::nullopt);
// {fresh, observed_at, age_minutes, place_ref, place} of the newest ping, or
// none without pings. Coordinates never leave this function.
std::optional<Json> latest_location_evidence(store::Db& con, const util::Clock& clock, int fresh_minutes = 45);
// Judges the current state once per observation; the stored row, or none
// when there is nothing to judge. Commits. `current`, when given, is what
// current_agenda answered since the agenda last changed (an observation
// changes none); the state is judged from it instead of a read of its own.
std::optional<Json> judge_execution(store::Db& con, const Json& cfg, const util::Clock& clock,
                                    const JudgeAsk& ask = {}, const std::optional<Json>* current = nullptr);
// Disposes a judgement: {judgment, revision, followup_id[, awaiting_new_evidence]}.
// Commits. `plan_ask` reaches the planner of a confident replan.
Json advance_managerial_loop(store::Db& con, const Json& cfg, const util::Clock& clock,
                             const std::optional<Json>& judgment,
                             const std::function<std::string(store::Db&, const std::string&, const std::string&,
                                                             const Json&, const std::string&)>& plan_ask = {});
// A scheduled check-back becomes prompted; false when it was not scheduled. Commits.
bool mark_followup_prompted(store::Db& con, const util::Clock& clock, std::int64_t followup_id,
                            std::int64_t recommendation_id);
// {followup_id, recovery_action}; DomainError with NO_ACCEPTED_AGENDA or
// NO_RECOVERABLE_DRIFT, nothing written. Commits.
Json commit_recovery(store::Db& con, const Json& cfg, const util::Clock& clock);

// Helpers shared with the routes and planners.
std::string local_date_of(util::Instant t, const std::string& zone);
std::string configured_zone(const Json& cfg);
// An ISO local date; ValueError "local date must be YYYY-MM-DD".
std::chrono::year_month_day parse_local_date(const std::string& text);
// The date as "YYYY-MM-DD" (zero-padded, as parse_local_date reads it).
std::string local_date_text(std::chrono::year_month_day date);

}  // namespace kavio::agenda
