// The owner's MCP connections tool.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::commands {

// `propose <params file> --reason <reason>`: the owner's mcp.call proposal
// on con, with its outcome printed to out; the exit status. The actions room
// supplies it (actions::commands::propose_mcp_call).
using ProposeCall = std::function<int(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& params,
                                      const std::string& reason, std::ostream& out)>;

int main(const std::vector<std::string>& arguments, const ProposeCall& propose);

}  // namespace kavio::mcp::commands
