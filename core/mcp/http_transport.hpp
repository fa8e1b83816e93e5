// The streamable HTTP transport of a client session: every message is one
// POST to the server's URL, answered by one JSON message, an event stream of
// messages, or 202 for a notification. Each request is checked before it is
// sent: https only, and only to a host the owner reviewed. A session the
// server named is ended by one DELETE when the transport closes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client.hpp"

namespace kavio::mcp {

// Where a session's bearer token comes from when the server wants a sign-in.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The access token to send now; none sends the request without one.
  virtual std::optional<std::string> bearer() = 0;
  // The server answered 401 with this WWW-Authenticate value: obtain a new
  // token (refresh, or sign in when allowed) or throw. The request is then
  // sent once more.
  virtual void unauthorized(const std::string& challenge) = 0;
};

struct HttpTransportOptions {
  std::string url;
  std::vector<std::string> upstream_hosts;
  std::optional<std::string> bearer_token;
  // When set, its token wins over bearer_token and a 401 is answered through it.
  std::shared_ptr<Authorizer> authorizer;
  double timeout_seconds = 30;
  // No request outlives the session's deadline.
  std::optional<Transport::Clock::time_point> deadline;
  // PEM trust anchors replacing the system's (loopback test servers); "" keeps the system's.
  std::string ca_file;
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(HttpTransportOptions options);
  // A request's event stream is read only until the answer to it arrives:
  // a server may keep the stream open after that. Messages before the answer
  // are queued in order.
  bool send(const std::string& message) override;
  LineReader::Status next(std::string& message, Clock::time_point deadline) override;
  // Best effort and at most once: ends the server's session with a DELETE
  // within what is left of the deadline; its reply or failure is ignored.
  void close() noexcept override;

 private:
  // min(timeout_seconds, what is left of the deadline); none when nothing is left.
  std::optional<double> request_timeout() const;
  std::optional<std::string> token() const;

  HttpTransportOptions options_;
  std::string session_id_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

// Throws AuthorityError unreviewed_destination unless url is https to one of
// hosts on an admitted port: scheme, host and port are all compared. An entry
// "host:port" admits that port; a bare "host" admits 443 and, when it is the
// host of server_url (the reviewed server's own address), that URL's port.
void check_destination(const std::string& url, const std::vector<std::string>& hosts,
                       const std::string& server_url = "");

// Reads a text/event-stream as it arrives: lines may be split anywhere and
// end in LF, CR or CRLF; the data lines of an event are joined by LF;
// comments, other fields and events without data give nothing.
class EventStreamParser {
 public:
  // No line (beyond a data field's name) and no event's data may pass limit bytes.
  // Bounded, the parser's memory stays near what it holds: one line or one
  // event's data never has more than limit + FIELD_ROOM bytes of room.
  explicit EventStreamParser(std::size_t limit = std::string::npos) : limit_(limit) {}
  // False once the limit is passed; the parser then refuses everything after.
  bool feed(std::string_view chunk);
  // The end of the stream: a last line without its end and an event without
  // its blank line still count.
  bool finish();
  // The data of the next complete event, in arrival order.
  bool next(std::string& data);

 private:
  // "data: " may stand before a payload that is itself at the limit.
  static constexpr std::size_t FIELD_ROOM = 6;

  bool take_line();
  bool refuse();
  void make_room(std::string& buf, std::size_t needed) const;

  std::size_t limit_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;   // the last chunk ended in CR: a leading LF belongs to it
  bool refused_ = false;
  std::deque<std::string> ready_;
};

// The data payloads of a whole text/event-stream body, one per event.
std::vector<std::string> event_stream_messages(const std::string& body);

}  // namespace kavio::mcp
