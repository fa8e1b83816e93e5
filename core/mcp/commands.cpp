#include "mcp/commands.hpp"

#include "util/unavailable.hpp"

namespace kavio::mcp::commands {

int main(const std::vector<std::string>& arguments) { return util::not_available("connections"); }

}  // namespace kavio::mcp::commands
