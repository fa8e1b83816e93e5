#include "actions/native_mcp_server.hpp"

#include "util/unavailable.hpp"

namespace kavio::actions::native_mcp_server {

int main() { return util::not_available("mcp-action-serve"); }
int microsoft_main(const std::vector<std::string>& arguments) {
  return util::not_available("mcp-microsoft-action-serve");
}

}  // namespace kavio::actions::native_mcp_server
