// The local voice turn: a transcript of speech in the room turned into one
// or two sentences to speak by the local model engine on the loopback
// interface, checked against the owner's writing policy. Room speech never
// goes to a cloud model: a remote inference mode and any engine address but
// loopback are refused before a request. It owns no policy and no actions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::ambient_start::local_turn {

inline constexpr const char* DEFAULT_BASE_URL = "http://localhost:11434";
inline constexpr const char* FALLBACK_MODEL = "qwen2.5:7b";
inline constexpr int NUM_PREDICT = 120;
inline constexpr const char* KEEP_ALIVE = "30m";
inline constexpr double TIMEOUT_SECONDS = 60.0;
inline constexpr std::size_t MAX_ANSWER_CHARS = 1600;
inline constexpr int AMBIENT_THREAD_MAX_TURNS = 6;
inline constexpr int AMBIENT_THREAD_MAX_AGE_MINUTES = 30;
inline constexpr std::size_t MAX_REPLY_BYTES = 4u * 1024 * 1024;

inline constexpr const char* REMOTE_REFUSAL = "Ambient local replies are paused during the remote text trial; use chat";
inline constexpr const char* LOOPBACK_REFUSAL = "ambient transcript requires a loopback local_model host";
inline constexpr const char* EMPTY_REPLY = "local model returned an empty ambient reply";

const std::string& SYSTEM();

// The local_model section overlaid key by key by voice.local_model, with
// base_url's trailing slashes removed and the fallback model name.
nlohmann::ordered_json settings(const nlohmann::ordered_json& cfg);

// POST of a JSON body; the reply's JSON. Raises on a failure status.
using Post = std::function<nlohmann::ordered_json(const std::string& url, const nlohmann::ordered_json& body,
                                                  double timeout_seconds)>;

// The text to speak. con and clock enable the recent ambient exchange, the
// time stamp, the capability block and the policy check. Raises on every
// failure (util::ValueError for the refusals).
std::string answer(const nlohmann::ordered_json& cfg, const std::string& transcript, Post post = {},
                   store::Db* con = nullptr, const util::Clock* clock = nullptr,
                   const std::optional<std::string>& system = std::nullopt);

}  // namespace kavio::ambient_start::local_turn
