#include "mcp/native_server.hpp"

#include "util/unavailable.hpp"

namespace kavio::mcp::native_server {

int main() { return util::not_available("mcp-serve"); }
int nugget_main() { return util::not_available("mcp-nugget-serve"); }

}  // namespace kavio::mcp::native_server
