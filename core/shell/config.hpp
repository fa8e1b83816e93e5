// The presence shell's constants and its port. No graphical library: this
// loads and runs on any machine.
#pragma once

#include <optional>

namespace kavio::shell {

inline constexpr int WINDOW_WIDTH = 420;
inline constexpr int WINDOW_HEIGHT = 680;
inline constexpr int WINDOW_MARGIN = 12;
inline constexpr int MENUBAR_HEIGHT = 24;
inline constexpr const char* HOTKEY = "Alt+Space";
inline constexpr int DEFAULT_PORT = 63372;
// What starts the core on this machine (there is no launch agent to kick).
inline constexpr const char* KICKSTART_CMD = "kavio-core serve --with-jobs";
inline constexpr const char* PORT_ENV = "QUENDO_SHELL_PORT";

// The flag, else QUENDO_SHELL_PORT when a whole number, else serve.port of the
// configuration; DEFAULT_PORT when the configuration cannot be loaded in any
// way. Never throws.
int resolve_port(std::optional<int> cli_port);

}  // namespace kavio::shell
