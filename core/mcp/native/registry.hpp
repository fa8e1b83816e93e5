// The native server's tool list with the built handlers bound in.
#pragma once

#include <vector>

#include "mcp/server.hpp"

namespace kavio::mcp::native_server {

std::vector<ServerTool> served_tools();

}  // namespace kavio::mcp::native_server
