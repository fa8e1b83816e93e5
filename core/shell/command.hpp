// The `shell` command: resolves the port and runs the presence shell from
// its window module beside the executable. kavio-core itself never links the
// graphical toolkit; only this command loads it.
#pragma once

#include <optional>
#include <string>

namespace kavio::shell {

inline constexpr const char* MODULE_FILE = "kavio-core-shell.so";
inline constexpr const char* MODULE_ENTRY = "kavio_presence_shell_main";

// <folder of the running executable>/MODULE_FILE.
std::string module_path();
// Exit status: the module's, or 1 with the loader's error.
int cmd_shell(std::optional<int> port, bool show, const std::optional<std::string>& module = std::nullopt);

}  // namespace kavio::shell
