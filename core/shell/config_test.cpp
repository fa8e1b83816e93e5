/*
 * Checks how the port is chosen and how the shell command reports a module it cannot load. Each
 * case works in a temporary home with its own variables and files, so the machine's real
 * configuration does not enter. The command is run only with modules that fail to load, so no
 * window is needed.
 */
#include "shell/config.hpp"
#include "shell/command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/testing.hpp"

namespace kavio::shell {
namespace {

TEST(ResolvePort, FlagOverVariableOverConfiguration) {
  struct Case {
    const char* name;
    std::optional<int> flag;
    std::optional<std::string> env;
    std::optional<std::string> config;  // file text; none: no file
    int want;
  } cases[] = {
      {"flag wins", 4100, "4200", "serve:\n  port: 4300\n", 4100},
      {"variable over configuration", std::nullopt, "4200", "serve:\n  port: 4300\n", 4200},
      {"word in the variable ignored", std::nullopt, "abc", "serve:\n  port: 4300\n", 4300},
      {"signed variable ignored", std::nullopt, "-5", "serve:\n  port: 4300\n", 4300},
      {"empty variable ignored", std::nullopt, "", "serve:\n  port: 4300\n", 4300},
      {"configuration", std::nullopt, std::nullopt, "serve:\n  port: 4300\n", 4300},
      {"no file: the default serve.port", std::nullopt, std::nullopt, std::nullopt, 63372},
      {"broken YAML", std::nullopt, std::nullopt, "serve: [unclosed\n", DEFAULT_PORT},
      {"not a mapping", std::nullopt, std::nullopt, "- a\n- b\n", DEFAULT_PORT},
      {"port not a number", std::nullopt, std::nullopt, "serve:\n  port: high\n", DEFAULT_PORT},
      {"flag with a broken configuration", 4100, "abc", "serve: [unclosed\n", 4100},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps one case's file and variables from reaching the next.
    util::testing::TempHome home;
    const std::string path = (home / "config.yaml").string();
    home.env().set("QUENDO_CONFIG", path);
    // An absent value stands for an unset variable, which is a different case from the empty
    // string.
    home.env().set(PORT_ENV, c.env);
    // Without text no file is written, so the path in QUENDO_CONFIG names nothing.
    if (c.config) std::ofstream(path) << *c.config;
    EXPECT_EQ(resolve_port(c.flag), c.want) << c.name;
  }
}

TEST(ResolvePort, UnreadableConfigurationGivesTheDefault) {
  util::testing::TempHome home;
  home.env().set(PORT_ENV, std::nullopt);
  home.env().set("QUENDO_CONFIG", home.str());  // a folder, not a file
  EXPECT_EQ(resolve_port(std::nullopt), DEFAULT_PORT);
}

TEST(ShellCommand, AMissingOrBrokenModuleFailsWithTheLoadersError) {
  util::testing::TempHome home;
  const std::string broken = (home / "broken.so").string();
  std::ofstream(broken) << "not a shared object";
  // One path does not exist and the other is a file that is no shared object; both must end in
  // status 1.
  for (const std::string& module : {(home / "missing.so").string(), broken}) {
    ::testing::internal::CaptureStderr();
    const int status = cmd_shell(4100, false, module);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << module;
    // The loader's message begins with the path it was given, which shows that the user learns
    // which module failed.
    EXPECT_EQ(err.rfind("quendo: " + module + ": ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace kavio::shell
