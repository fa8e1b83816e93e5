// The owner's MCP connections tool.
#pragma once

#include <string>
#include <vector>

namespace kavio::mcp::commands {

int main(const std::vector<std::string>& arguments);

}  // namespace kavio::mcp::commands
