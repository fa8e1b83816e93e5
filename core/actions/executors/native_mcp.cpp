#include "actions/executors/native_mcp.hpp"

#include <stdexcept>

namespace kavio::actions::executors::native_mcp {

namespace {
thread_local LastCall record;
}

void clear_last_call() { record = LastCall{}; }
const LastCall& last_call() { return record; }

nlohmann::ordered_json call_tool(const nlohmann::ordered_json&, const std::string&, const nlohmann::ordered_json&) {
  // The server in this build lists no action tools, so every tool is unlisted:
  // nothing was attempted and the row stays approvable.
  throw std::runtime_error("action_tool_unavailable");
}

}  // namespace kavio::actions::executors::native_mcp
