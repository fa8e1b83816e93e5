#include "http/frame.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/peers/peer_process.hpp"
#include "store/kept.hpp"
#include "store/tally.hpp"
#include "webserver/test_client.hpp"

namespace ws = kavio::webserver;
namespace http = kavio::http;
using std::chrono::milliseconds;
using ws::testing::Client;
using ws::testing::request;

namespace {

// A frame server whose /block requests wait until the test opens the gate;
// everything else answers 200 at once.
class FrameFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    open_gate();
    stop();
  }

  void start(http::HttpServer::Options o) {
    server_ = std::make_unique<http::HttpServer>(o, [this](http::Exchange& ex) {
      if (ex.request().path == "/block") {
        std::unique_lock<std::mutex> lock(mu_);
        ++blocked_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      ex.send(200, "ok", "text/plain");
    });
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void stop() {
    if (!server_) return;
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  void wait_blocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_ >= n; }));
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  static std::string get(const std::string& path) { return request("GET", path, {"Host: 127.0.0.1"}); }
  int port() const { return server_->port(); }

  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool open_ = false;
};

http::HttpServer::Options options(std::size_t cap, std::optional<milliseconds> head, std::optional<milliseconds> idle) {
  http::HttpServer::Options o;
  o.max_connections = cap;
  o.head_timeout = head;
  o.idle_timeout = idle;
  return o;
}

// A signal caught by the reading thread ends its recv with EINTR (always,
// with SO_RCVTIMEO set); the client reads on to the reply instead of
// taking the interruption for a connection closed without one.
TEST_F(FrameFixture, AClientReadInterruptedByASignalReadsOnToTheReply) {
  struct sigaction quiet {}, before {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  start(options(0, std::nullopt, std::nullopt));
  std::atomic<pid_t> tid{0};
  ws::testing::Response got;
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Client c(port());
    c.set_timeout(60);
    c.send(get("/block"));
    got = c.read_response();
  });
  wait_blocked(1);
  // Signal only once the reader sits in its recv (system call 45 on x86-64,
  // the first field of the thread's syscall file).
  const auto in_recv = [&] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    std::string nr;
    return f >> nr && nr == std::to_string(SYS_recvfrom);
  };
  const bool waiting = kavio::testing::peers::wait_until(in_recv, std::chrono::seconds(30));
  // Three interruptions, each once the reader is back in its recv.
  for (int i = 0; waiting && i < 3; ++i) {
    if (i > 0 && !kavio::testing::peers::wait_until(in_recv, std::chrono::seconds(30))) break;
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  open_gate();
  reader.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(waiting) << "the reader never reached its recv";
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
}

TEST_F(FrameFixture, AHeadThatNeverEndsIsClosedAtItsTimeOut) {
  start(options(0, milliseconds(300), std::nullopt));
  // Silent from the start, silent after a part of a head, and a dribble
  // that keeps sending bytes: the time-out counts from the connection's
  // start, not from the last byte.
  Client empty(port());
  Client silent(port());
  silent.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Client dribble(port());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    dribble.send("X");
    closed = dribble.closed_by_peer(50);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(silent.closed_by_peer(30000));
  EXPECT_TRUE(empty.closed_by_peer(30000));
}

TEST_F(FrameFixture, AnIdleKeptAliveConnectionIsClosedButABusyOneIsNot) {
  start(options(0, milliseconds(200), milliseconds(200)));
  Client idle(port());
  idle.send(get("/"));
  EXPECT_EQ(idle.read_response().status, 200);
  EXPECT_TRUE(idle.closed_by_peer(30000));

  Client busy(port());
  busy.send(get("/block"));
  wait_blocked(1);
  // Well past both time-outs while its request is handled: still open.
  EXPECT_FALSE(busy.closed_by_peer(1000));
  open_gate();
  EXPECT_EQ(busy.read_response().status, 200);
}

