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
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow_work.hpp"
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

}  // namespace kavio::agenda::day_draft
