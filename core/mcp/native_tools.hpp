// The tool list of the native sources server: names, titles, descriptions,
// argument schemas and the read-only annotations, in listing order.
#pragma once

#include <vector>

#include "mcp/server.hpp"

namespace kavio::mcp::native_server {

inline constexpr const char* SERVER_NAME = "kavio_native_sources";

// The tool error of a listed tool that has no reader.
inline constexpr const char* NOT_BUILT = "Source not available: this tool has no reader";

// Every tool with the NOT_BUILT handler; the served list gives each its reader.
std::vector<ServerTool> tool_list();

}  // namespace kavio::mcp::native_server
