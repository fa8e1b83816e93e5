// The ntfy transport: one JSON publish to the owner's ntfy server, 15 s at
// most. There is no public default server. A server gets the notice's own
// text only when `ntfy.full_text` is true; otherwise the publish is
// content-free (a fixed title and body and the notice's "(#<id>)" line).
// An access token kept in the secret store under NTFY_TOKEN_SERVICE goes
// out as a bearer token and is never logged.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "deliver/settings.hpp"

namespace kavio::deliver::ntfy {

inline constexpr int MAX_BUTTONS = 3;
inline constexpr double TIMEOUT_SECONDS = 15.0;
inline constexpr const char* NTFY_TOKEN_SERVICE = "quendo-ntfy";
inline constexpr const char* CONTENT_FREE_TITLE = "Kavio";
inline constexpr const char* CONTENT_FREE_BODY = "Kavio has something for you in the window.";

// The gate's "(#<id>)" line when it is the body's last line, else "".
std::string marker_line(const std::string& body);

// The publish body as it goes out (buttons already cut to MAX_BUTTONS).
nlohmann::ordered_json publish_body(const NtfySettings& server, const PushNotice& notice);

// The bearer token from the secret store, or none.
std::optional<std::string> access_token();

// Publishes; raises on a non-2xx answer, a connection failure or the
// time-out. The notice's recommendation id is not used.
void push(const nlohmann::ordered_json& cfg, const PushNotice& notice);

}  // namespace kavio::deliver::ntfy
