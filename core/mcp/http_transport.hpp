// The streamable HTTP transport of a client session: every message is one
// POST to the server's URL, answered by one JSON message, an event stream of
// messages, or 202 for a notification. Each request is checked before it is
// sent: https only, and only to a host the owner reviewed.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client.hpp"

namespace kavio::mcp {

struct HttpTransportOptions {
  std::string url;
  std::vector<std::string> upstream_hosts;
  std::optional<std::string> bearer_token;
  double timeout_seconds = 30;
  // No request outlives the session's deadline.
  std::optional<Transport::Clock::time_point> deadline;
  // PEM trust anchors replacing the system's (loopback test servers); "" keeps the system's.
  std::string ca_file;
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(HttpTransportOptions options);
  bool send(const std::string& message) override;
  LineReader::Status next(std::string& message, Clock::time_point deadline) override;

 private:
  HttpTransportOptions options_;
  std::string session_id_;
  std::deque<std::string> inbox_;
};

// Throws AuthorityError unreviewed_destination unless url is https to one of hosts.
void check_destination(const std::string& url, const std::vector<std::string>& hosts);

// The data payloads of a text/event-stream body, one per event.
std::vector<std::string> event_stream_messages(const std::string& body);

}  // namespace kavio::mcp
