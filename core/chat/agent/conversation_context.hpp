// conversation_context: the earlier material the agent loop puts before the
// model, built by code from the durable runs and labelled as granting nothing:
// the conversation brief (the conversation_context tool and a steered turn's
// steering-context step), the owner's own recent messages, the assistant's
// recent replies (only while their evidence may still be shown and the response
// policy still accepts them) and the earlier effects. A steered turn sees only
// the work of its own chain (`chain`, nearest first); an ordinary turn sees the
// most recent runs.
//
// Contract: reads only; caller's connection and thread. Every list is
// bounded by counts and characters so the brief fits a tool result.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::handover_chat { struct Selection; }

namespace kavio::chat::conversation_context {

inline constexpr std::size_t BRIEF_RUNS = 12;
inline constexpr std::size_t PROFILE_FACTS = 12;
inline constexpr std::size_t WORK_CHARS = 12000;
inline constexpr std::size_t CONVERSATION_CHARS = 12000;
inline constexpr std::size_t STEERED_WORK_CHARS = 14000;
inline constexpr std::size_t BRIEF_CHARS = 17000;
inline constexpr std::size_t SAVED_REPLY_CHARS = 3000;
inline constexpr std::size_t SELECTED_CHARS = 12000;

using History = std::vector<std::pair<std::string, std::string>>;

nlohmann::ordered_json brief(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const std::string& request_key, const std::vector<std::string>& chain,
                             const History& history, const handover_chat::Selection* selection);

// {text, minutes_ago}, oldest first.
nlohmann::ordered_json owner_messages(store::Db& con, const util::Clock& clock, const std::string& request_key,
                                      const std::vector<std::string>& chain);
nlohmann::ordered_json recent_replies(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                      const std::string& request_key, const std::vector<std::string>& chain);
// {tool, status, done, turn_status, minutes_ago}, oldest first, the last 20.
nlohmann::ordered_json earlier_effects(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                       const std::string& request_key, const std::vector<std::string>& chain);
// The summary of an effect without words.
std::string effect_summary(const std::string& tool, const nlohmann::ordered_json& result);
// The number of other runs.
std::int64_t prior_turns(store::Db& con, const std::string& request_key);

}  // namespace kavio::chat::conversation_context
