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
#include <unistd.h>


namespace kavio::llm::port_owner {
namespace {

// A listening socket on 127.0.0.1 at a free port.
int listen_loopback(int* port) {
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
  EXPECT_EQ(listener_uid(port), ::geteuid());
  EXPECT_TRUE(owned_by_me(port));
  ::close(fd);
  EXPECT_FALSE(listener_uid(port));
  EXPECT_FALSE(owned_by_me(port));
  for (int bad : {0, -1, 65536}) EXPECT_FALSE(listener_uid(bad)) << bad;
}

TEST(PortOwner, AnotherUsersListenerIsNotOurs) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    int port = 0;
    if (listen_loopback(&port) < 0) ::_exit(3);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  EXPECT_EQ(listener_uid(port), nobody->pw_uid);
  EXPECT_FALSE(owned_by_me(port));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kavio::llm::port_owner
