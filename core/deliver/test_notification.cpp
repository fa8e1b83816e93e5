/*
 * Sends one fixed test notice through the configured channel and answers with a status and either
 * a reply or an error text. A missing token is refused first, then a body that is not an empty
 * JSON object. The companion path queues the notice and the ntfy path hands it to the push
 * function; an exception from either becomes a 502.
 */
#include "deliver/test_notification.hpp"

#include "deliver/channels.hpp"

namespace kavio::deliver {

using nlohmann::ordered_json;

RouteAnswer test_notification(const ordered_json& cfg, bool has_token, std::string_view raw_body, const Push& push,
                              const CompanionTest& companion) {
  if (!has_token) return {403, nullptr, "Open Notifications & voice in the Kavio app"};
  // With exceptions off, malformed text parses to a discarded value, so "" and "{" answer 400 just
  // as [] and {"a":1} do.
  const ordered_json body = ordered_json::parse(raw_body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.empty()) return {400, nullptr, "Expected an empty test request"};
  const std::string channel = read_delivery_settings(cfg).channel;
  if (channel == "companion") {
    // Both functions are tested for emptiness, because calling an empty std::function throws.
    if (!companion.ready || !companion.ready() || !companion.enqueue)
      return {409, nullptr, "Pair a phone and check its connection before testing"};
    try {
      companion.enqueue();
    } catch (...) {
      return {502, nullptr, "The test could not be sent. Check the delivery connection."};
    }
    ordered_json reply = ordered_json::object();
    reply["ok"] = true;
    reply["channel"] = channel;
    reply["state"] = "queued";
    return {200, reply, ""};
  }
  if (channel != "ntfy") return {409, nullptr, "There is no supported test route configured"};
  try {
    PushNotice notice;
    notice.title = TEST_TITLE;
    notice.body = TEST_BODY;
    push(cfg, notice);
  } catch (...) {
    return {502, nullptr, "The test could not be sent. Check the delivery connection."};
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["channel"] = channel;
  reply["state"] = "submitted";
  return {200, reply, ""};
}

}  // namespace kavio::deliver