TEST_F(FrameFixture, AtTheCapTheLongestWaitingConnectionGoesFirst) {
  start(options(3, std::nullopt, std::nullopt));
  Client b(port());   // still sending its head
  b.send("GET / HTTP/1.1\r\n");
  Client a(port());   // kept alive after one answer: waiting since then
  a.send(get("/"));
  ASSERT_EQ(a.read_response().status, 200);
  Client c(port());   // in flight: never evicted
  c.send(get("/block"));
  wait_blocked(1);

  Client d(port());
  d.send(get("/"));
  EXPECT_EQ(d.read_response().status, 200);
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_FALSE(a.closed_by_peer(100));

  Client e(port());
  e.send(get("/"));
  EXPECT_EQ(e.read_response().status, 200);
  EXPECT_TRUE(a.closed_by_peer());
  d.send(get("/"));   // d waited less long than a: kept
  EXPECT_EQ(d.read_response().status, 200);

  open_gate();
  EXPECT_EQ(c.read_response().status, 200);
}

TEST_F(FrameFixture, WithEverySlotBusyAcceptingWaitsForOneToFree) {
  start(options(1, std::nullopt, std::nullopt));
  Client c(port());
  c.send(get("/block"));
  wait_blocked(1);
  Client d(port());   // queued by the kernel, not yet accepted
  d.send(get("/"));
  d.set_timeout(1);
  EXPECT_EQ(d.read_response().status, 0);
  open_gate();
  EXPECT_EQ(c.read_response().status, 200);
  d.set_timeout(30);
  EXPECT_EQ(d.read_response().status, 200);   // c went idle and made room
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(FrameFixture, DrainClosesWaitingConnectionsAndAbandonsSlowRequests) {
  start(options(0, std::nullopt, std::nullopt));
  Client idle(port());
  idle.send(get("/"));
  ASSERT_EQ(idle.read_response().status, 200);
  Client slow(port());
  slow.send(get("/block"));
  wait_blocked(1);

  server_->shutdown();
  thread_.join();
  EXPECT_THROW(Client late(port()), std::runtime_error);   // no longer accepting

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->drain(milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(slow.read_response().status, 0);   // abandoned: no answer can go out
  open_gate();                                  // the handler may now end, and the server with it
}

TEST_F(FrameFixture, DrainLetsARequestThatEndsInTimeAnswer) {
  start(options(0, std::nullopt, std::nullopt));
  Client slow(port());
  slow.send(get("/block"));
  wait_blocked(1);
  server_->shutdown();
  thread_.join();
  std::thread opener([&] { open_gate(); });
  EXPECT_TRUE(server_->drain(std::chrono::seconds(30)));
  opener.join();
  EXPECT_EQ(slow.read_response().status, 200);
  EXPECT_EQ(server_->live_connections(), 0u);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST_F(FrameFixture, KeptAliveConnectionsWaitWithoutAThreadEachAndHeldRequestsStallNoOther) {
  start(options(0, std::nullopt, std::nullopt));
  const std::size_t before = threads_of_this_process();
  constexpr std::size_t clients = 200;
  std::vector<std::unique_ptr<Client>> kept;
  for (std::size_t i = 0; i < clients; ++i) {
    kept.push_back(std::make_unique<Client>(port()));
    kept.back()->send(get("/"));
    ASSERT_EQ(kept.back()->read_response().status, 200);
  }
  // Waiting for their next request, they hold a socket each but no thread:
  // the server's threads are a small pool, not one per connection.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return threads_of_this_process() <= before + 40; },
                                                std::chrono::seconds(30)))
      << threads_of_this_process() << " threads, " << before << " before";
  EXPECT_EQ(server_->live_connections(), clients);

  // More held requests than the pool has workers: the pool grows, and every
  // other connection is still answered meanwhile.
  constexpr int held = 24;
  for (int i = 0; i < held; ++i) kept[i]->send(get("/block"));
  wait_blocked(held);
  for (std::size_t i = held; i < clients; i += 16) {
    kept[i]->send(get("/"));
    EXPECT_EQ(kept[i]->read_response().status, 200);
  }
  open_gate();
  for (int i = 0; i < held; ++i) EXPECT_EQ(kept[i]->read_response().status, 200);
  // Kept alive through all of it: each connection answers again.
  for (auto& c : kept) c->send(get("/"));
  for (auto& c : kept) EXPECT_EQ(c->read_response().status, 200);
}

// Clients that send the start of a head and then nothing hold a socket
// each, not a worker: a fresh connection beside them is answered while they
// are held, and each held head, once finished, is answered from the bytes
// it sent before.
TEST_F(FrameFixture, HeadsThatStopHalfwayHoldNoWorkerAndAFreshConnectionIsAnswered) {
  start(options(0, std::chrono::seconds(120), std::nullopt));
  const std::size_t before = threads_of_this_process();
  constexpr std::size_t held = 300;
  std::vector<std::unique_ptr<Client>> slow;
  for (std::size_t i = 0; i < held; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    slow.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] { return server_->live_connections() == held; },
                                                std::chrono::seconds(30)))
      << server_->live_connections() << " of " << held << " accepted";
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return threads_of_this_process() <= before + 40; },
                                                std::chrono::seconds(30)))
      << threads_of_this_process() << " threads, " << before << " before";

  const auto asked = std::chrono::steady_clock::now();
  Client fresh(port());
  fresh.send(get("/"));
  EXPECT_EQ(fresh.read_response().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(server_->live_connections(), held + 1);

  // The rest of each head comes: the last one's line ends in a bare LF.
  for (std::size_t i = 0; i + 1 < held; ++i) slow[i]->send("Accept: */*\r\n\r\n");
  slow.back()->send("Accept: */*\n\r\n");
  for (std::size_t i = 0; i + 1 < held; ++i) EXPECT_EQ(slow[i]->read_response().status, 200) << "held " << i;
  EXPECT_EQ(slow.back()->read_response().status, 400);
  EXPECT_TRUE(slow.back()->closed_by_peer());
}

