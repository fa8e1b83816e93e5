/*
 * Loads the window module at run time and hands its C entry the resolved port and the show flag;
 * the entry's result becomes the exit status.
 */
#include "shell/command.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "shell/config.hpp"

namespace kavio::shell {

std::string module_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the module is looked for in the current folder.
  return (ec ? std::filesystem::path(".") : exe.parent_path()).string() + "/" + MODULE_FILE;
}

int cmd_shell(std::optional<int> port, bool show, const std::optional<std::string>& module) {
  const int resolved = resolve_port(port);
  const std::string path = module.value_or(module_path());
  // RTLD_NOW binds the functions at load time, so an unresolved one fails here with the loader's
  // message and not in mid-run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "quendo: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, int);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, MODULE_ENTRY));
  if (!entry) {
    std::fprintf(stderr, "quendo: %s\n", ::dlerror());
    return 1;
  }
  return entry(resolved, show ? 1 : 0);
}

}  // namespace kavio::shell
