// The core's action MCP servers over standard input and output.
#pragma once

#include <string>
#include <vector>

namespace kavio::mcp { struct ServerTool; }

namespace kavio::actions::native_mcp_server {

// The ten tools of `kavio_native_actions`, in the order they are listed.
std::vector<mcp::ServerTool> tools();

// Native action server; returns when the peer closes.
int main();
// Microsoft action server; reads --config and --account from its arguments.
int microsoft_main(const std::vector<std::string>& arguments);

}  // namespace kavio::actions::native_mcp_server
