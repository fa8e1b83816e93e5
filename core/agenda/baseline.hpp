// The baseline day shape: a complete typed strip over every draft day. The
// day shape that fits the date (work-day, rest-day or care-day) is tiled
// around what is already placed, anchored on the owner's wake time; what no
// kind may claim stays unassigned. Layer 0 comes from configured defaults,
// layer 1 from the owner's confirmed beliefs and the custody reading. Each
// block records its layer and evidence; each layer-0 parameter asks the
// owner one learning question; kind debts are kept in `plan.debt.<date>`.
//
// Day minutes are elapsed minutes from the local day start (the UTC instant
// of local midnight), so days with a clock change stay right. retile works
// inside the caller's transaction under the savepoint `baseline` and never
// commits; materialize commits; run never raises. No model is called except
// by compose_today when run finds today without a plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/plan_lang.hpp"
#include "agenda/store.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::baseline {

using Json = nlohmann::ordered_json;

inline constexpr int PRIORITY = 30;
inline constexpr int FREE_PRIORITY = 20;
inline constexpr const char* DEFAULT_WAKE_TIME = "07:00";
inline constexpr const char* PARAM_PREFIX = "plan:param:";
inline constexpr const char* QUESTION_LIKE = "plan:%";
inline constexpr int MAX_OPEN_PLAN_QUESTIONS = 3;
inline constexpr const char* SPECIFICITY_KEY = "plan.specificity.";
inline constexpr const char* DEBT_KEY = "plan.debt.";
inline constexpr const char* REASON =
    "Part of the day's shape. Nothing specific is placed here yet; anything real takes this space.";
inline constexpr const char* CONSEQUENCE = "Anything more specific reclaims this space.";
inline constexpr const char* WAKE_BELIEF_SOURCE = "person_profile:plan.wake_time";
inline constexpr const char* WAKE_CONFIG_SOURCE = "config:baseline.wake_time";
inline constexpr const char* WORK_BELIEF_SOURCE = "person_profile:plan.work_days";
inline constexpr const char* WORK_CONFIG_SOURCE = "config:baseline.work_days";
inline constexpr const char* CUSTODY_SOURCE = "custody_signal";
const std::vector<int>& DEFAULT_WORK_DAYS();

struct Params {
  int wake_min = 420;   // wall-clock minutes after local midnight
  std::string wake_source = WAKE_CONFIG_SOURCE;
  bool wake_confirmed = false;
  std::vector<int> work_days;   // sorted, distinct; Monday 0
  std::string work_source = WORK_CONFIG_SOURCE;
  bool work_confirmed = false;
};

Params resolve_params(store::Db& con, const Json& cfg);

struct Shape {
  std::string name;
  Json evidence;   // the day-shape evidence object
};
// date: ISO local date.
Shape select_shape(store::Db& con, const Json& cfg, const std::string& date, const Params& params);

struct Anchor {
  util::Instant day_start;
  long long wake_min = 0;   // elapsed minutes from day_start
};
// cfg none: the layer-0 defaults (confirmed beliefs still count).
Anchor wake_anchor(store::Db& con, const Json* cfg, const std::string& date, const std::string& zone);
// The owner's waking day on the date: from his wake to the latest start of a
// night's sleep of the shortest length, within the civil day.
DayWindow waking_window(store::Db& con, const Json& cfg, const std::string& date, const std::string& zone);
long long _wake_coordinate(int wake_min, const std::string& date, const std::string& zone, util::Instant day_start);

// The configured zone, else the agenda's own zone, else UTC.
std::string agenda_zone(store::Db& con, const Json* cfg, std::int64_t agenda_id);

std::vector<std::pair<int, int>> _coalesce(std::vector<std::pair<int, int>> spans);

// Baseline blocks written; none when the date has no draft. No commit.
std::optional<int> retile(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date);
// retile, then commit; 0 when there is no draft.
int materialize(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date);
// Adds displacements of a day that is not re-tiled to its ledger. No commit.
void record_debt(store::Db& con, const std::string& date, const std::vector<plan_lang::Placement>& placements);
// The day's ledger object, or an empty object.
Json debt(store::Db& con, const std::string& date);
// Dismisses questions of confirmed parameters and asks the defaulted ones.
void _elicit(store::Db& con, const util::Clock& clock, const Params& params);

// The ingest stage: blocks written this pass; never raises.
long long run(store::Db& con, const Json& cfg, const util::Clock& clock);

}  // namespace kavio::agenda::baseline
