// The tool list of the native sources server: names, titles, descriptions,
// argument schemas and the read-only annotations, in listing order.
#pragma once

#include <vector>

#include "mcp/server.hpp"

namespace kavio::mcp::native_server {

inline constexpr const char* SERVER_NAME = "kavio_native_sources";

// Tools whose reader is not in this build answer this tool error.
inline constexpr const char* NOT_BUILT = "Source not available in this build";

// Every tool with the NOT_BUILT handler; the server replaces the ones it builds.
std::vector<ServerTool> tool_list();

}  // namespace kavio::mcp::native_server
