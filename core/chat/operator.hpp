// chat_operator: what the chat agent loop offers the model and hands its
// tools. For now the permission signature: the fingerprint of the grants a
// receipt was made under, which bounds every replay and which the background
// loop compares between slices.
//
// Contract: reads the connection given (on its thread) and the configuration
// mapping; writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace kavio::store { class Db; }

namespace kavio::chat::chat_operator {

// SHA-256 (64 lower-case hex digits) of the canonical JSON (non-ASCII kept)
// of {"inference": {mode, private_text_consent}, "sources": [[source, collect,
// derive, proactive], ...], "modules": [[id, enabled], ...], "bindings":
// [[module, source, enabled], ...]}, rows ordered by their keys.
std::string permission_signature(store::Db& con, const nlohmann::ordered_json& cfg);

}  // namespace kavio::chat::chat_operator
