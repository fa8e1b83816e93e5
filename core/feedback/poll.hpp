// The ntfy control topic drained into signals. Only bodies signed with the
// install's button key are applied: the topic name alone must not let anyone
// approve an action. Each applied event commits together with the cursor
// that passes it and keeps its event id on its feedback row, so neither a
// failure later in the pass nor a server that replays old events applies it
// twice, and the cursor never moves back to an older event.
// The control topic, its URL and the key are credentials: no line and no
// error here carries them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::feedback {

inline constexpr const char* CURSOR_KEY = "feedback_cursor";
// The server's time of the cursor event (unix seconds), beside its id.
inline constexpr const char* CURSOR_TIME_KEY = "feedback_cursor_time";
inline constexpr const char* HEARTBEAT = "feedback";
inline constexpr const char* POLL_FAILED = "feedback_poll_failed";
inline constexpr double POLL_TIMEOUT_SECONDS = 30.0;

// Seams for tests; production runs with the defaults.
struct PollOptions {
  std::optional<deliver::Push> push;                          // receipts; none: the channel router
  std::function<std::optional<std::string>()> key;             // none: the secret store's button key
};

// The number of signals applied; 0 without a request when the channel is not
// ntfy or no control topic is set. On failure the heartbeat `feedback` gets
// `last_error` "feedback_poll_failed" (its `last_ok` kept) and the error is
// raised again.
int poll_feedback(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                  const PollOptions& options = {});

}  // namespace kavio::feedback
