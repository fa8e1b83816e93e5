/*
 * Locates a command-line tool and asks it whether its user is signed in. signed_in takes the path
 * from claude_path, starts the tool with just the variables tool_environment copies, and judges
 * the JSON it prints; a failure on the way ends as false. Nothing is cached, so each call looks at
 * PATH and the disk again.
 */
#include "llm/cli_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/environment.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace kavio::llm::cli_runtime {

namespace {

bool executable_file(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a program passes. S_ISREG is needed because a folder
  // with its search bit set also satisfies X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> claude_path() {
  const auto path = util::env_get("PATH");
  if (path && !path->empty()) {
    if (auto found = util::which("claude", *path)) return found;
  }
  for (const std::string& p : {util::expand_user("~/.local/bin/claude"), std::string("/opt/homebrew/bin/claude"),
                               std::string("/usr/local/bin/claude")}) {
    if (executable_file(p)) return p;
  }
  return std::nullopt;
}

std::map<std::string, std::string> tool_environment() {
  static const char* const KEEP[] = {"HOME",   "LANG",   "PATH",    "USER",      "SHELL",
                                     "LC_ALL", "TMPDIR", "LOGNAME", "XPC_FLAGS", "XPC_SERVICE_NAME"};
  std::map<std::string, std::string> env;
  for (const char* k : KEEP)
    if (auto v = util::env_get(k)) env[k] = *v;
  return env;
}

bool signed_in(std::chrono::milliseconds timeout) {
  try {
    const auto tool = claude_path();
    if (!tool) return false;
    util::ProcessOptions opts;
    opts.env = tool_environment();
    opts.cwd = util::home_dir();
    opts.timeout = timeout;
    opts.kill_grace = std::chrono::milliseconds(500);
    const auto result = util::run_process({*tool, "auth", "status"}, opts);
    if (result.timed_out || result.exit_code != 0) return false;
    // With exceptions off, text that is not JSON comes back as a discarded value, which the
    // is_object test turns down together with lists and scalars.
    const auto out = nlohmann::ordered_json::parse(result.output, nullptr, false);
    if (!out.is_object()) return false;
    const auto logged = out.find("loggedIn");
    const auto method = out.find("authMethod");
    // The type tests stand before each get, which throws on a wrong type; a loggedIn of "true" as
    // text therefore gives false here.
    return logged != out.end() && logged->is_boolean() && logged->get<bool>() && method != out.end() &&
           method->is_string() && method->get<std::string>() == SUBSCRIPTION_AUTH_METHOD;
  } catch (const std::exception&) {
    return false;   // a home folder that cannot be found, say
  }
}

}  // namespace kavio::llm::cli_runtime
