// The stdio MCP server loop shared by the core's own servers: initialise
// first (nothing else runs before), ignore notifications, list tools page by page, call a tool. Standard output
// carries protocol lines only; the loop ends with 0 at the end of input.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::mcp {

using Json = nlohmann::ordered_json;

// Thrown by a tool for a refusal the caller may see: a tool error whose text
// is the fixed message.
class ToolRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerTool {
  std::string name;
  std::string title;
  std::optional<std::string> description;
  Json input_schema = Json{{"type", "object"}};
  Json annotations;  // null for none
  // Takes the arguments object; returns the structured content.
  std::function<Json(const Json&)> call;
};

struct ServerSpec {
  std::string name;
  std::string version;
  std::vector<ServerTool> tools;
  std::size_t page_size = 0;  // tools per tools/list page; 0 lists all at once
};

// The annotations every read-only tool of the core carries.
Json read_only_annotations();

// The tool definition as listed on the wire.
Json tool_definition(const ServerTool& tool);

// What one connection has said so far: until `initialize` is answered,
// every request but `initialize` and `ping` is refused with
// SERVER_NOT_INITIALIZED and reaches no tool.
struct ServerSession {
  bool initialized = false;
};
inline constexpr int SERVER_NOT_INITIALIZED = -32002;

// The reply to one input line, or none when it needs none.
std::optional<std::string> handle_line(const ServerSpec& spec, std::string_view line, ServerSession& session);

// Serves until the end of input; returns the process exit code.
int serve(const ServerSpec& spec, int in_fd = 0, int out_fd = 1);

}  // namespace kavio::mcp
