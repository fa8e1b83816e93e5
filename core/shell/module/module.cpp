// The presence shell's window module: the only code of kavio-core that links
// the graphical toolkit, loaded by the `shell` command alone.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "shell/app.hpp"
#include "util/environment.hpp"
#include "window/window.hpp"

namespace kavio::shell {

int run_gtk(int port, bool show) {
  PresenceDeps deps;
  // Read once and dropped from the environment, so no child (the browser
  // that xdg-open starts) inherits it.
  if (auto token = util::env_get("KAVIO_CORE_TOKEN"); token && !token->empty()) deps.token = *token;
  ::unsetenv("KAVIO_CORE_TOKEN");
  std::string why;
  // Not single-instance: a second shell runs on its own (and finds the hot
  // key taken).
  auto app = window::make_gtk_app("app.kavio.presence", &why, false);
  if (!app) {
    std::fprintf(stderr, "shell: %s\n", why.c_str());
    return 1;
  }
  PresenceShell shell(*app, port, show, std::move(deps));
  return shell.run();
}

}  // namespace kavio::shell

extern "C" __attribute__((visibility("default"))) int kavio_presence_shell_main(int port, int show) {
  try {
    return kavio::shell::run_gtk(port, show != 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: %s\n", e.what());
    return 1;
  }
}
