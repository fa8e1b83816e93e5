/*
 * Builds the connection manifest for Slack's MCP server from the text a ClientReader supplies. The
 * client is checked first, and a missing or confidential one is refused before any manifest
 * exists; the scopes and redirect are filled in afterwards.
 */
#include "mcp/slack.hpp"

#include "mcp/connections.hpp"

namespace kavio::mcp::slack {

const std::vector<std::string>& READ_SCOPES() {
  static const std::vector<std::string> s = {"channels:history", "groups:history", "im:history",
                                             "mpim:history",     "channels:read",  "groups:read",
                                             "im:read",          "mpim:read",      "files:read"};
  return s;
}

const std::vector<std::string>& ACTION_SCOPES() {
  static const std::vector<std::string> s = {"chat:write", "reactions:write"};
  return s;
}

std::optional<std::string> packaged_client() { return std::nullopt; }

Json manifest(const std::string& connection_id, bool actions, const ClientReader& reader) {
  const std::optional<std::string> text = reader ? reader() : std::nullopt;
  // Parsing with exceptions off turns malformed text such as "{" into a discarded value, which is
  // not an object and is refused just like an absent file.
  const Json file = text ? Json::parse(*text, nullptr, false) : Json();
  if (!file.is_object() || !file.contains("client_id") || !file["client_id"].is_string() ||
      file["client_id"].get_ref<const std::string&>().empty())
    throw connections::InvalidRequest(NOT_CONFIGURED);
  // The presence of the key is enough to refuse, even if its value is empty or null.
  if (file.contains("client_secret")) throw connections::InvalidRequest(CONFIDENTIAL);
  std::string scope;
  // The two scope lists are alternatives: with actions set the result is "chat:write
  // reactions:write", without the read scopes.
  for (const auto& s : actions ? ACTION_SCOPES() : READ_SCOPES()) scope += (scope.empty() ? "" : " ") + s;
  // A redirect that is absent, empty or not a string falls back to DEFAULT_REDIRECT.
  const Json redirect = file.value("redirect_uri", Json());
  return Json{{"transport", "http"},
              {"location", "provider"},
              {"url", MCP_URL},
              {"upstream_hosts", {"mcp.slack.com", "slack.com"}},
              {"oauth",
               {{"client_id", file["client_id"]},
                {"redirect_uri", redirect.is_string() && !redirect.get_ref<const std::string&>().empty()
                                     ? redirect.get<std::string>()
                                     : std::string(DEFAULT_REDIRECT)},
                {"scope", scope},
                {"account", "slack-" + connection_id}}},
              {"read_tools", Json::object()},
              {"write_tools", Json::object()}};
}

}  // namespace kavio::mcp::slack
