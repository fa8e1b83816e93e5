/*
 * Tests the probe and the token proof against real loopback sockets, and the position and fallback
 * page as plain values. A small server on its own thread accepts one connection at a time, records
 * the request head and sends whatever bytes the test chose. That lets a case answer with a valid
 * proof, a wrong one, something other than HTTP or nothing at all. The recorded heads then show
 * what the client really sent.
 */
#include "shell/core.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "shell/config.hpp"
#include "util/crypto.hpp"

namespace kavio::shell {
namespace {

// A loopback peer that answers every connection with what reply() makes of
// the request head, and keeps the heads it saw.
class Peer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back.
  explicit Peer(std::function<std::string(const std::string& head)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and every member is built, because serve() uses them
    // at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    // Flag, join, close: the descriptor must stay open until the thread has stopped polling it. A
    // reply function that still blocks would hold up the join.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Hands out a copy under the lock, as the serving thread may be adding a head at the same time.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes at least every 50 ms while idle, so that the loop notices stop_ without a connection
      // coming in.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A request head may arrive in pieces, so it reads on until the blank line. A client that
      // sends nothing for 5 s or closes early ends the wait with what came so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a test finds the head as soon as its probe has an
        // answer.
        heads_.push_back(head);
      }
      std::string out = reply_(head);
      (void)!::write(c, out.data(), out.size());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// The Content-Length of 2 matches the "{}" body; extra headers must each bring their own line end.
std::string http(int status, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n" + extra_headers +
         "\r\n{}";
}

// Binds to a free port and gives it up again, which leaves a number that nothing listens on unless
// another process takes it in between.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(DaemonUp, AnyHttpAnswerCountsAndNothingElse) {
  // Refusals and server errors count as up as well: the probe asks only whether something speaks
  // HTTP there.
  for (int status : {200, 401, 404, 500}) {
    Peer peer([status](const std::string&) { return http(status); });
    EXPECT_TRUE(daemon_up(peer.port(), 2.0)) << status;
    ASSERT_FALSE(peer.heads().empty());
    EXPECT_EQ(peer.heads()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << peer.heads()[0];
  }
  EXPECT_FALSE(daemon_up(closed_port(), 1.0)) << "closed port";
  Peer garbage([](const std::string&) { return std::string("SSH-2.0-not-http\r\n\r\n"); });
  EXPECT_FALSE(daemon_up(garbage.port(), 2.0)) << "non-HTTP reply";
  // Holds the connection open until the probe has given up: only the probe's
  // own time-out can end the wait.
  std::promise<void> gave_up;
  // Declared before the peer, so it outlives the thread that waits on it.
  std::shared_future<void> released = gave_up.get_future().share();
  Peer silent([released](const std::string&) {
    released.wait();
    return std::string();
  });
  EXPECT_FALSE(daemon_up(silent.port(), 0.3)) << "no answer within the time-out";
  // Must come before the end of the test: the peer's destructor joins a thread that is still
  // waiting for this.
  gave_up.set_value();
}

TEST(CoreProof, OnlyTheRightAnswerToOurNonceSignsIn) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  // Cuts the nonce out of the recorded request, so a reply can prove itself as a real core would.
  // The 15 is the length of "X-Kavio-Nonce: ", and a missing header gives an empty nonce.
  auto nonce_of = [](const std::string& head) {
    auto at = head.find("X-Kavio-Nonce: ");
    if (at == std::string::npos) return std::string();
    at += 15;
    return head.substr(at, head.find("\r\n", at) - at);
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
    bool proven;
  } cases[] = {
      {"right proof",
       [&](const std::string& h) { return http(200, "X-Kavio-Proof: " + util::hmac_sha256_hex(token, nonce_of(h)) + "\r\n"); },
       true},
      {"header name in another case",
       [&](const std::string& h) { return http(200, "x-kavio-proof: " + util::hmac_sha256_hex(token, nonce_of(h)) + "\r\n"); },
       true},
      {"no proof", [&](const std::string&) { return http(200); }, false},
      {"proof for another token",
       [&](const std::string& h) { return http(200, "X-Kavio-Proof: " + util::hmac_sha256_hex("other", nonce_of(h)) + "\r\n"); },
       false},
      {"proof for another nonce",
       [&](const std::string&) { return http(200, "X-Kavio-Proof: " + util::hmac_sha256_hex(token, "replayed") + "\r\n"); },
       false},
      {"right proof on a refusal",
       [&](const std::string& h) { return http(404, "X-Kavio-Proof: " + util::hmac_sha256_hex(token, nonce_of(h)) + "\r\n"); },
       false},
  };
  for (const auto& c : cases) {
    Peer peer(c.reply);
    auto failure = core_proof_failure(peer.port(), token, 2.0);
    EXPECT_EQ(!failure.has_value(), c.proven) << c.name << ": " << failure.value_or("");
    if (failure) {
      // The reason may end up in a log, so it must not contain the token.
      EXPECT_EQ(failure->find(token), std::string::npos) << c.name;
    }
    ASSERT_EQ(peer.heads().size(), 1u) << c.name;
    EXPECT_EQ(peer.heads()[0].rfind("GET /api/product HTTP/1.1\r\n", 0), 0u) << c.name;
    // The request has to carry a full nonce of 64 characters and must not carry the token itself.
    EXPECT_EQ(nonce_of(peer.heads()[0]).size(), 64u) << c.name;
    EXPECT_EQ(peer.heads()[0].find(token), std::string::npos) << c.name << ": the token went out";
  }
  // With no core at all there is a reason too, so silence is not taken for a proof.
  EXPECT_TRUE(core_proof_failure(closed_port(), token, 1.0).has_value());
}

TEST(TopRightGeometry, Table) {
  struct Case {
    double w, h;
    int x, y;
  } cases[] = {
      {1440, 900, 1440 - 420 - 12, 36},
      {1440.9, 900, 1440 - 420 - 12, 36},  // the width is truncated
      {432, 300, 0, 36},
      {430, 10000, 0, 36},                 // the height does not enter
      {0, 0, 0, 36},
  };
  for (const auto& c : cases) {
    Point p = top_right_geometry(c.w, c.h);
    EXPECT_EQ(p.x, c.x) << c.w;
    EXPECT_EQ(p.y, c.y) << c.w;
  }
  // Other sizes than the defaults: 1000 - 100 - 10 = 890 and 40 + 10 = 50.
  EXPECT_EQ(top_right_geometry(1000, 800, 100, 100, 10, 40).x, 890);
  EXPECT_EQ(top_right_geometry(1000, 800, 100, 100, 10, 40).y, 50);
}

TEST(FallbackHtml, WaitsForThePortAndShowsTheStartCommand) {
  // A port other than the default shows that the number is put into both the text and the script's
  // target.
  const std::string html = fallback_html(4321);
  for (const char* part : {"<title>Kavio</title>", "#1c1c1e", "#f2f2f7", "Kavio's brain isn't running",
                           "Start it with:", "<code>kavio-core serve --with-jobs</code>", "waiting for :4321…",
                           "\"http://127.0.0.1:4321/\"", "mode: \"no-cors\"", "cache: \"no-store\"",
                           "setInterval(poll, 2000)", "window.location.href = target"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  // Self-contained: nothing is fetched but the core itself.
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
}

}  // namespace
}  // namespace kavio::shell
