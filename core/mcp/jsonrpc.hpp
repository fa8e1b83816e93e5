// JSON-RPC 2.0 framing for MCP over a byte stream: one UTF-8 message per line.
// Lines are read strictly (repeated keys, bad UTF-8, trailing text refused) and
// classified; a reader never sees the raw text of a refused line again.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::mcp::jsonrpc {

using Json = nlohmann::ordered_json;

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

enum class Kind {
  Request,       // method and id
  Notification,  // method, no id
  Result,        // id and result
  Error,         // id and error
  Invalid,       // JSON but not a JSON-RPC 2.0 message
  Unparsable,    // not JSON at all
};

struct Message {
  Kind kind = Kind::Unparsable;
  Json id;  // null when absent or unknown
  std::string method;
  Json params;  // object or array; null when absent
  Json result;
  int error_code = 0;
};

// Classifies one line (without its line feed; a trailing carriage return is
// dropped). Never throws.
Message parse_line(std::string_view line);

// Wire forms, compact and without a line feed.
std::string request(const Json& id, std::string_view method, const Json& params);
std::string notification(std::string_view method, const Json& params);
std::string result(const Json& id, Json value);
std::string error(const Json& id, int code, std::string_view message);

// The reply a server gives a line it could not take as a request, or none when
// the line needs no reply (answers and notifications).
std::optional<std::string> refusal_for(const Message& m);

}  // namespace kavio::mcp::jsonrpc
