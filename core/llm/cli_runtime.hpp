// The owner's Claude command-line tool as the core finds it: its location and
// the minimal environment it is started with. It is never installed, signed
// in or asked for its credentials here.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kavio::llm::cli_runtime {

// The first `claude` on PATH, else the first executable regular file among
// ~/.local/bin/claude, /opt/homebrew/bin/claude, /usr/local/bin/claude.
std::optional<std::string> claude_path();

// The allow-listed variables of this process's environment that are set.
std::map<std::string, std::string> tool_environment();

}  // namespace kavio::llm::cli_runtime
