// The Microsoft action server `kavio_microsoft_actions`: one tool,
// `microsoft_send_email`, that sends one plain-text mail from the owner's
// signed-in Microsoft account through Graph's send-mail request. It holds no
// database or model; the configuration path and the expected account are
// fixed by its command line for the life of the process, and the
// configuration itself is read again on every send. Never retries.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::net { struct HttpRequest; struct HttpResponse; }

namespace kavio::actions::microsoft_mcp_server {

inline constexpr const char* TOOL = "microsoft_send_email";

// The request body {message, saveToSentItems} for checked inputs; raises
// mcp::ToolRefusal with the fixed refusal texts.
nlohmann::ordered_json _message(const nlohmann::ordered_json& arguments);

// The outside calls of one send: the access token for (configuration,
// account) with the Mail.Send scope, and the HTTP request itself.
struct Calls {
  std::function<std::string(const nlohmann::ordered_json& cfg, const std::string& account)> token;
  std::function<net::HttpResponse(const net::HttpRequest&)> http;
};
Calls default_calls();

// One send: inputs first, then the account against the configuration at
// config_path, then one POST; the receipt on 202.
nlohmann::ordered_json send_email(const std::string& config_path, const std::string& account,
                                  const nlohmann::ordered_json& arguments, const Calls& calls);

// The tool's definition as listed (fixed: its fingerprint is what the owner reviews).
nlohmann::ordered_json tool_definition();

// The server: --config <path> --account <address>, a leading verb skipped.
int main(const std::vector<std::string>& arguments);

}  // namespace kavio::actions::microsoft_mcp_server
