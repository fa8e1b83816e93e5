// Checkpoints: completed, already-scrubbed results of expensive
// interpretation stages, kept in sys_kv for 24 hours (newest 256 only).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::checkpoints {

inline constexpr const char* PREFIX = "model.checkpoint.";
inline constexpr int VALID_SECONDS = 86400;
inline constexpr std::size_t MAX_VALUE_BYTES = 128000;
inline constexpr int KEEP = 256;

// Sorted keys, ", " and ": " separators, non-ASCII escaped.
std::string sorted_json(const nlohmann::ordered_json& value);

std::string key(const std::string& stage, const nlohmann::ordered_json& inputs);
std::optional<nlohmann::ordered_json> get(store::Db& con, const std::string& key, const util::Clock* clock = nullptr);
// Silently skips a value above 128,000 bytes; commits the connection.
void put(store::Db& con, const std::string& key, const nlohmann::ordered_json& result,
         const util::Clock* clock = nullptr);

}  // namespace kavio::llm::checkpoints
