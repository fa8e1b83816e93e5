/*
 * Prepares or carries out an unsubscribe from the `endpoint` in an action's parameters. A mailto:
 * endpoint is parsed into the recipient, subject and body of an email, and nothing is sent here. A
 * one-click endpoint is posted either by a transport the caller supplies or through the native
 * action server, and the receipt text is returned. Both paths throw on an endpoint they cannot
 * use.
 */
#include "actions/executors/unsubscribe.hpp"

#include <map>

#include "actions/executors/native_mcp.hpp"
#include "actions/native_transports.hpp"
#include "actions/registry.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::unsubscribe {

namespace {

int unsub_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape such as "%zz" is copied as it stands. Decoding is a single pass, so "%2540"
// becomes "%40" and not "@". plus_blank is set for the query only, so the plus in box+list@host
// survives in an address.
std::string unsub_percent_decode(const std::string& s, bool plus_blank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && unsub_hex(s[i + 1]) >= 0 && unsub_hex(s[i + 2]) >= 0) {
      out += static_cast<char>(unsub_hex(s[i + 1]) * 16 + unsub_hex(s[i + 2]));
      i += 2;
    } else if (plus_blank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

ordered_json mailto_send_params(const ordered_json& params) {
  const std::string endpoint =
      params.is_object() && params.contains("endpoint") ? util::trim(registry::as_text(params["endpoint"]), util::kLineBlanks) : "";
  std::string head = endpoint.substr(0, 7);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != "mailto:") throw util::ValueError("not a mailto: unsubscribe endpoint");
  const std::string rest = endpoint.substr(7);
  const auto q = rest.find('?');
  // Decoded before the checks below, so a comma written as %2C is still seen as a second
  // recipient.
  std::string address = util::trim(unsub_percent_decode(rest.substr(0, q), false), util::kLineBlanks);
  // "Name <box@host>" keeps the mailbox only.
  if (auto lt = address.rfind('<'); lt != std::string::npos) {
    // Without a closing bracket, everything after '<' is taken.
    auto gt = address.find('>', lt);
    address = util::trim(address.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1), util::kLineBlanks);
  }
  if (address.empty() || address.find('@') == std::string::npos)
    throw util::ValueError("mailto: unsubscribe has no usable address");
  if (address.find_first_of(",;") != std::string::npos)
    throw util::ValueError("mailto: unsubscribe names more than one recipient");
  std::map<std::string, std::string> fields;
  if (q != std::string::npos) {
    const std::string query = rest.substr(q + 1);
    std::size_t at = 0;
    // The last pair sets amp to the query's length, so at ends one past it and the loop stops:
    // "a=1&b=2" has length 7 and at goes 0, 4, 8.
    while (at <= query.size()) {
      auto amp = query.find('&', at);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(at, amp - at);
      const auto eq = pair.find('=');
      if (eq != std::string::npos) {
        std::string name = unsub_percent_decode(pair.substr(0, eq), true);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = unsub_percent_decode(pair.substr(eq + 1), true);
        // Empty values are ignored, so "subject=Stop&subject=" keeps "Stop"; of several non-empty
        // values the last one wins.
        if (!value.empty()) fields[name] = value;
      }
      at = amp + 1;
    }
  }
  std::string subject = fields.count("subject") ? util::collapse(fields["subject"]) : "unsubscribe";
  // A subject made only of blanks can be empty after collapsing, so the default is applied again.
  if (subject.empty()) subject = "unsubscribe";
  std::string body = fields.count("body") ? fields["body"] : "unsubscribe";
  if (body.empty()) body = "unsubscribe";
  return ordered_json{{"to", address}, {"subject", subject}, {"body", body}};
}

std::string post_one_click(const ordered_json& cfg, const ordered_json& params, const OneClickPost& transport,
                           std::optional<std::int64_t> action_id) {
  const std::string endpoint = params.contains("endpoint") ? registry::as_text(params["endpoint"]) : "";
  if (transport) {
    try {
      return transport(endpoint);
    } catch (const std::exception& e) {
      throw UnsubscribeError(e.what());
    }
  }
  // The server's receipt is matched against this id, so a call without one could not be confirmed.
  if (!action_id) throw UnsubscribeError("persisted unsubscribe action id is required");
  // The endpoint comes from a mail header: one that is not a public https
  // address fails here, before the server starts, so the row stays approvable.
  try {
    native_transports::check_one_click_endpoint(endpoint);
  } catch (const native_transports::TransportError& e) {
    throw UnsubscribeError(e.what());
  }
  // Exceptions from the call are not turned into UnsubscribeError, so the caller can still tell an
  // uncertain outcome from a refusal made before the server started.
  auto answer = native_mcp::call(cfg, "unsubscribe_one_click", ordered_json{{"endpoint", endpoint}, {"action_id", *action_id}});
  if (!answer.is_object() || !answer.contains("result") || registry::as_text(answer["result"]).empty())
    throw UnsubscribeError("MCP action returned no unsubscribe receipt");
  return registry::as_text(answer["result"]);
}

}  // namespace kavio::actions::executors::unsubscribe
