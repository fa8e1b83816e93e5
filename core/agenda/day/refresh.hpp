// The owner's Refresh: one press rereads the truth (saved plans against
// current facts, the capability snapshot) and makes at most one model call:
// the eligible tomorrow draft's retry, or a fixed connectivity probe when
// the last cloud call failed. A lease row in sys_kv keeps presses from any
// thread or process from doubling that call.
//
// Contract: the caller's connection, one thread; the claim and the finish
// are each one short BEGIN IMMEDIATE; the model call runs outside any
// transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/tomorrow_work.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::refresh {

using Json = nlohmann::ordered_json;

inline constexpr const char* LEASE_KEY = "manual_refresh_v1";
inline constexpr int LEASE_MINUTES = 10;
inline constexpr int COOLDOWN_SECONDS = 45;
inline constexpr const char* PROBE_SYSTEM = "This is a connectivity check. Reply briefly.";
inline constexpr const char* PROBE_USER = "Reply OK.";
inline constexpr const char* PROBE_PURPOSE = "manual-refresh-connectivity";
inline constexpr const char* INTERRUPTED = "The model check could not finish. The saved plan is unchanged.";
inline constexpr const char* NO_PARAMETERS = "Refresh takes no parameters";

struct Seams {
  // Recollects, stores and commits the capability snapshot; its reply form.
  std::function<Json(store::Db&, const Json& cfg, const util::Clock&)> snapshot;
  tomorrow_work::Ask ask_plan;
  // (connection, system, user, configuration) -> the answer; the gateway's
  // cloud lane when empty.
  std::function<std::string(store::Db&, const std::string&, const std::string&, const Json&)> ask_probe;
};

// {ok, status, message, retried, capabilities, plan_context}.
Json run(store::Db& con, const Json& cfg, const util::Clock& clock, const Seams& seams = {});

// The lease: the claim's token, or the refusal {ok, status, message}.
struct Claim {
  std::optional<std::string> token;
  Json refusal;
};
Claim _claim(store::Db& con, const util::Clock& clock, const std::string& scope);
void _finish(store::Db& con, const util::Clock& clock, const std::string& token, const std::string& status,
             const std::string& message);

// The route's body rule: empty or exactly "{}".
bool body_accepted(std::string_view body);

}  // namespace kavio::agenda::refresh
