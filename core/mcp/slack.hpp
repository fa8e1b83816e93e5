// The Slack connection manifest, built from the public client the build
// ships as slack_client.json. This build ships none, so every call refuses
// until a distributor adds one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mcp/client.hpp"

namespace kavio::mcp::slack {

inline constexpr const char* NOT_CONFIGURED = "Kavio Slack sign-in is not configured in this build";
inline constexpr const char* CONFIDENTIAL = "A confidential Slack client cannot ship in the desktop app";
inline constexpr const char* DEFAULT_REDIRECT = "http://127.0.0.1:47931/callback";
inline constexpr const char* MCP_URL = "https://mcp.slack.com/mcp";

const std::vector<std::string>& READ_SCOPES();
const std::vector<std::string>& ACTION_SCOPES();

// The packaged client file's text, none when the build has none.
using ClientReader = std::function<std::optional<std::string>()>;
std::optional<std::string> packaged_client();

// Throws connections::InvalidRequest with NOT_CONFIGURED (no file, no
// client_id) or CONFIDENTIAL (the file carries a client_secret).
Json manifest(const std::string& connection_id, bool actions, const ClientReader& reader = packaged_client);

}  // namespace kavio::mcp::slack
