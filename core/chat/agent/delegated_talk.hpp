// delegated_talk: when an interrupted Talk turn cannot be recovered, the
// owner's explicit task request in it is kept as a durable thread
// instruction (for preparation only), apart from the lost reply, so that the
// request is not lost with it. One owner turn makes at most one instruction:
// its request key is "chat:" + SHA-256 of "<request key>:<step key>", the
// step key being the loop's identity of task_instruct {owner_quote}.
//
// Contract: runs on the caller's connection and thread, outside a
// transaction; handoff and reconcile commit their own writes. The thread
// instruction is idempotent per key, so two racing handoffs of one turn
// both answer the same instruction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::work { struct WorkItem; }

namespace kavio::chat::delegated_talk {

inline constexpr const char* DELEGATED_PREFIX = "talk.delegated:";

// "chat:" + SHA-256 hex of "<request key>:<step key>".
std::string instruction_key(const std::string& request_key, const std::string& step_key);

// {instruction_id, node_id} of the instruction made from this exact turn.
std::optional<nlohmann::ordered_json> existing_instruction(store::Db& con, const std::string& request_key);

// {status}: lease_changed, owner_stopped, not_delegated, or existing /
// queued with instruction_id and node_id. `attempt`, when given, must still
// hold its lease on this request's recovery item.
nlohmann::ordered_json handoff(store::Db& con, const util::Clock& clock, const std::string& request_key,
                               const work::WorkItem* attempt = nullptr);

// Deals once with the lowest exhausted recovery item (blocked at its retry
// limit, not yet marked): its handoff result, stored under
// "talk.delegated:<id>"; none when there is no such item.
std::optional<nlohmann::ordered_json> reconcile(store::Db& con, const util::Clock& clock);

// Whether every evidence reference is usable by background work (the
// proactive grant, which lives in a room above). Unset: none is. Set once at
// start-up.
using EvidenceUsable =
    std::function<bool(store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock)>;
void set_evidence_usable(EvidenceUsable usable);

// The current outcome of the turn's delegated request: {status: missing}
// without an instruction; else with instruction_id and node_id one of
// unavailable (the task node gone or not active), artifact_verified
// {artifact_id, evidence_refs} (a current document of the newest usable
// case), the case's own state {responsibility_id}, needs_owner (its change
// was judged to need the owner) or queued.
nlohmann::ordered_json status(store::Db& con, const util::Clock& clock, const std::string& request_key);

}  // namespace kavio::chat::delegated_talk
