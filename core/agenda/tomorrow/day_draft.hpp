// Tomorrow's draft and the planning week. Every evening the assistant
// composes tomorrow (kept whole once it exists), plans it once through its
// dated work case and offers it at most once per local day; every day of
// the planning window has an agenda, and each day after tomorrow its
// baseline strip and a window-only case.
//
// Contract: every function takes the caller's connection (one thread).
// Composition, the case claim and the planner's writes take their own
// BEGIN IMMEDIATE transactions; the once-per-day guard is a read of the
// persisted notices, not a lock. Diagnostics go to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/tomorrow_work.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_draft {

using Json = nlohmann::ordered_json;

inline constexpr const char* DRAFT_TYPE = "tomorrow_plan";
inline constexpr const char* CLOSING_LINE = "Tap to keep it, or change what's wrong in the Window.";
inline constexpr const char* LEDGER_KIND = "tomorrow_unwritten";
inline constexpr const char* LEDGER_TITLE = "Tomorrow's plan is waiting for your word";
inline constexpr double LEDGER_SEVERITY = 0.4;

// The repair of requests put to the owner that were mistaken for his
// commitments (the unanswered-question ledger, a room above), run first
// whenever tomorrow is drafted; unset: nothing is repaired. Set at start-up.
using RequestRepair = std::function<void(store::Db&, const util::Clock&)>;
void set_request_repair(RequestRepair repair);

// The notice's recommendation id, or none when nothing was offered.
std::optional<std::int64_t> propose_tomorrow(store::Db& con, const Json& cfg, const util::Clock& clock,
                                             const deliver::Push& push, const tomorrow_work::Ask& ask = {});

struct PrepareOptions {
  tomorrow_work::Ask ask;
  tomorrow_work::EvidenceOk evidence_ok;
  bool retry = false;
  bool whole_day = false;
  tomorrow_work::IsCancelled is_cancelled;
  std::optional<std::string> for_date;
};
// The prepared date's agenda id, or none; never contacts the owner.
// ValueError "The requested whole-day plan date has passed".
std::optional<std::int64_t> prepare_tomorrow(store::Db& con, const Json& cfg, const util::Clock& clock,
                                             const PrepareOptions& options = {});

// `agenda plan --date`: the planner's whole-day pass for the date, then the
// day's live blocks in the owner's zone and their minutes against the day's
// span. 0 when the pass ran, 2 for a date that does not read or has passed.
int plan_command(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date,
                 const tomorrow_work::EvidenceOk& evidence_ok, std::ostream& out, std::ostream& err);

// The ids of the agendas composed by this call.
std::vector<std::int64_t> ensure_window(store::Db& con, const Json& cfg, const util::Clock& clock);
void settle_day(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);
std::optional<std::int64_t> draft_agenda_id(store::Db& con, const Json& cfg, const util::Clock& clock);

// The planner's question on the goal's next-action lane, then the record on
// the case; the result actually recorded. No commit unless asked.
Json persist_plan_result(store::Db& con, const util::Clock& clock, std::int64_t case_id, const Json& result,
                         bool commit = true);

struct Notice {
  std::string title, body;
  std::vector<std::string> outcome_codes;
};
Notice build_notice(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& view);
std::string draft_body(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);
std::vector<std::string> notice_goal_refs(store::Db& con, std::int64_t agenda_id);

bool baseline_enabled(const Json& cfg);

inline constexpr const char* PACING_TRIGGER = "whole_day_pacing";
inline constexpr const char* PACING_RATIONALE = "Reviewed tentative blocks for enough open time.";
inline constexpr const char* PACING_PURPOSE = "local-whole-day-pacing";
inline constexpr int PACING_MIN_GUESSES = 6;
inline constexpr int PACING_MAX_OPEN = 3;
inline constexpr int PACING_MAX_FACTS = 3;
inline constexpr std::size_t PACING_MAX_FACT_BYTES = 400;

// A remembered fact the local lane may read: the memory row's id, its
// revision and its value.
struct RememberedFact {
  std::int64_t id = 0;
  std::string revision, value;
  bool operator==(const RememberedFact&) const = default;
};
// The memory rows ranked for the local lane that came from the owner's local
// chat with trust owner or inferred, in rank order (the memory room, above);
// unset: none. Set at start-up.
using RememberedFacts = std::function<std::vector<RememberedFact>(store::Db&, const util::Clock&)>;
void set_remembered_facts(RememberedFacts reader);

// Lets the local model turn up to three guess blocks of a wall-to-wall
// draft into open time, once per dated context and remembered facts.
// Absorbs a failed model call; a database failure rolls back and raises.
void _review_pacing(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                    const tomorrow_work::IsCancelled& is_cancelled = {});

}  // namespace kavio::agenda::day_draft
