// Away conflicts, the calendar's consistency check: a local commitment (a
// handover, a school pickup) that falls while the owner is away (a trip on
// the calendar, a remembered travel or availability override). Code finds
// every overlapping pair; the local model judges each one ("ask" or
// "ignore") with the graph's relationships and the owner's lessons as
// context; every judgement is stored before anything is sent; the "ask" ones
// become one proposal to cancel the first of them, made once per set. A
// judge that is down or answers nonsense surfaces the candidate.
//
// Contract: the caller's connection and thread; each judgement commits as it
// is stored. The memory ledger, the owner's lessons and the proposal come
// through the seams (rooms above this one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::consistency {

using Json = nlohmann::ordered_json;

const std::vector<std::string>& DEFAULT_TRAVEL_KEYWORDS();
const std::vector<std::string>& DEFAULT_LOCAL_KEYWORDS();
const std::vector<std::string>& DECISION_HINTS();
inline constexpr const char* SIGNATURE_KEY = "consistency.last_signature";

struct AwayBlock {
  std::string ref;   // "memory:<id>" or "event:<id>"
  util::Instant start, end;
  std::string label, reason;
};

struct Conflict {
  std::string source_ref, summary, why;
  std::int64_t event_id = 0;
  std::string block_ref;
  std::vector<std::string> reason_codes;
  std::string a_calendar;
  bool a_all_day = false;
  std::string a_start, a_end;
  std::string b_label, b_start, b_end;
};

struct Judgment {
  std::string decision_hint, rationale;
  double confidence = 0;
  std::vector<std::string> reason_codes;
};

// A memory of kind travel, custody_override or availability_override.
struct AwayMemory {
  std::int64_t id = 0;
  std::string kind, value, valid_from, valid_until;
};

struct Proposal {
  std::string action_type;
  Json params;
  std::vector<std::string> reason_codes;
  std::string title, body;
  std::vector<std::string> features_used, source_refs;
  bool speak = true;
};

struct Seams {
  std::function<std::vector<AwayMemory>(store::Db&)> memories;            // empty: none
  std::function<std::string(store::Db&)> lessons;                         // JSON list text; empty: "[]"
  // The structured local call: (system, user) -> reply; raises on failure.
  std::function<Json(store::Db&, const std::string& system, const std::string& user)> judge;
  std::function<void(store::Db&, const Proposal&, const deliver::Push&)> propose;   // required to surface
};

bool _is_travel_event(const Json& payload, const Json& cfg);
bool _is_local_event(const Json& payload, const Json& cfg);
// (start, end): ts, and ts_end or an hour later.
std::pair<util::Instant, util::Instant> _event_window(const std::string& ts, const std::optional<std::string>& ts_end);
// Memories first, then every travel event; with bounds, only events that
// end after `after` and start before `until`.
std::vector<AwayBlock> _away_blocks(store::Db& con, const Json& cfg, const Seams& seams,
                                    std::optional<util::Instant> after = std::nullopt,
                                    std::optional<util::Instant> until = std::nullopt);
std::vector<Conflict> detect_conflicts(store::Db& con, const Json& cfg, const util::Clock& clock,
                                       std::optional<int> days = std::nullopt, const Seams& seams = {});
std::vector<std::string> _graph_context_lines(store::Db& con, const util::Clock& clock, const Conflict& c);
std::string _behavior_lesson_lines(store::Db& con, const Seams& seams);
std::string _judge_user_text(store::Db& con, const util::Clock& clock, const Conflict& c, const Seams& seams);
std::string judge_system_text();
// Never fails: any failure is "ask" with the judge marked unavailable.
Judgment judge_conflict(store::Db& con, const Json& cfg, const util::Clock& clock, const Conflict& c,
                        const Seams& seams);
// util::ValueError with one of four fixed texts.
Judgment validate_judgment(const Json& payload);
std::string _signature(const std::vector<Conflict>& surfaced);
// The number of conflicts judged "ask".
int run_consistency(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                    bool speak, const Seams& seams);

}  // namespace kavio::calendar::consistency
