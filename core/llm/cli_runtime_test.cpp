// Locating the Claude tool and probing its sign-in, with a fake `claude`
// script first on PATH and HOME in a temporary folder.
#include "llm/cli_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "util/testing.hpp"

namespace kavio::llm::cli_runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test its own bin and home folder and points PATH and HOME at them, so the lookup
// meets the fake tool first. The two fixed folders in claude_path lie outside this control, which
// some tests below have to allow for.
class CliRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(home());
    env.set("HOME", home().string());
    // The system folders stay on PATH because the scripts call env and sleep, which are programs
    // and not part of the shell.
    env.set("PATH", bin().string() + ":/usr/bin:/bin");
    env.set("KAVIO_TEST_SECRET", std::string("must-not-reach-the-tool"));
  }
  fs::path bin() { return dir / "bin"; }
  fs::path home() { return dir / "home"; }
  void write_script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
  }
  // A tool that prints the given output and exits with the given status,
  // noting its folder, arguments and environment beside itself.
  void fake_tool(const std::string& output, int status = 0) {
    // The output lands inside single quotes in the script, so it must not hold a single quote
    // itself. The three notes are written before the output is printed, and so exist whatever the
    // exit status.
    write_script(bin() / "claude", "pwd > \"" + (dir / "cwd").string() + "\"\n" + "echo \"$@\" > \"" +
                                       (dir / "args").string() + "\"\n" + "env > \"" + (dir / "env").string() +
                                       "\"\n" + "printf '%s' '" + output + "'\nexit " + std::to_string(status) +
                                       "\n");
  }
  std::string slurp(const std::string& name) {
    // A note that was never written reads as an empty string, not as an error.
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kavio::util::testing::TempDir dir;
  kavio::util::testing::ScopedEnv env;
};

TEST_F(CliRuntimeTest, SignedInRunsAuthStatusInHomeWithTheAllowList) {
  fake_tool(R"({"loggedIn": true, "authMethod": "claude.ai", "email": "x"})");
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(slurp("args"), "auth status\n");
  const std::string cwd = slurp("cwd");
  // The last character is the newline pwd prints. Both sides are made canonical because a
  // temporary folder may be reached through a symbolic link, which pwd can show resolved.
  EXPECT_EQ(fs::canonical(cwd.substr(0, cwd.size() - 1)), fs::canonical(home()));
  const std::string seen = slurp("env");
  EXPECT_NE(seen.find("HOME=" + home().string()), std::string::npos);
  EXPECT_EQ(seen.find("KAVIO_TEST_SECRET"), std::string::npos);
  EXPECT_EQ(seen.find("CLAUDE_CODE_"), std::string::npos);
}

TEST_F(CliRuntimeTest, AnythingElseIsNotSignedIn) {
  struct Case {
    const char* name;
    std::string output;
    int status;
  };
  // The failing exit prints the very answer that is accepted elsewhere, so the status alone must
  // turn it down. The list wraps that same answer, which shows that the outermost value has to be
  // an object.
  const Case cases[] = {
      {"logged out", R"({"loggedIn": false, "authMethod": "claude.ai"})", 0},
      {"key sign-in", R"({"loggedIn": true, "authMethod": "api_key"})", 0},
      {"text flag", R"({"loggedIn": "true", "authMethod": "claude.ai"})", 0},
      {"no method", R"({"loggedIn": true})", 0},
      {"failing exit", R"({"loggedIn": true, "authMethod": "claude.ai"})", 1},
      {"not json", "Logged in as someone", 0},
      {"json list", R"([{"loggedIn": true, "authMethod": "claude.ai"}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tool(c.output, c.status);
    EXPECT_FALSE(signed_in());
  }
}

TEST_F(CliRuntimeTest, AHangingToolTimesOutAsNotSignedIn) {
  // exec puts sleep in the shell's own process, so ending that one process ends the tool. The 30
  // seconds far exceed the 200 ms limit given below.
  write_script(bin() / "claude", "exec sleep 30\n");
  EXPECT_FALSE(signed_in(std::chrono::milliseconds(200)));
}

TEST_F(CliRuntimeTest, LocatesOnPathFirstThenTheHomeFolder) {
  write_script(home() / ".local/bin/claude", "exit 0\n");
  fake_tool("{}");
  EXPECT_EQ(claude_path(), (bin() / "claude").string());
  fs::remove(bin() / "claude");
  EXPECT_EQ(claude_path(), (home() / ".local/bin/claude").string());
  // A file that cannot be run, or a folder, is not the tool.
  ::chmod((home() / ".local/bin/claude").c_str(), 0644);
  // Compared with the home path and not with an empty result, since a tool in one of the fixed
  // folders of this machine may rightly be found instead.
  EXPECT_NE(claude_path(), (home() / ".local/bin/claude").string());
  fs::remove(home() / ".local/bin/claude");
  fs::create_directories(home() / ".local/bin/claude");
  EXPECT_NE(claude_path(), (home() / ".local/bin/claude").string());
}

TEST_F(CliRuntimeTest, NoToolIsNotSignedIn) {
  // PATH now holds one empty folder and HOME has no .local/bin, which leaves the fixed folders as
  // the last places a tool could come from.
  env.set("PATH", bin().string());
  if (claude_path()) GTEST_SKIP() << "a claude tool is installed in a fixed folder of this machine";
  EXPECT_FALSE(signed_in());
}

TEST_F(CliRuntimeTest, EnvironmentKeepsOnlyTheAllowList) {
  env.set("LANG", std::string("C.UTF-8"));
  const auto e = tool_environment();
  EXPECT_EQ(e.at("HOME"), home().string());
  EXPECT_EQ(e.at("LANG"), "C.UTF-8");
  EXPECT_EQ(e.count("KAVIO_TEST_SECRET"), 0u);
  // Checks for a subset, not for equality: a listed variable that is unset on this machine is
  // simply missing from the map.
  for (const auto& [k, v] : e) {
    static const std::set<std::string> allowed = {"HOME",   "LANG",   "PATH",    "USER",      "SHELL",
                                                  "LC_ALL", "TMPDIR", "LOGNAME", "XPC_FLAGS", "XPC_SERVICE_NAME"};
    EXPECT_TRUE(allowed.count(k)) << k;
  }
}

}  // namespace
}  // namespace kavio::llm::cli_runtime
