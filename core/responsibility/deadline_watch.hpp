// The deadline watch: dates already held as `events` rows (not the
// calendar's) that name a deadline, a renewal or a return window open one
// preparation case each when they enter their lead time, and the case is
// withdrawn when the date moves, changes or passes. Code decides when and
// whether; nothing here calls a model, reads a message body, pays, cancels
// or sends.
//
// Contract: runs on the caller's connection and thread with no transaction
// open; raises only on storage errors.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "responsibility/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::deadline_watch {

inline constexpr const char* REASON = "deadline_due";
inline constexpr int MAX_PER_ROUND = 5;
const std::vector<std::string>& OPEN_STATES();
// kind -> label: renewal "Renewal", return_window "Return window", deadline "Deadline".
const std::string& label(const std::string& kind);

// The kind a stored summary names (the return pattern first), else the
// row type's (`deadline`), else empty: not watched.
std::string kind_of(const std::string& summary, const std::string& type);

// The local midnight `days` calendar days before `day`, and the local
// midnight after `day`, as UTC instants.
util::Instant prepare_at(std::chrono::year_month_day day, int days, const std::string& zone);
util::Instant day_ends(std::chrono::year_month_day day, const std::string& zone);

// The candidate items, nearest closing first.
std::vector<nlohmann::ordered_json> items(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

nlohmann::ordered_json check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const nlohmann::ordered_json* previous = nullptr);
std::string source_version(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Whether the thread of an event node may take new work (thread care's
// answer, installed from above). Unset: every active node may.
using WorkAdmitted = std::function<bool(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        std::int64_t node_id)>;
void set_work_admitted(WorkAdmitted fn);
bool work_admitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id);

}  // namespace kavio::deadline_watch