// Handlers lease kept store connections on whichever thread serves them; the
// server's end waits for those threads, so no database file is still open
// once it is gone (a folder removed then loses no file under a closing one).
TEST(HttpServerEnd, NoStoreConnectionAHandlerKeptOutlivesTheServer) {
  const auto dir = std::filesystem::temp_directory_path() / ("kavio-frame-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "kept.db").string();
  auto open_on = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      const auto target = std::filesystem::read_symlink(e.path(), lec).string();
      n += !lec && target.rfind(dir.string(), 0) == 0;
    }
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<http::HttpServer>(http::HttpServer::Options{}, [&](http::Exchange& ex) {
      auto con = kavio::store::kept_db(db);
      con.exec("CREATE TABLE IF NOT EXISTS hits (n INTEGER)");
      con.exec("INSERT INTO hits VALUES (1)");
      ex.send(200, "ok", "text/plain");
    });
    std::thread serving([&] { server->serve_forever(); });
    {
      // Kept alive between requests, so workers as well as connection
      // threads serve them.
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(server->port()));
      for (int pass = 0; pass < 4; ++pass)
        for (auto& c : clients) {
          c->send(request("GET", "/", {"Host: 127.0.0.1"}));
          ASSERT_EQ(c->read_response().status, 200);
        }
    }
    server->shutdown();
    serving.join();
    server.reset();
    EXPECT_EQ(open_on(), 0u) << "round " << round;
  }
  std::filesystem::remove_all(dir);
}

