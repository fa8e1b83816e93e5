// The streamed chat reply: newline-delimited JSON over the request's own
// connection, used only when the client's Accept header has an item that is
// exactly application/x-ndjson. Before the first words every answer is an
// ordinary JSON reply; after them the status is 200 and the outcome is told
// by one closing `final` or `error` line. One stream belongs to one request
// on one thread.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::http {
class Exchange;
}

namespace kavio::routes::chat_routes {

using http::Exchange;

inline constexpr const char* NDJSON_TYPE = "application/x-ndjson";

class ChatReplyStream {
 public:
  ChatReplyStream(Exchange& ex, std::chrono::steady_clock::time_point started);

  void words(std::string_view text);
  void reply(nlohmann::ordered_json value, int code = 200);

  bool enabled() const { return enabled_; }
  // Words went out: the status is 200 and only a closing line can follow.
  bool began() const { return began_; }
  bool disconnected() const { return disconnected_; }
  std::optional<long long> first_words_ms() const { return first_words_ms_; }

 private:
  bool write_line(const nlohmann::ordered_json& line);

  Exchange& ex_;
  std::chrono::steady_clock::time_point started_;
  bool enabled_ = false;
  bool began_ = false;
  bool disconnected_ = false;
  std::optional<long long> first_words_ms_;
};

}  // namespace kavio::routes::chat_routes
