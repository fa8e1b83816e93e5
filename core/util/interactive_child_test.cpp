/*
 * Runs real programs such as cat, sh and sleep to check the child's pipes, environment, process
 * group and clean-up. Most tests use a deadline a minute away, so that only a hang would reach it;
 * one uses 200 ms to force the kill. Output is drained before finish(), since finish() closes the
 * read end.
 */
#include "util/interactive_child.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace kavio::util {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> BASE_ENV = {{"PATH", "/usr/bin:/bin"}};

auto far_deadline() { return InteractiveChild::Clock::now() + 60s; }

// Everything the child writes until it closes its output.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal may interrupt the read without ending the output. End of file and other errors both
    // return what has been collected.
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

TEST(InteractiveChild, TalksOverBothPipesAndExitsAtEndOfInput) {
  auto child = InteractiveChild::start({"cat"}, BASE_ENV, far_deadline());
  ASSERT_TRUE(child);
  std::string line = "hello\n";
  ASSERT_EQ(::write(child->input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char buf[16] = {};
  ASSERT_EQ(::read(child->output(), buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), line);
  // finish() closes the input, and cat exits on that end of file. The second call returns the
  // stored status without waiting again.
  EXPECT_EQ(child->finish(), 0);
  EXPECT_EQ(child->finish(), 0);
}

TEST(InteractiveChild, EnvironmentIsExactlyTheGivenOneAndStderrIsDiscarded) {
  ::setenv("KAVIO_CORE_TOKEN", "must-not-leak", 1);
  auto env = BASE_ENV;
  env["ONLY_THIS"] = "1";
  // The variable is set in the parent before the start, so its absence from the output shows that
  // nothing is inherited.
  auto child = InteractiveChild::start({"sh", "-c", "echo noise >&2; env"}, env, far_deadline());
  ::unsetenv("KAVIO_CORE_TOKEN");
  ASSERT_TRUE(child);
  std::string out = drain(child->output());
  EXPECT_EQ(child->finish(), 0);
  EXPECT_NE(out.find("ONLY_THIS=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("KAVIO_CORE_TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("noise"), std::string::npos) << out;
}

TEST(InteractiveChild, LeadsItsOwnProcessGroup) {
  auto child = InteractiveChild::start({"sh", "-c", "ps -o pgid= -p $$"}, BASE_ENV, far_deadline());
  ASSERT_TRUE(child);
  std::string out = drain(child->output());
  // The shell prints its group id, which equals its pid only when it leads the group. stoi skips
  // the padding that ps may put in front.
  EXPECT_EQ(std::stoi(out), child->pid());
  EXPECT_EQ(child->finish(), 0);
}

TEST(InteractiveChild, DeadlineKillsTheGroup) {
  // The background sleep holds the output pipe open; only killing the group ends it.
  auto child = InteractiveChild::start({"sh", "-c", "sleep 600 & sleep 600"}, BASE_ENV,
                                       InteractiveChild::Clock::now() + 200ms);
  ASSERT_TRUE(child);
  // finish() closes its own read end, so a duplicate is kept to watch the pipe afterwards.
  int out = ::dup(child->output());
  EXPECT_EQ(child->finish(), 128 + SIGKILL);
  // Every writer of the pipe is gone once the group is dead.
  pollfd p{out, POLLIN, 0};
  // With all writers gone, poll reports the hang-up at once. The limit turns a surviving sleep
  // into a failure, not a hang.
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  EXPECT_EQ(drain(out), "");
  ::close(out);
}

TEST(InteractiveChild, DestructionKillsAndReaps) {
  int pid = -1;
  {
    auto child = InteractiveChild::start({"sleep", "600"}, BASE_ENV, far_deadline());
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Signal 0 only probes for the process. An unreaped zombie would still be found, so the failure
  // shows that it was both killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(InteractiveChild, UnknownProgramDoesNotStart) {
  EXPECT_FALSE(InteractiveChild::start({"no-such-program-kavio"}, BASE_ENV, far_deadline()));
  EXPECT_FALSE(InteractiveChild::start({}, BASE_ENV, far_deadline()));
}

}  // namespace
}  // namespace kavio::util
