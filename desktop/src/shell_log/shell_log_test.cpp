#include "shell_log/shell_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/fake_shell_clock.hpp"

namespace kavio::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ShellLog, LineFormat) {
  using namespace std::chrono;
  system_clock::time_point at(seconds(1700000000) + milliseconds(5) + microseconds(999));
  EXPECT_EQ(format_log_line(at, "shell 0.1.5 starting"), "1700000000.005 shell 0.1.5 starting\n");
  EXPECT_EQ(format_log_line(system_clock::time_point(seconds(-5)), "x"), "0.000 x\n");
  EXPECT_EQ(format_log_line(at, "a\nb"), "1700000000.005 a\nb\n");
}

TEST(ShellLog, RedactUrlCutsAtQueryOrFragmentAndDropsUserinfo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1:5/auth?token=abc", "http://127.0.0.1:5/auth"},
      {"http://127.0.0.1:5/p#frag?x", "http://127.0.0.1:5/p"},
      {"http://127.0.0.1:5/", "http://127.0.0.1:5/"},
      {"kavio-app://localhost/core-unavailable.html?state=unavailable", "kavio-app://localhost/core-unavailable.html"},
      {"http://h/é?q", "http://h/é"},
      {"http://me:secret@127.0.0.1:5/a@b?c", "http://127.0.0.1:5/a@b"},
      {"http://a%40b@c@127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1/x?u=a@b", "http://127.0.0.1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(ShellLog, PrivateFolderAndFileAreRecreated) {
  char tmpl[] = "/tmp/kavio-log-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string logs = root + "/data/logs";
  ASSERT_TRUE(ensure_private_folder(logs));
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  FakeShellClock clock;
  ShellLog log(logs + "/shell.log", &clock, /*to_stderr=*/false);
  log.line("one");
  fs::remove(logs + "/shell.log");
  log.line("two");
  std::ifstream in(logs + "/shell.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "1700000000.000 two\n");
  ASSERT_EQ(::stat((logs + "/shell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An older, looser file is tightened on the next line.
  ::chmod((logs + "/shell.log").c_str(), 0666);
  log.line("three");
  ASSERT_EQ(::stat((logs + "/shell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ShellLog nowhere;  // standard error only: never fails
  nowhere.line("x");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kavio::desktop
