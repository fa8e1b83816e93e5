// The refusal checks of every gateway call and the managed service's daily
// stop. The stop lives in sys_kv and in the call log, so it holds in every
// process of a profile; only an authenticated status read reporting
// requests available (refresh, from the work job) lifts it, and a refusal
// logged while that read was in flight keeps it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::managed_limit {

inline constexpr const char* EXHAUSTED_DAY_KEY = "model.kavio_cloud.exhausted_day";
inline constexpr const char* REFUSAL_TYPE = "kavio_cloud_error";
inline constexpr const char* REFUSAL_MESSAGE = "This Kavio connection has reached its daily allowance.";
inline constexpr const char* STATUS_KEY = "model.kavio_cloud.allowance_status";
inline constexpr const char* CHECKED_AT_KEY = "model.kavio_cloud.allowance_checked_at";
inline constexpr const char* RECOVERED_AT_KEY = "model.kavio_cloud.allowance_recovered_at";
inline constexpr const char* RECOVERED_CALL_KEY = "model.kavio_cloud.allowance_recovered_call";
inline constexpr int REFRESH_SECONDS = 120;
inline constexpr double STATUS_TIMEOUT_SECONDS = 10.0;

// Whether the stop governs the configuration's model seat.
bool applies(const nlohmann::ordered_json& cfg);
bool dev_override(const nlohmann::ordered_json& cfg);

// The sign-in circuit first, then the stop: ProviderAuthenticationRequired
// or DailyAllowanceExceeded before anything is sent.
void check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock* clock = nullptr);

// Whether a failure is the service's daily refusal.
bool refused(const std::exception& failure);

// Stores today's UTC date as the exhausted day; the caller commits.
void record(store::Db& con, const util::Clock* clock = nullptr);

// Reads the service's status: the parsed reply body, or none for any
// failure (no reply, a non-success status, an unreadable body).
using StatusReader = std::function<std::optional<nlohmann::ordered_json>(const std::string& url,
                                                                         const std::string& bearer)>;
// GET url with the bearer, 10 s.
std::optional<nlohmann::ordered_json> read_status(const std::string& url, const std::string& bearer);

// Whether a status is valid for the UTC day ("YYYY-MM-DD").
bool valid_status(const nlohmann::ordered_json& status, const std::string& day);

// At most one status read per two minutes across processes; true when a
// valid status was stored. Never raises for the service's sake; database
// failures reach the caller. Commits.
bool refresh(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock* clock = nullptr,
             const StatusReader& reader = {});

// Today's capacity in calls, from the stored status or an earlier exhausted
// day's successful calls; none when the stop does not apply or nothing is known.
std::optional<std::int64_t> observed_capacity(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock* clock = nullptr);

// Successful cloud calls logged on the UTC day.
std::int64_t calls_on(store::Db& con, const std::string& day);

}  // namespace kavio::llm::managed_limit
