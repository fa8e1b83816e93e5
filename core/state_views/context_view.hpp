// The context view: what each sense source has delivered and how fresh it
// is, the recorded health metrics and how much of each night recorded sleep
// covers. Read-only; the caller owns the connection (one thread). A night
// without samples reads as having none, never as zero sleep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::context_view {

inline constexpr int SLEEP_SAMPLE_LIMIT = 20000;
inline constexpr int HEALTH_METRIC_LIMIT = 20;

// "05 Mar, 14:07" in the zone; none for a missing time or one without offset.
std::optional<std::string> time_label(const std::optional<std::string>& instant, const std::string& zone);

// The four sources (browser, health, phone movement, location) with count,
// state, age, latest observation and permission.
nlohmann::ordered_json source_rows(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// One entry per stored health metric in name order, at most 20.
nlohmann::ordered_json health_metrics(store::Db& con, const nlohmann::ordered_json& cfg);
// The seven nights ending today, oldest first: each local day's night runs
// from 15:00 the day before to 15:00 that day, cut off at now.
nlohmann::ordered_json sleep_history(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

inline constexpr const char* LATEST_KEY = "context.analysis.latest";
inline constexpr const char* RUN_KEY_PREFIX = "context.analysis:";
inline constexpr int INTEREST_LIMIT = 12;
inline constexpr int PLAN_BLOCK_LIMIT = 60;
inline constexpr std::size_t EVIDENCE_TITLE_CHARS = 240;
inline constexpr const char* BUSY_MESSAGE = "Analysis could not finish. Check Context for its saved status.";
inline constexpr const char* FAILED_MESSAGE = "Local analysis could not finish. Check the local model and retry.";

// The first reason the owner's analysis cannot run now, or none.
std::optional<std::string> blocked_reason(store::Db& con, const nlohmann::ordered_json& cfg);
// The latest run record or null; a `running` record while this process runs
// no analysis reads `interrupted` (the stored record stays as it is).
nlohmann::ordered_json latest_run(store::Db& con);
// The GET /api/context reply.
nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The visits behind one finding, newest first: host names only, titles cut
// to 240 characters. util::ValueError "unknown finding" for no such id.
nlohmann::ordered_json evidence(store::Db& con, const nlohmann::ordered_json& cfg, std::int64_t insight_id);

// What one analysis runs, injected so this room needs neither the model
// gateway's defaults nor the graph projectors: the forced extraction (its
// count of findings added or refreshed) and the graph projection.
struct AnalysisSteps {
  std::function<int(store::Db&)> extract;
  std::function<void(store::Db&)> project;
};
// One owner-requested analysis; the finished run record. util::ValueError
// "An analysis is already running" without waiting when one runs in this
// process; the blocking reason as a ValueError; any failure after the start
// leaves the run `failed` and passes on.
nlohmann::ordered_json analyse(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const AnalysisSteps& steps);

}  // namespace kavio::state_views::context_view
