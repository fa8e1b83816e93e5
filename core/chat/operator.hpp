// chat_operator: what the chat agent loop offers the model and hands its
// tools. For now the permission signature: the fingerprint of the grants a
// receipt was made under, which bounds every replay and which the background
// loop compares between slices.
//
// Contract: reads the connection given (on its thread) and the configuration
// mapping; writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kavio::store { class Db; }

namespace kavio::chat::chat_operator {

// SHA-256 (64 lower-case hex digits) of the canonical JSON (non-ASCII kept)
// of {"inference": {mode, private_text_consent}, "sources": [[source, collect,
// derive, proactive], ...], "modules": [[id, enabled], ...], "bindings":
// [[module, source, enabled], ...]}, rows ordered by their keys.
std::string permission_signature(store::Db& con, const nlohmann::ordered_json& cfg);

// The sys_kv key "chat_interaction_context:<SHA-256 hex of the request key>"
// under which a turn bound to a notification conversation keeps the
// canonical JSON {"interaction_id": <n>}.
std::string _interaction_context_key(const std::string& request_key);
// The interaction the turn's saved context names (a whole number >= 1), or none.
std::optional<std::int64_t> saved_interaction(store::Db& con, const std::string& request_key);

}  // namespace kavio::chat::chat_operator
