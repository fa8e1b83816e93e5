// The core's own MCP servers over standard input and output.
#pragma once

namespace kavio::mcp::native_server {

// Native sources server; returns when the peer closes.
int main();
// Corpus (nugget) reader server.
int nugget_main();

}  // namespace kavio::mcp::native_server
