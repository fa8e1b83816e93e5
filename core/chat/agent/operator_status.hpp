// operator_status: what the window shows of a running or stopped chat turn (the
// status record), the plain effect words of executed writes, the predicates
// that decide whether a saved grounded reply may be shown again, the navigation
// acknowledgement and the check that a retry names the same selected
// interaction.
//
// Contract: public_status and the predicates read only and never fail for a
// missing run; acknowledge_navigation writes its sys_kv record once
// (insert-or-ignore, so racing writers keep the first). Caller's connection
// and thread, no transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::operator_store { struct OperatorRun; struct OperatorStep; }

namespace kavio::chat::operator_status {

inline constexpr const char* NAVIGATION_ACK_PREFIX = "chat_navigation_ack:";
inline constexpr const char* STOPPED_LINE = "Stopped.";

// The fixed sentence of one completed write, only while it may be replayed.
std::optional<std::string> effect_words(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        const operator_store::OperatorStep& step);
// The distinct effect sentences of a run in step order, joined by spaces.
std::optional<std::string> run_effect_words(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock, const operator_store::OperatorRun& run);

// {request_key, outcome_id, words, day_plan?}, or none without effect words.
std::optional<nlohmann::ordered_json> saved_effect(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const util::Clock& clock, const std::string& request_key);

nlohmann::ordered_json public_status(store::Db& con, const std::string& request_key, const nlohmann::ordered_json& cfg,
                                     const util::Clock* clock, bool include_protected = false);

bool grounded_step(store::Db& con, const std::string& request_key);
std::string grounded_unavailable(store::Db& con, const std::string& request_key);
std::string stopped_grounded_reply(store::Db& con, const std::string& request_key);
bool grounded_replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const std::string& request_key, bool check_evidence = true,
                               bool current_direction = false);

// The sys_kv key of a navigation acknowledgement.
std::string navigation_ack_key(const std::string& request_key, const std::string& step_key);
// A navigation step's shown result: saved, or opened / not_opened once acknowledged.
nlohmann::ordered_json navigation_shown(store::Db& con, const operator_store::OperatorStep& step);
// {"opened": <the recorded outcome>}; util::ValueError "A navigation outcome
// is required" or "Unknown navigation request".
nlohmann::ordered_json acknowledge_navigation(store::Db& con, const util::Clock& clock, const std::string& request_key,
                                              const std::string& step_key, const nlohmann::ordered_json& opened);

bool interaction_context_matches(store::Db& con, const nlohmann::ordered_json& request_key,
                                 const nlohmann::ordered_json& interaction_id);

}  // namespace kavio::chat::operator_status
