// The evening triage: one notice previewing tomorrow, the promises coming
// due, the promises only noticed in messages that wait for the owner's word,
// and the persona's attention items. Code builds the context, the model
// narrates it, a plain text written by code takes over on any failure, and
// the notice goes through the intervention gate, which persists it aliased
// before delivery. Items marked for individual delivery go out gated on
// their own.
//
// Contract: runs on the caller's connection and thread; every write commits
// through the gate at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "intervene/gate.hpp"
#include "llm/user_facing.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::briefs::triage {

using Json = nlohmann::ordered_json;

inline constexpr int PENDING_PER_DIRECTION = 12;
inline constexpr const char* DELIVERY_FAILED = "triage delivery failed \xe2\x80\x94 see recommendations row";

// A triage the gate held back: recorded, and not a failure.
struct TriageResult {
  std::string text;                     // real names restored
  std::int64_t recommendation_id = 0;
  bool suppressed = false;
  std::vector<std::string> gate_codes;  // the gate's own codes when suppressed
};

// Items of every candidate generator of the configured persona; a failing
// generator is reported on standard error and skipped.
std::vector<Json> _candidate_items(store::Db& con, const Json& cfg, const util::Clock& clock);
void _deliver_state_nudges(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                           const std::vector<Json>& items, const intervene::ActionsFactory& factory);
// The interview's question of the day, asked once when questions may be raised.
int _maybe_surface_proactive_question(store::Db& con, const Json& cfg, const util::Clock& clock,
                                      const deliver::Push& push, const intervene::ActionsFactory& factory);
// (the newest `limit` rows by made_on then id, newest first; how many were left out)
std::pair<std::vector<Json>, int> _newest(const std::vector<Json>& rows, int limit = PENDING_PER_DIRECTION);
std::string _build_context(const std::vector<Json>& tomorrow, const std::string& zone, const std::vector<Json>& due,
                           const std::vector<Json>& pending, const std::vector<Json>& digest, std::int64_t quarantine,
                           const std::optional<std::string>& state_line);
std::string _fallback(const std::vector<Json>& tomorrow, const std::vector<Json>& due,
                      const std::vector<Json>& pending, const std::vector<Json>& digest);

// Raises std::runtime_error(DELIVERY_FAILED) when the gate let the triage
// through and its hand-off failed; a suppression is returned, not raised.
TriageResult run_triage(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                        const llm::gateway::AskCall& ask);

}  // namespace kavio::briefs::triage
