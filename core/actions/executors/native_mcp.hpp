// The native action client: the one way an external action's effect leaves
// the core, through the private action server started per call. Its record
// of the last call is kept per thread, so concurrent executions in one
// process never see each other's receipts.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kavio::actions::executors::native_mcp {

struct LastCall {
  std::optional<nlohmann::ordered_json> inventory;   // the server's tools, when a call reached it
  std::optional<nlohmann::ordered_json> result;      // the last result mapping
};

void clear_last_call();
const LastCall& last_call();

// Calls one tool of the native action server and returns its receipt
// mapping. Raises with the client's reason code as the text; a tool the
// server does not list is "action_tool_unavailable".
nlohmann::ordered_json call_tool(const nlohmann::ordered_json& cfg, const std::string& tool,
                                 const nlohmann::ordered_json& arguments);

}  // namespace kavio::actions::executors::native_mcp
