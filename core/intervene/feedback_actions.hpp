// The buttons gated notices carry. Each button posts
// "<recommendation id>:<signal>[:<reason>]" back: on the ntfy channel to the
// private control topic, signed with a per-install key from the secret store
// ("<body>.<first 32 hex digits of its HMAC-SHA-256>"), so that knowing the
// topic is not enough to approve anything; elsewhere to the marker URL
// "kavio:feedback" with the body as given (the companion envelope
// authenticates it). Builders never raise: without a key, an ntfy notice goes
// out without buttons (one line on standard error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavio::intervene {

inline constexpr const char* FEEDBACK_MARKER_URL = "kavio:feedback";
inline constexpr const char* BUTTON_KEY_SERVICE = "quendo-feedback-key";
inline constexpr std::size_t SIGNATURE_HEX = 32;

// ntfy base URL without trailing slash, "/", `feedback.control_topic` on the
// ntfy channel; "kavio:feedback" on any other.
std::string control_url(const nlohmann::ordered_json& cfg);

// up, snooze, dismiss; with mute: on ntfy the mute button takes the snooze
// button's place, elsewhere it is appended.
nlohmann::ordered_json feedback_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id, bool include_mute = false);
nlohmann::ordered_json hypothesis_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id);
nlohmann::ordered_json promise_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id);
nlohmann::ordered_json action_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id);
nlohmann::ordered_json unsubscribe_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id);
nlohmann::ordered_json grace_actions(const nlohmann::ordered_json& cfg, std::int64_t rec_id);

// The install's button key: read from the secret store, made (64 hex
// characters) on first use; none when the store cannot be used.
std::optional<std::string> button_key();
// "<body>.<signature>".
std::string sign_button_body(std::string_view key, std::string_view body);
// The plain body of a signed one whose signature holds under key; none
// otherwise (compared in constant time).
std::optional<std::string> verify_button_body(std::string_view key, std::string_view signed_body);

}  // namespace kavio::intervene
