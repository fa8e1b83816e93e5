// The owner's test notice from Settings (`POST /api/settings/test-notification`):
// the fixed notice through the configured channel, answered without a
// recommendation row (it answers the owner's own act).
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"

namespace kavio::deliver {

inline constexpr const char* TEST_TITLE = "Kavio test notification";
inline constexpr const char* TEST_BODY = "This is the notification test you started in Settings.";

struct RouteAnswer {
  int status = 200;
  nlohmann::ordered_json body;   // the reply on success
  std::string error;             // the refusal's text otherwise
};

// The companion side of the test: whether a phone is paired and the signed
// helper is in place, and the queue write (one immediate transaction).
struct CompanionTest {
  std::function<bool()> ready;        // empty: not ready
  std::function<void()> enqueue;
};

// has_token: the server holds a launch token (started by the desktop app).
// `push` is the channel router in production.
RouteAnswer test_notification(const nlohmann::ordered_json& cfg, bool has_token, std::string_view raw_body,
                              const Push& push, const CompanionTest& companion = {});

}  // namespace kavio::deliver
