#include "lib/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace kavio::desktop {
namespace {

const std::string OK_BODY = R"({"product": "kavio-core", "api_version": 1})";

TEST(Probe, ReplyRules) {
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n" + OK_BODY, true},
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n" + OK_BODY + " \r\n\t", true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1, \"core_version\": \"x\", \"schema_version\": 7}", true},
      {"HTTP/1.0 200\r\n\r\n" + OK_BODY, false},
      {"HTTP/1.1 404 Not Found\r\n\r\n" + OK_BODY, false},
      {"HTTP/1.0 200 OK\r\n" + OK_BODY, false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 2}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": \"1\"}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1.0}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"other\", \"api_version\": 1}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"product\": \"kavio-core\", \"api_version\": 1}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"api_version\": 1}", false},
      {"HTTP/1.0 200 OK\r\n\r\n" + OK_BODY + "{}", false},
      {"HTTP/1.0 200 OK\r\n\r\n[" + OK_BODY + "]", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1, \"x\": \"\xff\"}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1, \"n\": {\"m\": {\"k\": 1}}}", true},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1, \"n\": " + std::string(200, '[') +
           std::string(200, ']') + "}",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_is_compatible(c.reply), c.ok) << c.reply;
}

// Nesting levels count the top object as the first: 128 in all pass, 129 fail,
// with arrays or objects innermost.
TEST(Probe, NestingDeeperThan128LevelsFails) {
  auto reply = [](int levels, bool objects) {
    std::string open, close;
    for (int i = 1; i < levels; ++i) {
      open += objects ? "{\"k\": " : "[";
      close += objects ? "}" : "]";
    }
    std::string inner = objects ? "1" : "";
    return "HTTP/1.0 200 OK\r\n\r\n{\"product\": \"kavio-core\", \"api_version\": 1, \"n\": " + open + inner +
           close + "}";
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(reply_is_compatible(reply(2, objects))) << objects;
    EXPECT_TRUE(reply_is_compatible(reply(128, objects))) << objects;
    EXPECT_FALSE(reply_is_compatible(reply(129, objects))) << objects;
    EXPECT_FALSE(reply_is_compatible(reply(130, objects))) << objects;
  }
}

// A one-shot loopback server answering every connection with `reply`
// (or holding it open without answering when `hang`). A `gate` runs once
// the request is read and before the reply goes out.
class Server {
 public:
  Server(std::string reply, bool hang = false, std::function<void()> gate = {})
      : reply_(std::move(reply)), hang_(hang), gate_(std::move(gate)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || done_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[1024];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        request_ = req;
        if (gate_) gate_();
        if (hang_) {
          // Silent until the prober gives up and closes (its read time-out),
          // with a bound for a prober that never does.
          timeval tv{30, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        } else {
          ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~Server() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string request() const { return request_; }

 private:
  std::string reply_;
  bool hang_;
  std::function<void()> gate_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> done_{false};
  std::string request_;
  std::thread thread_;
};

TEST(Probe, RealLoopbackExchange) {
  Server good("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + OK_BODY);
  std::string url = "http://127.0.0.1:" + std::to_string(good.port()) + "/";
  EXPECT_TRUE(core_is_compatible(url));
  EXPECT_EQ(good.request(), "GET /api/product HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(good.port()) +
                                "\r\nConnection: close\r\n\r\n");
  // localhost may resolve to ::1 first; the IPv4 address still answers.
  EXPECT_TRUE(core_is_compatible("http://localhost:" + std::to_string(good.port()) + "/"));
  // Same server, but an https URL is never probed.
  EXPECT_FALSE(core_is_compatible("https://127.0.0.1:" + std::to_string(good.port()) + "/"));
}

TEST(Probe, WrongAnswersAndSilenceFail) {
  Server other("HTTP/1.0 200 OK\r\n\r\n{\"product\": \"other\", \"api_version\": 1}");
  EXPECT_FALSE(core_is_compatible("http://127.0.0.1:" + std::to_string(other.port()) + "/"));
  Server silent("", /*hang=*/true);
  EXPECT_FALSE(core_is_compatible("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  Server big("HTTP/1.0 200 OK\r\n\r\n" + OK_BODY + std::string(20000, ' '));
  // Cut at 16,384 bytes: the object is whole and only whitespace follows.
  EXPECT_TRUE(core_is_compatible("http://127.0.0.1:" + std::to_string(big.port()) + "/"));
}

// The shell's toolkit catches signals (a child's exit among them); with
// SO_RCVTIMEO set, each one ends the probe's recv with EINTR, which is not
// the core failing to answer.
TEST(Probe, AReadInterruptedBySignalsReadsOnToTheAnswer) {
  static std::atomic<int> caught{0};
  caught = 0;
  struct sigaction quiet {}, before {};
  quiet.sa_handler = [](int) { ++caught; };
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::atomic<pthread_t> prober{};
  // A signal goes out only once the prober sits in its recv (the first field
  // of its thread's syscall file), and the next only once it was caught.
  const auto in_recv = [&] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    std::string nr;
    return f >> nr && nr == std::to_string(SYS_recvfrom);
  };
  const auto wait_for = [&](const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && !done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return ready();
  };
  Server held("HTTP/1.0 200 OK\r\n\r\n" + OK_BODY, false, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!wait_for(in_recv)) return;
      ::pthread_kill(prober.load(), SIGUSR1);
      if (!wait_for([&] { return caught.load() == i + 1; })) return;
    }
  });
  bool compatible = false;
  std::thread probe([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    prober = ::pthread_self();
    compatible = core_is_compatible("http://127.0.0.1:" + std::to_string(held.port()) + "/");
    done = true;
  });
  probe.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(caught.load(), 3);
  EXPECT_TRUE(compatible);
}

TEST(Probe, NobodyListening) {
  int port = 0;
  {
    Server s("x");
    port = s.port();
  }
  EXPECT_FALSE(core_is_compatible("http://127.0.0.1:" + std::to_string(port) + "/"));
}

}  // namespace
}  // namespace kavio::desktop
