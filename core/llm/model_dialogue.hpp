// The retained exchange of one gateway call: scrubbed system and user text and
// the provider's reply, kept 7 days and within fixed size limits, for the
// owner's activity view. Written only by the call log, inside the transaction
// that writes the call row, on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::model_dialogue {

inline constexpr int RETENTION_DAYS = 7;
inline constexpr std::size_t FIELD_CHAR_LIMIT = 131072;
inline constexpr std::int64_t MAX_PAYLOAD_BYTES = 33554432;
inline constexpr std::int64_t MAX_RECORDED_CALLS = 500;
inline constexpr const char* SCOPE = "gateway_provider_exchange";

struct Exchange {
  std::string system;
  std::string user;
  std::optional<std::string> response;
};

// Stores the exchange for the call; false (and one fixed warning line) when
// it could not be kept. Never throws for the database's sake; never commits.
bool capture(store::Db& con, std::int64_t call_id, const Exchange& dialogue, const util::Clock* clock = nullptr);
// The mapping form: false unless system and user are texts and response is a
// text or absent.
bool capture(store::Db& con, std::int64_t call_id, const nlohmann::ordered_json& dialogue,
             const util::Clock* clock = nullptr);

// The exchange view of a call, or none when the call does not exist. Reads only.
std::optional<nlohmann::ordered_json> read(store::Db& con, std::int64_t call_id, const util::Clock* clock = nullptr);

}  // namespace kavio::llm::model_dialogue
