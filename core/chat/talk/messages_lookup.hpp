// messages_lookup: the owner's own message threads shown in chat by code:
// `/messages`, the per-source shortcuts and plain questions about messages
// while the agent loop is off. The answer is for his eyes only and never enters
// a model prompt (no replayable route).
//
// Contract: reads only. Senders are named through their vault alias restored
// to the person's name, never by a captured name, number, address or chat id.
// Every search binds the owner's words as parameters and matches them as
// literal text (instr), so "%", "_" and "\" mean themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::messages_lookup {

inline constexpr int ACTIVE_DAYS = 7;
inline constexpr int SEARCH_DAYS = 365;
inline constexpr int THREADS_LISTED = 8;
inline constexpr int THREADS_FOUND = 3;
inline constexpr int MESSAGES_PER_THREAD = 20;
inline constexpr int LOOKUP_WORDS = 25;
inline constexpr int CORRESPONDENT_WORDS = 4;
inline constexpr int BODY_CUT = 180;

// The lookup text for the query; source "" lets a source word in the query
// name it.
std::string messages_context(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const std::string& query, const std::string& source = "");
std::string whatsapp_context(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const std::string& query);
// `/messages [SOURCE] [QUERY]`.
std::string messages_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const std::string& rest);
// A plain chat line asking about messages: the lookup text, or none.
std::optional<std::string> message_question(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock, const std::string& line);

}  // namespace kavio::chat::messages_lookup
