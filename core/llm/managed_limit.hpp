// The refusal checks of every gateway call and the managed service's daily
// stop. Here the stop is the seam the gateway calls (check / refused /
// record); the status read that lifts it and the capacity estimate come
// with the allowance work.
#pragma once

#include <exception>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::managed_limit {

inline constexpr const char* EXHAUSTED_DAY_KEY = "model.kavio_cloud.exhausted_day";
inline constexpr const char* REFUSAL_TYPE = "kavio_cloud_error";
inline constexpr const char* REFUSAL_MESSAGE = "This Kavio connection has reached its daily allowance.";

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

}  // namespace kavio::llm::managed_limit
