// The morning brief and its leave-by nudges: once a day, how the day stands
// (the accepted plan or the calendar's timeline, leave-by times worked out
// here, whether it is a kid day, the promises coming due). Every clock time
// is computed by code; the model only narrates a fixed, labelled context and
// a plain text written by code replaces it on any failure. The nudges are
// scheduled before any model is asked, and the brief is persisted aliased
// before its hand-off.
//
// Contract: every function runs on the caller's connection and thread. The
// nudges' history read and insert share one BEGIN IMMEDIATE, so two
// processes never both record one nudge; every hand-off happens after its
// commit, outside the write lock. plan_day is pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/custody_signal.hpp"
#include "calendar/travel.hpp"
#include "deliver/push.hpp"
#include "llm/user_facing.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::briefs::morning {

using Json = nlohmann::ordered_json;

inline constexpr int BUFFER_MIN = 5;
inline constexpr const char* BASIS_NOTE = " (estimate from your reported trips)";
inline constexpr const char* DELIVERY_FAILED = "brief delivery failed \xe2\x80\x94 see recommendations row (delivered=0)";
using calendar::custody_signal::KID_DAY_LINE;
using calendar::custody_signal::KID_DAY_TEXT;
using calendar::travel::make_travel_lookup;
using calendar::travel::TravelLookup;

bool custody_has_history(store::Db& con, const std::string& custody);

// Date helpers shared by the brief and the triage.
std::string local_date_of(util::Instant t, const std::string& zone);
// None unless the text is a date written exactly as it reads back.
std::optional<std::chrono::year_month_day> parse_local_date(const std::string& text);
std::string add_days(const std::string& local_date, int days);
std::string hh_mm(util::Instant t, const std::string& zone);

struct LeaveBy {
  std::string summary;
  util::Instant start;                     // shown in the plan's zone
  std::string location;
  util::Instant leave_at;
  std::vector<util::Instant> nudge_times;  // still ahead when planned, earliest first
  std::string source_ref;                  // "event:<id>", "agenda_block:<id>" or empty
  std::vector<std::string> duration_refs;  // a learned journey time's evidence
  std::string basis_note() const { return duration_refs.empty() ? "" : BASIS_NOTE; }
};

struct DayPlan {
  std::string date_local;
  std::string zone = "UTC";
  std::optional<bool> kid_day;
  std::vector<Json> events;      // {id, ts, ts_end, source, type, payload[, source_ref, journey_event_ref]}
  std::vector<LeaveBy> leave_bys;
  std::vector<Json> tomorrow;
  std::optional<std::int64_t> accepted_agenda_id;
  std::vector<Json> accepted_blocks;
  std::vector<std::string> accepted_source_refs;
  std::vector<std::string> accepted_goal_refs;
};

struct Estimate {
  int minutes = 0;
  std::vector<std::string> refs;
};
// (destination, event_ref, event_start) -> a learned journey time.
using LearnedTravel =
    std::function<std::optional<Estimate>(const std::string& destination, const std::string& event_ref,
                                          const std::string& event_start)>;

// `brief.nudge_offsets_min`: whole minutes from 0 to 1440, others ignored.
std::vector<int> nudge_offsets(const Json& cfg);

DayPlan plan_day(const std::vector<Json>& events_today, const std::vector<Json>& events_tomorrow, const Json& cfg,
                 const util::Clock& clock, const TravelLookup& travel_lookup,
                 const std::optional<std::string>& for_date = std::nullopt, bool custody_known = true,
                 const calendar::custody_signal::Names& custody_aliases = {},
                 const LearnedTravel& learned_travel = {});

// Calendar events of [start, end): running ones from before too, an event
// without an end only when it starts inside; owner-rejected ones dropped.
std::vector<Json> _events_between(store::Db& con, util::Instant start, util::Instant end);

// {id, source_refs, blocks} of the date's accepted agenda, or none.
std::optional<Json> _accepted_agenda(store::Db& con, const std::string& local_date);
DayPlan _attach_accepted_agenda(store::Db& con, const Json& cfg, const util::Clock& clock, DayPlan plan,
                                const TravelLookup& lookup, const LearnedTravel& learned = {});

// (plan, end of the following local day).
std::pair<DayPlan, util::Instant> _read_day_plan(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                 const std::string& target);

std::vector<std::string> _agenda_block_lines(const DayPlan& plan);
std::string _build_context(const DayPlan& plan, const Json& cfg, const std::vector<Json>& promises,
                           const std::optional<std::string>& state_line);
std::string _fallback_brief(const DayPlan& plan);

// The narration's check before delivery, the one Talk's answers pass: one
// reasoning block answering from the brief's own references, and no claim
// that something was done (a brief does nothing). A narration that fails is
// held back: the plain text goes out instead, saying so and why.
struct CheckedNarration {
  std::string text;          // the answer without its markers; empty when held back
  std::string held_reason;   // empty when it passed
};
// "day:<date>", then the day's and tomorrow's entries, the accepted agenda
// and its blocks, the leave-bys' sources and the promises, each once.
std::vector<std::string> _evidence_refs(const DayPlan& plan, const std::vector<Json>& promises);
CheckedNarration _check_narration(const std::string& answer, const std::vector<std::string>& evidence_refs);
// The first line of a brief whose narration was held back.
std::string held_back_line(const std::string& reason);

// Inserts one recommendations row (delivered 0, ts from the clock), commits,
// returns its id.
std::int64_t _persist_rec(store::Db& con, const util::Clock& clock, const std::string& domain, const std::string& type,
                          int level, const std::string& message_aliased, const std::vector<std::string>& reason_codes,
                          const std::vector<std::string>& features_used, const std::vector<std::string>& goal_refs,
                          const std::optional<std::string>& outcome);
// Real names restored, or the text unchanged when restoring fails.
std::string _owner_text(store::Db& con, const std::string& text);

// The delivered text. std::runtime_error(DELIVERY_FAILED) when the hand-off
// failed (the row stays delivered 0).
std::string run_brief(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                      const llm::gateway::AskCall& ask, const std::optional<std::string>& for_date = std::nullopt,
                      const std::optional<std::int64_t>& brief_delay_unix = std::nullopt, bool sync = true);

// --- leave-by nudges ---

using NudgeIdentity = std::array<std::string, 3>;
struct NudgeRow {
  std::int64_t id = 0;
  std::string outcome;
};

NudgeIdentity _nudge_identity(const LeaveBy& leave_by, util::Instant fire);
// Newest row per identity among nudge rows of the last 36 hours.
std::map<NudgeIdentity, NudgeRow> _nudge_history(store::Db& con, const util::Clock& clock);
bool _nudge_source_current(store::Db& con, const util::Clock& clock, const DayPlan& plan, const LeaveBy& leave_by);
std::string nudge_text(const DayPlan& plan, const LeaveBy& leave_by, util::Instant fire);
void _schedule_nudges(store::Db& con, const Json& cfg, const DayPlan& plan, const deliver::Push& push,
                      const util::Clock& clock, bool recover_only = false);
// The gaps job's recovery pass: held-back or once-failed nudges still ahead.
void retry_nudges(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push);

}  // namespace kavio::briefs::morning
