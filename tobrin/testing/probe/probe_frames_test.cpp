// Runs tobrin_probe's socket commands as a child process against the loopback peer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tobrin/testserver/testserver.hpp"

extern char** environ;

namespace ts = tobrin::testserver;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the probe with argv; its stdout is read by finish().
Child start(std::vector<std::string> args) {
  args.insert(args.begin(), TOBRIN_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  Child r;
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  r.out = fds[0];
  return r;
}

// Reads to the end of the output (the probe's own time-out bounds it) and reaps it.
std::pair<int, std::string> finish(Child r) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(r.out);
  int status = 0;
  if (r.pid < 0 || waitpid(r.pid, &status, 0) != r.pid || !WIFEXITED(status)) return {-1, out};
  return {WEXITSTATUS(status), out};
}

}  // namespace

TEST(ProbeFrames, SendsPrintsAndReportsWhoClosed) {
  {
    ts::Server srv({});
    Child r = start({"frames", srv.url(), "--send", "0102", "--send", "", "--timeout", "30"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(srv.wait_messages(2));
    auto m = srv.messages();
    EXPECT_EQ(m[0], (ts::Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 2, 1, 2}));
    EXPECT_EQ(m[1], (ts::Bytes{0, 0, 0}));
    // Two frames and the first byte of a third's prefix, then the rest of it.
    srv.send(ts::Bytes{0, 0, 2, 0xab, 0xcd, 0, 0, 0, 0});
    srv.send(ts::Bytes{0, 1, 0xef});
    srv.close(1000);
    auto [rc, out] = finish(r);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "abcd\n\nef\nclosed remote=true\n");
  }
  {
    // Nothing arrives: the time-out closes from this side.
    ts::Server srv({});
    Child r = start({"frames", srv.url(), "--timeout", "1"});
    ASSERT_GT(r.pid, 0);
    auto [rc, out] = finish(r);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "closed remote=false\n");
    EXPECT_EQ(srv.close_code_received().value_or(0), 1000);
  }
}

TEST(ProbeFrames, DialFailuresPrintErrorAndStatus) {
  {
    ts::Server srv({.reject_status = 503});
    auto [rc, out] = finish(start({"frames", srv.url(), "--timeout", "30"}));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("error: failed to dial whatsapp web websocket: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nstatus=503\n"), std::string::npos) << out;
  }
  {
    std::string url;
    {
      ts::Server gone({});
      url = gone.url();
    }
    auto [rc, out] = finish(start({"frames", url, "--timeout", "30"}));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("error: failed to dial whatsapp web websocket: ", 0), 0u) << out;
    EXPECT_EQ(out.find("status="), std::string::npos) << out;
  }
}
