#include "mcp/native_server.hpp"

#include "mcp/native/registry.hpp"
#include "mcp/native_tools.hpp"
#include "mcp/nugget_server.hpp"
#include "mcp/server.hpp"

namespace kavio::mcp::native_server {

int main() {
  ServerSpec spec{SERVER_NAME, "1", served_tools(), 0};
  return serve(spec);
}

int nugget_main() { return nugget_server::main(); }

}  // namespace kavio::mcp::native_server
