/*
 * Sends one plain-text email through Microsoft Graph and offers that as the single tool of an MCP
 * server. main reads the configuration path and account from the command line and hands them to
 * the tool's callback, which calls send_email. There the arguments are checked by _message, the
 * account is matched with the configuration, a token is fetched and one POST is made, in that
 * order, so a refusal at an early step sends nothing. Failures reach the client as
 * mcp::ToolRefusal texts, with separate ones for an unexpected status and for a request that broke
 * off.
 */
#include "actions/microsoft_mcp_server.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <iostream>

#include "accounts/microsoft_auth.hpp"
#include "actions/native_transports.hpp"
#include "config/config.hpp"
#include "mcp/server.hpp"
#include "net/http_client.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::microsoft_mcp_server {

namespace {

constexpr const char* MS_RECIPIENTS = "Choose between one and fifty recipients";
constexpr const char* MS_ADDRESSES = "Use plain email addresses";
constexpr const char* MS_SUBJECT = "Use a subject on one line";
constexpr const char* MS_BODY = "Use a nonempty email body of at most 100000 characters";
constexpr const char* MS_ACCOUNT = "Microsoft account or action consent changed; reconnect actions";
constexpr const char* MS_UNCONFIRMED = "Microsoft did not confirm acceptance; check Sent before retrying";
constexpr const char* MS_UNCERTAIN = "Microsoft email outcome is uncertain; check Sent before retrying";
constexpr const char* MS_DEFAULT_GRAPH = "https://graph.microsoft.com";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the limits apply to
// characters and not bytes: "é" is two bytes and counts as 1.
std::size_t ms_code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string ms_fold(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ordered_json _message(const ordered_json& a) {
  // Arguments that are not an object become a null list and are refused on the next line; the
  // later value() calls would throw a JSON type error on them.
  const ordered_json to = a.is_object() ? a.value("to", ordered_json()) : ordered_json();
  if (!to.is_array() || to.empty() || to.size() > 50) throw mcp::ToolRefusal(MS_RECIPIENTS);
  ordered_json recipients = ordered_json::array();
  for (const auto& entry : to) {
    if (!entry.is_string()) throw mcp::ToolRefusal(MS_ADDRESSES);
    const std::string address = entry.get<std::string>();
    // One bad address refuses the whole message, so a mail never goes to just part of the list.
    if (ms_code_points(address) > 320 || native_transports::unsafe_header_text(address) ||
        address.find('@') == std::string::npos || !native_transports::plain_address(address))
      throw mcp::ToolRefusal(MS_ADDRESSES);
    recipients.push_back({{"emailAddress", {{"address", address}}}});
  }
  const ordered_json subject = a.value("subject", ordered_json());
  // The type test comes first because get_ref throws on a non-string. Line breaks are refused in
  // the subject, while the body may contain them.
  if (!subject.is_string() || subject.get_ref<const std::string&>().empty() ||
      ms_code_points(subject.get_ref<const std::string&>()) > 998 ||
      subject.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos)
    throw mcp::ToolRefusal(MS_SUBJECT);
  const ordered_json body = a.value("body", ordered_json());
  if (!body.is_string() || body.get_ref<const std::string&>().empty() ||
      ms_code_points(body.get_ref<const std::string&>()) > 100000)
    throw mcp::ToolRefusal(MS_BODY);
  return ordered_json{{"message",
                       {{"subject", subject},
                        {"body", {{"contentType", "Text"}, {"content", body}}},
                        {"toRecipients", recipients}}},
                      {"saveToSentItems", true}};
}

namespace {

// The signed-in account's token with Mail.Send, refreshed silently under the
// sign-in's lock beside the configuration at config_path.
Calls calls_for(const std::optional<std::string>& config_path) {
  Calls c;
  // Captures the path by value, since the callback outlives this call.
  c.token = [config_path](const ordered_json& cfg, const std::string&) -> std::string {
    try {
      return accounts::microsoft_auth::access_token(cfg, config_path, {"Mail.Send"});
    } catch (const accounts::microsoft_auth::MicrosoftAuthError& e) {
      // Turned into a refusal here to keep the sign-in's own text; main's general catch would
      // replace it with MS_ACCOUNT.
      throw mcp::ToolRefusal(e.what());
    }
  };
  c.http = [](const net::HttpRequest& r) { return net::http_request(r); };
  return c;
}

}  // namespace

Calls default_calls() { return calls_for(std::nullopt); }

ordered_json send_email(const std::string& config_path, const std::string& account, const ordered_json& arguments,
                        const Calls& calls) {
  const ordered_json request = _message(arguments);
  const ordered_json cfg = config::load_config(config_path);
  const std::string wanted = ms_fold(account);
  // The account must match both the signed-in one and the one that consented to actions, ignoring
  // case. An empty name is refused first, because it would equal two settings that are absent or
  // empty.
  if (wanted.empty() || wanted != ms_fold(util::text_at(cfg, {"microsoft", "account"})) ||
      wanted != ms_fold(util::text_at(cfg, {"microsoft", "actions_account"})))
    throw mcp::ToolRefusal(MS_ACCOUNT);
  const std::string token = calls.token(cfg, account);
  // Trailing slashes and spaces are cut so that the joined URL has no double slash; a setting with
  // nothing else in it falls back to the default host.
  std::string base = util::trim_end(util::text_at(cfg, {"microsoft", "graph_url"}), "/ ");
  if (base.empty()) base = MS_DEFAULT_GRAPH;
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1.0/me/sendMail";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // dump throws on text that is not valid UTF-8, and it stands outside the try block because
  // nothing has been sent at this point.
  req.body = request.dump();
  req.timeout_seconds = 30;
  // Following a redirect could carry the mail, and the token with it, to another host.
  req.follow_redirects = false;
  req.max_body_bytes = 65536;
  req.ca_file = util::text_at(cfg, {"microsoft", "ca_file"});
  net::HttpResponse res;
  try {
    res = calls.http(req);
  } catch (const std::exception&) {
    // The connection may have failed after Microsoft received the request, so the mail may have
    // gone out; the text tells the caller to look before trying again.
    throw mcp::ToolRefusal(MS_UNCERTAIN);
  }
  // Even another success status, such as 200, counts as unconfirmed.
  if (res.status != 202) throw mcp::ToolRefusal(MS_UNCONFIRMED);
  // delivered is null, neither true nor false, because a 202 says only that the request was taken.
  return ordered_json{{"accepted", true}, {"delivered", nullptr}, {"save_to_sent_items_requested", true}};
}

ordered_json tool_definition() {
  mcp::ServerTool t;
  t.name = TOOL;
  t.title = "Send Microsoft email";
  t.description =
      "Sends one plain-text email at once from the connected Microsoft account to the listed recipients and saves "
      "a copy to Sent. An accepted answer means Microsoft took the request, not that the mail arrived. Never retry "
      "an uncertain outcome: check Sent first.";
  t.input_schema = {{"type", "object"},
                    {"properties",
                     {{"to", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                      {"subject", {{"type", "string"}}},
                      {"body", {{"type", "string"}}}}},
                    {"required", {"to", "subject", "body"}}};
  t.annotations = {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false},
                   {"openWorldHint", true}};
  return mcp::tool_definition(t);
}

// Returns 2 on a usage error, otherwise what mcp::serve returns.
int main(const std::vector<std::string>& arguments) {
  std::string config_path, account;
  bool config_given = false, account_given = false;
  std::size_t i = 0;
  if (!arguments.empty() && arguments[0] == "mcp-microsoft-action-serve") i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // A flag in last place has no value and falls through to the usage text. If a flag is
    // repeated, the last value wins.
    if ((a == "--config" || a == "--account") && i + 1 < arguments.size()) {
      (a == "--config" ? config_path : account) = arguments[++i];
      (a == "--config" ? config_given : account_given) = true;
    } else {
      std::cerr << "usage: mcp-microsoft-action-serve --config <path> --account <address>\n";
      return 2;
    }
  }
  if (!config_given || !account_given) {
    std::cerr << "usage: mcp-microsoft-action-serve --config <path> --account <address>\n";
    return 2;
  }
  // The served tool is filled from the same definition that tool_definition returns, so the two
  // cannot drift apart.
  const ordered_json def = tool_definition();
  mcp::ServerTool tool;
  tool.name = TOOL;
  tool.title = def["title"].get<std::string>();
  tool.description = def["description"].get<std::string>();
  tool.input_schema = def["inputSchema"];
  tool.annotations = def["annotations"];
  tool.call = [config_path, account](const ordered_json& args) {
    try {
      return send_email(config_path, account, args, calls_for(config_path));
    } catch (const mcp::ToolRefusal&) {
      // Refusals keep their own text; the handler below replaces the text of what it catches.
      throw;
    } catch (const std::exception&) {
      // An unreadable configuration stops the send like a withdrawn consent.
      throw mcp::ToolRefusal(MS_ACCOUNT);
    }
  };
  mcp::ServerSpec spec{"kavio_microsoft_actions", "1", {std::move(tool)}, 0};
  return mcp::serve(spec);
}

}  // namespace kavio::actions::microsoft_mcp_server