// A fresh connection waits for its first bytes without a thread, and a pool
// worker serves it: one request per connection, as many clients make them,
// still runs on a few long-lived threads whose kept store connections stay
// open from one client connection to the next.
TEST(HttpServerPool, FreshConnectionsAreServedByWorkersThatKeepTheirStoreConnections) {
  const auto dir = std::filesystem::temp_directory_path() / ("kavio-frame-pool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "kept.db").string();
  std::mutex mu;
  std::set<std::string> names;
  std::set<std::thread::id> serving_threads;
  auto server = std::make_unique<http::HttpServer>(http::HttpServer::Options{}, [&](http::Exchange& ex) {
    auto con = kavio::store::kept_db(db);
    con.exec("CREATE TABLE IF NOT EXISTS hits (n INTEGER)");
    con.exec("INSERT INTO hits VALUES (1)");
    con.commit();
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(mu);
      names.insert(name);
      serving_threads.insert(std::this_thread::get_id());
    }
    ex.send(200, "ok", "text/plain");
  });
  std::thread serving([&] { server->serve_forever(); });
  constexpr int connections = 60;
  const auto opened_before = kavio::store::connections_opened();
  for (int i = 0; i < connections; ++i) {
    Client c(server->port());
    c.send(request("GET", "/", {"Host: 127.0.0.1", "Connection: close"}));
    ASSERT_EQ(c.read_response().status, 200) << "connection " << i;
  }
  const auto opened = kavio::store::connections_opened() - opened_before;
  server->shutdown();
  serving.join();
  server.reset();
  EXPECT_EQ(names, std::set<std::string>{"kavio-http-work"});
  EXPECT_LE(opened, serving_threads.size());
  EXPECT_LT(serving_threads.size(), static_cast<std::size_t>(connections) / 2);
  std::filesystem::remove_all(dir);
}

// A body sent in pieces is the body send() gives, byte for byte, head
// included (also for HEAD); pieces past the length are dropped, and a body
// short of its length ends the connection instead of leaving the client
// waiting for the rest.
TEST(HttpExchange, ABodySentInPiecesIsTheBodySentWhole) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += "piece " + std::to_string(i) + (i % 7 ? " " : "\n");
  // Piece sizes from one byte to past the frame's write size.
  const std::vector<std::size_t> sizes = {1, 2, 100, 65535, 65536, 65537, 3, 140000};
  const auto in_pieces = [&](std::string_view text) {
    return [text, &sizes](const http::Exchange::PieceSink& sink) {
      std::size_t at = 0;
      for (std::size_t i = 0; at < text.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], text.size() - at);
        sink(text.substr(at, n));
        at += n;
      }
    };
  };
  http::HttpServer server(http::HttpServer::Options{}, [&](http::Exchange& ex) {
    const std::string& path = ex.request().path;
    if (path == "/whole") return ex.send(200, body, "text/plain");
    if (path == "/pieces") return ex.send_pieces(200, "text/plain", body.size(), in_pieces(body));
    if (path == "/more") {
      return ex.send_pieces(200, "text/plain", body.size(), [&](const http::Exchange::PieceSink& sink) {
        in_pieces(body)(sink);
        sink("past the length");
      });
    }
    if (path == "/short") return ex.send_pieces(200, "text/plain", body.size() + 10, in_pieces(body));
    ex.send(404, "", "text/plain");
  });
  std::thread serving([&] { server.serve_forever(); });
  const auto raw = [&](const std::string& method, const std::string& path) {
    Client c(server.port());
    c.send(request(method, path, {"Host: 127.0.0.1", "Connection: close"}));
    std::string all;
    for (std::string got; !(got = c.read_some()).empty();) all += got;
    return all;
  };
  const std::string whole = raw("GET", "/whole");
  ASSERT_GT(whole.size(), body.size());
  EXPECT_EQ(raw("GET", "/pieces"), whole);
  EXPECT_EQ(raw("GET", "/more"), whole);
  EXPECT_EQ(raw("HEAD", "/pieces"), raw("HEAD", "/whole"));
  {
    // Kept alive: the next request on the connection is framed after the body.
    Client c(server.port());
    c.send(request("GET", "/more", {"Host: 127.0.0.1"}));
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    c.send(request("GET", "/pieces", {"Host: 127.0.0.1"}));
    EXPECT_EQ(c.read_response().body, body);
    c.send(request("GET", "/short", {"Host: 127.0.0.1"}));
    const auto cut = c.read_response();
    EXPECT_EQ(cut.header("Content-Length").value_or(""), std::to_string(body.size() + 10));
    EXPECT_EQ(cut.body, body);
    EXPECT_TRUE(c.closed_by_peer());
  }
  server.shutdown();
  serving.join();
}

}  // namespace

