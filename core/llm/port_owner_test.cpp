// The listener check against real sockets: our own, none, and one held by
// another user in a child process.
#include "llm/port_owner.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "llm/local_engine.hpp"
#include "util/testing.hpp"

namespace kavio::llm::port_owner {
namespace {

// A listening socket on 127.0.0.1 at a free port.
int listen_loopback(int* port) {
  // Binding port 0 lets the kernel choose, and getsockname reads the choice back. On failure the
  // result is -1 and *port is left as it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(PortOwner, OwnListenerNoneAndBadPorts) {
  int port = 0;
  const int fd = listen_loopback(&port);
  ASSERT_GE(fd, 0);
  // An empty optional equals no uid, so this also fails when the listener is not found.
  EXPECT_EQ(listener_uid(port), ::geteuid());
  EXPECT_TRUE(owned_by_me(port));
  ::close(fd);
  EXPECT_FALSE(listener_uid(port));
  EXPECT_FALSE(owned_by_me(port));
  // 0 and -1 lie below the range and 65536 is one above it; they are refused before the table is
  // opened.
  for (int bad : {0, -1, 65536}) EXPECT_FALSE(listener_uid(bad)) << bad;
}

TEST(PortOwner, AnotherUsersListenerIsNotOurs) {
  const passwd* nobody = ::getpwnam("nobody");
  // Only a privileged process may switch to another user's uid, so the test is skipped elsewhere.
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first, because after setuid the child no longer has the right to change it.
    // Both come before the socket is opened, so that the socket belongs to nobody. The child
    // leaves through _exit, which keeps it from running the test program's exit handlers.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int port = 0;
    if (listen_loopback(&port) < 0) ::_exit(3);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int port = 0;
  // Blocks until the child is listening. If the child exits early, the read returns 0 instead of
  // hanging, because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  EXPECT_EQ(listener_uid(port), nobody->pw_uid);
  EXPECT_FALSE(owned_by_me(port));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The engine calls check the published port's listener before sending: one
// that another user opened there is told nothing.
TEST(PortOwner, APublishedPortHeldByAnotherUserGetsNothing) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2], seen[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Non-blocking, so that the last read on an empty pipe returns at once.
  ASSERT_EQ(::pipe2(seen, O_NONBLOCK), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(seen[0]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int port = 0;
    const int fd = listen_loopback(&port);
    if (fd < 0) ::_exit(3);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    // Reports one byte for each connection accepted, so the parent can count connections.
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0 && ::write(seen[1], "C", 1) != 1) ::_exit(5);
    }
  }
  ::close(ready[1]);
  ::close(seen[1]);
  int port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Makes the child's port the published engine address, so the calls below fall under the owner
  // check.
  kavio::util::testing::ScopedEnv env{{"KAVIO_BUNDLED_MODEL_URL", url}, {"KAVIO_BUNDLED_MODEL_NAME", "m:1"}};
  const nlohmann::ordered_json body = {{"model", "m:1"}, {"messages", nlohmann::ordered_json::array()}};
  // True only for EngineNotOurs with exactly this text; a normal return or another exception, such
  // as a timeout, counts as false.
  auto fails_unavailable = [](auto&& call) {
    try {
      call();
    } catch (const local_engine::EngineNotOurs& e) {
      return std::string(e.what()) == "model_unavailable";
    } catch (...) {
      return false;
    }
    return false;
  };
  // The trailing slash shows that the address is still recognised as the published one.
  EXPECT_TRUE(fails_unavailable([&] { local_engine::chat(url + "/", body, 5.0); }));
  EXPECT_TRUE(fails_unavailable([&] { local_engine::show(url, "m:1", 5.0); }));
  EXPECT_TRUE(fails_unavailable([&] { local_engine::tags(url, 2.0); }));
  EXPECT_TRUE(fails_unavailable([&] { local_engine::pull(url, "m:1", [](const auto&) { return true; }, 5.0); }));
  // This call answers false where the others throw.
  EXPECT_FALSE(local_engine::engine_up(url, 2.0));

  // Another port is not the published engine's: that call does reach its listener.
  {
    // Overrides the published address within this block, so the child's port no longer matches it.
    kavio::util::testing::ScopedEnv other{{"KAVIO_BUNDLED_MODEL_URL", "http://127.0.0.1:1"}};
    (void)local_engine::engine_up(url, 0.5);   // the listener never answers; only the connect matters
  }
  pollfd p{seen[0], POLLIN, 0};
  // Waits up to 10 s for the child to report the connection.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);   // the unguarded call connected...
  char byte = 0;
  ASSERT_EQ(::read(seen[0], &byte, 1), 1);
  // The child is still alive and holds the write end, so an empty pipe gives -1 rather than end of
  // file. A second byte here would mean one of the guarded calls had connected too.
  EXPECT_EQ(::read(seen[0], &byte, 1), -1);   // ...and it alone did
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(seen[0]);
}

}  // namespace
}  // namespace kavio::llm::port_owner
