// owner_words: the two readers of the owner's own words shared by the tool
// modules. `owner_worded` says whether a phrase is his wording (real or alias
// form); `owner_recent` gives his own recent window messages for reading a time
// he stated earlier. Reads only; caller's connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::owner_words {

inline constexpr const char* PROTECTED_WINDOW_PREFIX = "memory.protected-window:";

// text and owner_request as given (anything but text answers false); con
// may be null, then only the plain containment counts.
bool owner_worded(store::Db* con, const nlohmann::ordered_json& text, const nlohmann::ordered_json& owner_request);
bool owner_worded(store::Db* con, const std::string& text, const std::string& owner_request);

// (question, created_at) of his window turns, newest first.
std::vector<std::pair<std::string, util::Instant>> owner_recent(store::Db& con, const nlohmann::ordered_json& cfg,
                                                                const util::Clock& clock, int turns = 6);

// The chat turn ids a protected memory change recorded (kept out of shared views).
std::vector<std::int64_t> protected_turn_ids(store::Db& con);

}  // namespace kavio::chat::owner_words
