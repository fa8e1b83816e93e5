// The connector alarm: a source silent for more than a day reaches the owner
// through the intervention gate, once, and again only when the silent set
// gains a member or a day has passed. A gap in which the core itself was away
// is not blamed on the sources: they get SETTLE_HOURS after it to report.
//
// State lives in three `sys_kv` rows: `watchdog.connector_down` (the last
// alarm), `watchdog.awake` (the pass record) and `watchdog.pass` (the lease
// that keeps two overlapping passes from both notifying). Everything runs on
// the caller's connection and thread; each write commits at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/registry.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::watchdog {

inline constexpr int STALE_AFTER_HOURS = capabilities::STALE_AFTER_HOURS;
inline constexpr int RENOTIFY_HOURS = 24;
inline constexpr std::chrono::minutes AWAY_AFTER{45};
inline constexpr int SETTLE_HOURS = 2;
inline constexpr std::chrono::minutes PASS_LEASE{5};

inline constexpr const char* ALARM_KEY = "watchdog.connector_down";
inline constexpr const char* AWAKE_KEY = "watchdog.awake";
inline constexpr const char* PASS_KEY = "watchdog.pass";

struct Silent {
  std::string label;
  std::optional<std::string> last_ok;   // none: never reported, or unreadable
};

struct Result {
  std::vector<std::string> stale;
  bool notified = false;
  std::string reason;   // "ok", "suppressed", "notified", or "running" (another pass holds the lease)
};

// The health check's connectors that are silent, in its order, without the
// sources idle by the owner's choice.
std::vector<Silent> stale_connectors_since(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
std::vector<std::string> stale_connectors(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Records this pass and answers when the gap being settled began (none when
// no gap is being settled). Commits unless told not to.
std::optional<util::Instant> _gap_began(store::Db& con, const util::Clock& clock, bool commit = true);

// The notice body for the silent connectors, times in the configured zone.
std::string notice_body(const std::vector<Silent>& silent, const nlohmann::ordered_json& cfg);

// One pass of the alarm. Raises what the database or the gate raises; the
// lease is released either way.
Result check_connectors(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const deliver::Push& push);

// The job's printed line for a result.
std::string summary_line(const Result& r);

}  // namespace kavio::watchdog
