// The phone's explicit owner instructions, handed to the thread layer.
// The request key is "phone-" and the SHA-256 hex of "<pair id>:<message
// id>", so a redelivered phone message answers the first instruction
// instead of queuing a second. Runs on the caller's connection; the thread
// layer commits. Bad input is util::ValueError with the thread layer's text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion::instructions {

inline constexpr const char* SOURCE_STATE = "instruction_queued";

std::string request_key(const std::string& pair_id, const std::string& message_id);

// {ok: true, node_id, instruction_id, source_state: "instruction_queued"}
// from the payload's text, node_id and module.
nlohmann::ordered_json receive(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const std::string& pair_id, const std::string& message_id,
                               const nlohmann::ordered_json& payload);

}  // namespace kavio::companion::instructions
