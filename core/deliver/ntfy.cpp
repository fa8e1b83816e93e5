/*
 * Turns a notice into one JSON POST to the configured ntfy server. push reads the settings, has
 * publish_body build the payload, adds a bearer header if access_token finds a token, and raises
 * unless the answer is a success. Problems reading the token count as having none, whereas
 * problems with the address or the publish reach the caller as exceptions.
 */
#include "deliver/ntfy.hpp"

#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "keychain/keychain.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "net/reply_caps.hpp"
#include "privacy/text.hpp"
#include "store/deferred_sync.hpp"
#include "util/json_text.hpp"

namespace kavio::deliver::ntfy {

using nlohmann::ordered_json;


// Looks only at the text after the final newline: "- one\n(#4)" gives "(#4)", while a body ending
// in a newline gives "".
std::string marker_line(const std::string& body) {
  const auto nl = body.rfind('\n');
  const std::string last = nl == std::string::npos ? body : body.substr(nl + 1);
  // The minimum of four characters rules out "(#)", which the digit loop would accept because it
  // has nothing to check.
  if (last.size() < 4 || last.rfind("(#", 0) != 0 || last.back() != ')') return "";
  for (std::size_t i = 2; i + 1 < last.size(); ++i)
    if (last[i] < '0' || last[i] > '9') return "";
  return last;
}

ordered_json publish_body(const NtfySettings& server, const PushNotice& notice) {
  ordered_json body = ordered_json::object();
  body["topic"] = server.topic;
  if (server.full_text) {
    body["message"] = notice.body;
    body["title"] = notice.title;
  } else {
    // The server is somebody else's machine: it learns that there is a
    // notice and which one, never what it says.
    const std::string marker = marker_line(notice.body);
    body["message"] = std::string(CONTENT_FREE_BODY) + (marker.empty() ? "" : "\n" + marker);
    body["title"] = CONTENT_FREE_TITLE;
  }
  body["priority"] = notice.priority;
  // An empty delay is treated like a missing one, so the key is left out.
  if (notice.delay && !notice.delay->empty()) body["delay"] = *notice.delay;
  if (notice.actions.is_array() && !notice.actions.empty()) {
    // Works on a copy, since the notice is const and the list may be cut.
    ordered_json actions = notice.actions;
    if (actions.size() > static_cast<std::size_t>(MAX_BUTTONS)) {
      std::cerr << "quendo: push '" << notice.title << "' offered " << actions.size()
                << " buttons; ntfy allows 3 — dropping the extras" << std::endl;
      // With five buttons this erases indexes 3 and 4 and keeps the first three.
      actions.erase(actions.begin() + MAX_BUTTONS, actions.end());
    }
    body["actions"] = std::move(actions);
  }
  return body;
}

std::optional<std::string> access_token() {
  namespace kc = platform::keychain;
  try {
    // Bounds how long a push can wait on the secret store.
    const kc::KeychainRunner runner = kc::with_timeout(kc::default_keychain_runner(), std::chrono::seconds(5));
    const kc::KeychainResult r = runner({{"security", "find-generic-password", "-s", NTFY_TOKEN_SERVICE, "-w"}, std::nullopt});
    if (r.exit_code != 0) return std::nullopt;
    // The command's output ends in a newline, which must not end up in the header.
    std::string token = privacy::strip(r.output);
    if (token.empty()) return std::nullopt;
    return token;
  } catch (...) {
    return std::nullopt;
  }
}

void push(const ordered_json& cfg, const PushNotice& notice) {
  store::sync_deferred_commits();   // what the notice tells of is on disk before it leaves
  const NtfySettings server = read_delivery_settings(cfg).ntfy;
  const std::string& url = server.url;
  if (url.empty()) throw DeliveryError("ntfy has no server configured");
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout_seconds = TIMEOUT_SECONDS;
  req.max_body_bytes = net::NTFY_PUBLISH_REPLY_MAX_BYTES;
  // The topic travels inside the JSON, so the request goes to the server's base URL.
  req.body = util::compact_json(publish_body(server, notice));
  req.headers.emplace_back("Content-Type", "application/json");
  // Without a token the scheme is not checked here. With one, https passes for any host and http
  // only for loopback, and a refusal is raised before anything is sent.
  if (auto token = access_token()) {
    // The client refuses a credential over plain http too; this names why.
    if (net::loopback::parse(url).scheme != "https" && !net::loopback::is_loopback_url(url))
      throw DeliveryError("ntfy access token is sent only over https (http only to a loopback host)");
    req.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  // Connection failures, time-outs and oversized replies raise from this call; the next line
  // handles answers with a failing status.
  const net::HttpResponse reply = net::http_request(req);
  if (!reply.ok()) throw DeliveryError("ntfy answered HTTP " + std::to_string(reply.status));
}

}  // namespace kavio::deliver::ntfy
