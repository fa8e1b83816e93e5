// Replans of an agenda and their undo. A replan rebuilds the flexible part of
// a day and records it as one revision whose snapshot (before, after,
// operations, agenda status, change receipt) lets undo take it back while
// the change stayed purely local. Fixed anchors never move.
//
// Contract: the caller's connection, one thread. replan_remaining commits
// its moves before the planner runs and locks with BEGIN IMMEDIATE only for
// the planner's writes, checking under that lock that the blocks are what it
// wrote; undo runs wholly in one BEGIN IMMEDIATE and refuses to start inside
// an open transaction. Refusals are util::DomainError with owner text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda {

using Json = nlohmann::ordered_json;

inline constexpr const char* REPLAN_INTERIM_RATIONALE = "Rebuilding the viable remainder from current evidence.";
inline constexpr const char* REPLAN_RATIONALE =
    "Rebuilt the viable remainder around fixed commitments, current evidence, and available time.";
inline constexpr const char* REPLAN_NOTHING_RATIONALE =
    "The remaining day is already feasible; no grounded block needed to move or be added.";
inline constexpr const char* REPLAN_BOUNDARY_CONFLICT = "The plan changed or planning stopped before the next edit";
inline constexpr const char* REPLAN_STOPPED = "Planning stopped before revision";
inline constexpr const char* REPLAN_STOPPED_UNSAVED = "Planning stopped before the revised plan was saved";
inline constexpr const char* UNDO_NEEDS_RECEIPT = "a saved change receipt and a fresh transaction are required";
inline constexpr const char* UNDO_RECEIPT_MISMATCH = "replan does not match the saved change receipt";
inline constexpr const char* UNDO_CHANGED = "the agenda has changed since the saved replan";
inline constexpr const char* UNDO_CALENDAR = "this agenda may have calendar effects; use the calendar action policy";
inline constexpr const char* UNDO_FIXED = "the replan touched fixed or calendar-linked blocks";

// The planner's model call (connection, system, user, configuration, purpose).
using PlanAsk = std::function<std::string(store::Db&, const std::string&, const std::string&, const Json&,
                                          const std::string&)>;

// Rebuilds the rest of today: {agenda_id, revision_id, change_receipt,
// rationale, changes}. `draft_ok` admits today's draft.
Json replan_remaining(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& trigger,
                      std::optional<std::int64_t> observation_id = std::nullopt, const PlanAsk& ask = {},
                      bool draft_ok = false, const std::function<bool()>& is_cancelled = {},
                      const std::optional<Json>& request_binding = std::nullopt);

inline constexpr const char* REVISE_TRIGGER = "owner revised plan in Talk";
inline constexpr const char* REVISE_PAST = "Choose today or a future day to revise";
inline constexpr const char* REVISE_NO_PLAN = "There is no saved plan for that date";
inline constexpr const char* REVISE_CONFLICT = "That plan changed while I was revising it";
inline constexpr const char* REVISE_RATIONALE = "Revised flexible work around fixed choices and current sources.";
inline constexpr const char* REVISE_NOTHING = "No supported changes were found. The saved plan was retained.";

// Revises the saved plan of today (forwarded to replan_remaining) or of a
// future date in place; the replan result. `evidence_ok` is the chat plan
// tools' check every planner reference must pass.
Json replan_date(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& for_date,
                 const PlanAsk& ask = {}, const std::function<bool()>& is_cancelled = {},
                 const std::optional<Json>& request_binding = std::nullopt,
                 const std::function<bool(const std::string&)>& evidence_ok = {});

// The revisions whose snapshot holds exactly this request binding, by id,
// at most two (a caller recovering an interrupted request trusts only one).
std::vector<std::int64_t> revisions_bound_to(store::Db& con, const Json& request_binding);

// A plan calendar is configured, or a calendar action in the outbox cites
// the agenda.
bool revision_has_calendar_effect(store::Db& con, const Json& cfg, std::int64_t agenda_id);

// Why the revision may not be undone now, or none; writes nothing. An
// already undone revision has no blocker (undo returns its stored result).
std::optional<std::string> undo_blocker(store::Db& con, const Json& cfg, std::int64_t agenda_id,
                                        std::int64_t revision_id, const std::string& change_receipt);

// {agenda_id, revision_id, change_receipt} when undo would reverse the
// revision now: it kept a receipt, was not undone yet and nothing blocks it.
// None for a missing or unreadable revision. Writes nothing.
std::optional<Json> undo_reference(store::Db& con, const Json& cfg, std::int64_t revision_id);

// {agenda_id, undone_revision_id, change_receipt, restored_blocks, undone_at,
// external_action_executed}. Commits.
Json undo_revision(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                   std::int64_t revision_id, const std::string& change_receipt);
Json undo_last_revision(store::Db& con, const Json& cfg, const util::Clock& clock);

}  // namespace kavio::agenda
