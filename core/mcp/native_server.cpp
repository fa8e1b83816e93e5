#include "mcp/native_server.hpp"

#include "mcp/native/registry.hpp"
#include "mcp/native_tools.hpp"
#include "mcp/server.hpp"
#include "util/unavailable.hpp"

namespace kavio::mcp::native_server {

int main() {
  ServerSpec spec{SERVER_NAME, "1", served_tools(), 0};
  return serve(spec);
}

int nugget_main() { return util::not_available("mcp-nugget-serve"); }

}  // namespace kavio::mcp::native_server
