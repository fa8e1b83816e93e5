// continuation_record: the stored record of a Talk continuation (its recovery
// work item's kind and key, and the dated plan a done item saved), read by
// the agent loop's status and delegation without the Talk that runs the
// continuation (chat/talk/talk_continuation.hpp).
//
// Contract: reads on the caller's connection and thread; no writes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kavio::store { class Db; }

namespace kavio::chat::talk_continuation {

inline constexpr const char* WORK_PREFIX = "talk.recovery:";
inline constexpr const char* KIND = "talk_continuation";

// "talk.recovery:" + SHA-256 hex of the request key.
std::string work_key(const std::string& request_key);

// {agenda_id, local_date} while that agenda still exists for that date as a
// draft or accepted.
std::optional<nlohmann::ordered_json> live_agenda(store::Db& con, std::int64_t agenda_id, const std::string& local_date);

// {agenda_id, local_date} of the dated plan a done recovery item saved,
// while that agenda still exists for that date as a draft or accepted.
std::optional<nlohmann::ordered_json> dated_result(store::Db& con, const std::string& request_key);

}  // namespace kavio::chat::talk_continuation
