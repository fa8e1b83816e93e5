#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "lib/fake_shell_clock.hpp"
#include "lib/probe.hpp"
#include "lib/shell_clock.hpp"

namespace kavio::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kavio-sup-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    auto eq = l.find('=');
    auto key = l.substr(0, eq);
    if (key == "arg") key += std::to_string(out.size());
    out[key] = l.substr(eq + 1);
  }
  return out;
}

// Gone, or a zombie waiting for a reaper we do not control (the container's
// first process): either way no longer running.
bool not_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Supervisor, BackoffTable) {
  std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {40, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(backoff_delay(n).count(), s) << n;
}

TEST(Supervisor, TokenAndPlan) {
  auto token = random_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(token, random_token());
  auto plan = spawn_plan("/res/kavio-core/kavio-core", "/data", 4100, token);
  EXPECT_EQ(plan.args, (std::vector<std::string>{"serve", "--port", "4100", "--with-jobs"}));
  ASSERT_EQ(plan.env.size(), 4u);
  EXPECT_EQ(plan.env[0], (std::pair<std::string, std::string>{"QUENDO_DB", "/data/quendo.db"}));
  EXPECT_EQ(plan.env[1], (std::pair<std::string, std::string>{"QUENDO_CONFIG", "/data/config.yaml"}));
  EXPECT_EQ(plan.env[2], (std::pair<std::string, std::string>{"KAVIO_CORE_TOKEN", token}));
  EXPECT_EQ(plan.log_path, "/data/logs/core.log");
  EXPECT_GT(free_port(), 0);
}

TEST(Supervisor, CoreIsFoundInTheInstallLayoutAndInTheBuildTree) {
  TempDir t;
  auto make = [](const fs::path& p, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  const std::string bin = t.path + "/prefix/bin", desk = t.path + "/build/desktop";
  fs::create_directories(bin);
  fs::create_directories(desk);
  // Neither layout holds a core: the install-layout path, for the launch error.
  EXPECT_EQ(find_core_program(bin), bin + "/kavio-core");
  // A folder of that name, or a file that cannot run, is no core.
  fs::create_directories(desk + "/kavio-core");
  make(t.path + "/build/core/kavio-core", fs::perms::owner_read);
  EXPECT_EQ(find_core_program(desk), desk + "/kavio-core");
  fs::permissions(t.path + "/build/core/kavio-core", fs::perms::owner_all);
  EXPECT_EQ(find_core_program(desk), t.path + "/build/core/kavio-core");
  // Beside the shell wins over the build tree.
  make(t.path + "/prefix/core/kavio-core", fs::perms::owner_all);
  make(bin + "/kavio-core", fs::perms::owner_all);
  EXPECT_EQ(find_core_program(bin), bin + "/kavio-core");
}

// A scripted child on virtual time.
struct ScriptedCore final : CoreProcess {
  FakeShellClock& clock;
  ShellClock::Steady exit_at;
  int* terminated;
  ScriptedCore(FakeShellClock& c, std::chrono::seconds life, int* t) : clock(c), exit_at(c.now() + life), terminated(t) {}
  State poll() override { return clock.now() >= exit_at ? State::Exited : State::Running; }
  void terminate_tree() override { ++*terminated; }
};

TEST(Supervisor, ShortLivedCoreBacksOffAndLongRunResets) {
  struct Case {
    std::vector<int> lives;  // seconds each launch lives
    std::vector<int> backoffs;
  } cases[] = {
      {{10, 10, 10, 10, 10, 10}, {2, 4, 8, 16, 30, 30}},
      {{300, 10, 10}, {1, 2, 4}},
      {{59, 61, 5}, {2, 1, 2}},
  };
  for (const auto& c : cases) {
    FakeShellClock clock;
    CoreSlot slot;
    int terminated = 0;
    size_t launches = 0;
    Launcher launcher = [&](const SpawnPlan&, std::string*) -> std::unique_ptr<CoreProcess> {
      if (launches == c.lives.size()) {
        slot.stop_requested = true;
        return nullptr;
      }
      return std::make_unique<ScriptedCore>(clock, std::chrono::seconds(c.lives[launches++]), &terminated);
    };
    TempDir dir;
    supervisor_loop({"p", {}, {}, dir.path + "/logs/core.log"}, slot, launcher, clock);
    std::vector<int> backoffs;
    for (auto d : clock.sleeps())
      if (d != 500ms) backoffs.push_back(static_cast<int>(d.count() / 1000));
    backoffs.pop_back();  // the sleep after the final (stopping) launch attempt
    EXPECT_EQ(backoffs, c.backoffs);
    EXPECT_EQ(terminated, static_cast<int>(c.lives.size()));  // every exited core's group was ended
  }
}

TEST(Supervisor, LaunchFailureWritesSpawnErrorAndRetries) {
  TempDir dir;
  FakeShellClock clock;
  CoreSlot slot;
  clock.on_sleep = [&](std::chrono::milliseconds) {
    if (clock.seconds() > 100) slot.stop_requested = true;
  };
  SpawnPlan plan{dir.path + "/missing/kavio-core", {"serve"}, {}, dir.path + "/logs/core.log"};
  supervisor_loop(plan, slot, launch, clock);
  std::vector<int> backoffs;
  for (auto d : clock.sleeps()) backoffs.push_back(static_cast<int>(d.count() / 1000));
  EXPECT_EQ(backoffs, (std::vector<int>{2, 4, 8, 16, 30, 30, 30}));
  std::ifstream in(dir.path + "/logs/spawn-error.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "could not start kavio-core: No such file or directory\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Supervisor, StopDuringLaunchEndsTheChildItProduced) {
  FakeShellClock clock;
  CoreSlot slot;
  int terminated = 0;
  Launcher launcher = [&](const SpawnPlan&, std::string*) -> std::unique_ptr<CoreProcess> {
    // stop() lands now: flag set, slot still empty.
    slot.stop_requested = true;
    return std::make_unique<ScriptedCore>(clock, 1000s, &terminated);
  };
  supervisor_loop({"p", {}, {}, "/tmp/x/core.log"}, slot, launcher, clock);
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(slot.child);
  EXPECT_TRUE(clock.sleeps().empty());
}

class RealCore : public ::testing::Test {
 protected:
  TempDir dir;
  std::string report = dir.path + "/report";
  SpawnPlan plan(std::uint16_t port, const std::string& token) {
    auto p = spawn_plan(KAVIO_FAKE_CORE, dir.path + "/data", port, token);
    p.env.emplace_back("FAKE_CORE_REPORT", report);
    return p;
  }
};

TEST_F(RealCore, LaunchGivesOwnGroupTokenEnvAndPrivateLog) {
  auto port = free_port();
  auto token = random_token();
  std::string error;
  auto child = launch(plan(port, token), &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(wait_for([&] { return fs::exists(report); }));
  auto r = read_report(report);
  EXPECT_EQ(r["arg0"], "serve");
  EXPECT_EQ(r["arg1"], "--port");
  EXPECT_EQ(r["arg2"], std::to_string(port));
  EXPECT_EQ(r["arg3"], "--with-jobs");
  EXPECT_EQ(r["token"], token);
  EXPECT_EQ(r["db"], dir.path + "/data/quendo.db");
  EXPECT_EQ(r["pid"], r["pgid"]);
  EXPECT_NE(std::stoi(r["pgid"]), static_cast<int>(getpgrp()));
  EXPECT_EQ(r["shell_pid"], std::to_string(getpid()));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_TRUE(wait_for([&] { return core_is_compatible(url); }));
  child->terminate_tree();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/data/logs/core.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.path + "/data/logs/core.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("fake core serving on"), std::string::npos);
}

TEST_F(RealCore, StopEndsTermIgnoringGrandchild) {
  auto p = plan(free_port(), random_token());
  p.env.emplace_back("FAKE_CORE_GRANDCHILD", "1");
  p.env.emplace_back("FAKE_CORE_IGNORE_TERM", "1");
  auto handle = supervise(p, launch, system_shell_clock());
  ASSERT_TRUE(wait_for([&] { return fs::exists(report) && fs::exists(report + ".grandchild"); }));
  auto r = read_report(report);
  pid_t pgid = std::stoi(r["pgid"]);
  pid_t grandchild = 0;
  std::ifstream(report + ".grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  handle->stop();  // TERM is ignored by both: KILL after the grace
  EXPECT_TRUE(not_running(pgid));
  EXPECT_TRUE(wait_for([&] { return not_running(grandchild); }));
}

TEST_F(RealCore, CoreEndsWhenItsShellIsKilled) {
  auto p = plan(free_port(), random_token());
  // A stand-in shell process that launches the core and is then killed,
  // which gives it no chance to stop anything.
  pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    std::string error;
    auto child = launch(p, &error);
    if (!child) ::_exit(3);
    for (;;) ::pause();
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(report); }));
  auto r = read_report(report);
  pid_t core = std::stoi(r["pid"]);
  EXPECT_EQ(r["shell_pid"], std::to_string(shell));
  ::kill(shell, SIGKILL);
  int status = 0;
  ::waitpid(shell, &status, 0);
  bool ended = wait_for([&] { return not_running(core); });
  if (!ended) ::kill(core, SIGKILL);
  EXPECT_TRUE(ended) << "the core outlived its shell";
}

// The real core, started as if by a shell that is already gone.
TEST(CoreProgram, EndsAtOnceWhenItsShellIsGone) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build);
  std::string program = std::string(build) + "/core/kavio-core";
  ASSERT_TRUE(fs::exists(program)) << program;
  TempDir dir;
  std::string port = std::to_string(free_port());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("KAVIO_SHELL_PID", "1", 1);  // not our parent: the test is
    ::setenv("QUENDO_DB", (dir.path + "/quendo.db").c_str(), 1);
    ::setenv("QUENDO_CONFIG", (dir.path + "/config.yaml").c_str(), 1);
    ::unsetenv("KAVIO_CORE_TOKEN");
    ::execl(program.c_str(), program.c_str(), "serve", "--port", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  bool exited = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "the core served without its shell";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(RealCore, KilledCoreIsRelaunchedOnSamePortAndToken) {
  auto port = free_port();
  auto token = random_token();
  auto handle = supervise(plan(port, token), launch, system_shell_clock());
  ASSERT_TRUE(wait_for([&] { return fs::exists(report); }));
  auto first = read_report(report);
  fs::remove(report);
  ::kill(std::stoi(first["pid"]), SIGKILL);
  // Noticed within one poll, relaunched after the 2 s back-off.
  for (int i = 0; i < 10 && !fs::exists(report); ++i) wait_for([&] { return fs::exists(report); });
  ASSERT_TRUE(fs::exists(report));
  auto second = read_report(report);
  EXPECT_NE(second["pid"], first["pid"]);
  EXPECT_EQ(second["arg2"], std::to_string(port));
  EXPECT_EQ(second["token"], token);
  handle->stop();
  EXPECT_TRUE(not_running(std::stoi(second["pid"])));
}

}  // namespace
}  // namespace kavio::desktop
