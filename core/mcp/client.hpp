// The client side of one bounded MCP session over a pair of descriptors.
// Every wait is bounded by the session's deadline; every failure is a reason
// code, never the server's text; requests from the server are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "connectors/messages/native_call.hpp"
#include "mcp/framing.hpp"

namespace kavio::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_RESULT_BYTES = 8'388'608;
inline constexpr int MAX_LIST_PAGES = 32;
// Items of all the listings of one session together (tools, resources,
// templates, prompts). With MAX_RESULT_BYTES it bounds discovery while the
// pages arrive: no page is kept once the whole would be over either.
inline constexpr std::size_t MAX_LIST_ITEMS = 10'000;
// A listing page longer than this is measured before it is parsed: a page
// whose items would pass either bound is refused without being built.
inline constexpr std::size_t LISTING_MEASURE_BYTES = 1'048'576;

// A failure whose message is one reason code.
class ConnectionFailure : public std::runtime_error {
 public:
  explicit ConnectionFailure(const std::string& code) : std::runtime_error(code) {}
  const char* code() const noexcept { return what(); }
};

// A failure meaning "not permitted" rather than "not reachable".
class AuthorityError : public ConnectionFailure {
 public:
  using ConnectionFailure::ConnectionFailure;
};

// The native server's refusal of one call. Our own server answers only fixed
// texts, so that text is kept for the caller; to the connection's health it
// is a plain connection_failed. Outside servers' error texts are never kept.
class NativeRefusal : public ConnectionFailure, public connectors::messages::CallRefusal {
 public:
  explicit NativeRefusal(std::string text) : ConnectionFailure("connection_failed"), text_(std::move(text)) {}
  const std::string& text() const noexcept override { return text_; }

 private:
  std::string text_;
};

struct ToolCallResult {
  Json content = Json::array();
  Json structured;  // null when absent
  bool is_error = false;
};

// How messages reach a server and come back: one JSON-RPC message per send,
// one per next.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Transport() = default;
  // False when the peer is gone; may throw a ConnectionFailure of its own.
  virtual bool send(const std::string& message) = 0;
  virtual LineReader::Status next(std::string& message, Clock::time_point deadline) = 0;
  // Ends the conversation once the session is done; never throws.
  virtual void close() noexcept {}
};

// Newline-delimited messages over a pair of descriptors (a stdio child).
class FdTransport : public Transport {
 public:
  // Reads from in_fd, writes to out_fd; neither is closed here.
  FdTransport(int in_fd, int out_fd) : out_(out_fd), reader_(in_fd) {}
  bool send(const std::string& message) override { return write_line(out_, message); }
  LineReader::Status next(std::string& message, Clock::time_point deadline) override {
    return reader_.next(message, deadline);
  }

 private:
  int out_;
  LineReader reader_;
};

class ClientSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads from in_fd, writes to out_fd; neither is closed here.
  ClientSession(int in_fd, int out_fd, Clock::time_point deadline);
  ClientSession(std::unique_ptr<Transport> transport, Clock::time_point deadline);

  // Sends initialize and the initialized notification; keeps the server's capabilities.
  void initialize();
  const Json& capabilities() const { return capabilities_; }

  // One request; the result object. A JSON-RPC error fails connection_failed.
  Json request(const std::string& method, const Json& params);

  // Every page of a listing (tools/list, resources/list, ...) joined; the items
  // under key. More than 32 pages fail discovery_limit, and so do listings of
  // this session that together pass MAX_RESULT_BYTES or MAX_LIST_ITEMS.
  Json list_all(const std::string& method, const std::string& key);

  ToolCallResult call_tool(const std::string& name, const Json& arguments);

 private:
  // The result for id. With listing_key, a long line whose result.<key>
  // would pass the session's listing bounds fails discovery_limit unparsed.
  Json await(const Json& id, const std::string* listing_key = nullptr);
  Json request(const std::string& method, const Json& params, const std::string* listing_key);

  std::unique_ptr<Transport> transport_;
  Clock::time_point deadline_;
  long long next_id_ = 1;
  Json capabilities_ = Json::object();
  std::size_t listed_bytes_ = 0;
  std::size_t listed_items_ = 0;
};

// The inventory mapping: tools by name, resources, capabilities and, when
// declared, resource_templates and prompts. Over 8 MiB of JSON fails
// discovery_limit.
Json inventory(ClientSession& session);

// The value of a tool result: the structured content, else the text items
// joined by line feeds read as JSON, else {text}. Tool errors fail
// tool_failed; values over 8 MiB fail result_limit.
Json result_value(ToolCallResult result);

// Seconds a connection waits after its n-th failure in a row (n >= 1):
// min(900, 15 * 2^min(n, 6)).
int retry_delay_seconds(int failures);

}  // namespace kavio::mcp
