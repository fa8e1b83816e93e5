#include "tobrin/socket/frame_socket.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

using namespace tobrin;
using namespace tobrin::socket;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;

namespace {

struct Disconnects {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> remote;
  DisconnectFn fn() {
    return [this](const rt::Ctx&, bool r) {
      // Notified under the lock: the test may destroy us as soon as it is released.
      std::lock_guard lk(mu);
      remote.push_back(r);
      cv.notify_all();
    };
  }
  bool wait(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return remote.size() >= n; });
  }
};

rt::Ctx bounded() { return rt::Context::with_timeout(rt::Context::background(), 30s).first; }

std::shared_ptr<FrameSocket> connect_to(ts::Server& srv, Disconnects* d = nullptr, DialSettings ds = {},
                                        std::string host = "127.0.0.1") {
  auto fs = FrameSocket::NewFrameSocket(nullptr, std::move(ds));
  fs->URL = srv.url(host);
  if (d) fs->SetOnDisconnect(d->fn());
  return fs;
}

Bytes frames_of(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (auto& f : frames) {
    out.push_back(f.size() >> 16);
    out.push_back(f.size() >> 8);
    out.push_back(f.size());
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<Bytes> take(FrameSocket& fs, std::size_t n) {
  std::vector<Bytes> out;
  auto ctx = bounded();
  for (std::size_t i = 0; i < n; ++i) {
    auto f = fs.Frames.recv(ctx);
    if (!f) break;
    out.emplace_back(f->data().begin(), f->data().end());
  }
  return out;
}

// A connected TCP socket of this process: its ports and whether Nagle's
// rule is off on it.
struct TcpEnd {
  int local_port = 0, peer_port = 0;
  bool no_delay = false;
};

std::vector<TcpEnd> connected_tcp_ends() {
  std::vector<TcpEnd> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == own) continue;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // a listener
    int type = 0, on = 0;
    socklen_t tl = sizeof type, ol = sizeof on;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &ol) != 0) continue;
    out.push_back({ntohs(local.sin_port), ntohs(peer.sin_port), on != 0});
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Two small writes back to back are the frame socket's common case (a node
// and its follow-up, a server's answer and a notification): with Nagle's
// rule on, the second waits for the peer's delayed ACK of the first.
TEST(FrameSocket, SmallFramesGoOutAtOnceOnBothEnds) {
  ts::Server srv({});
  auto fs = connect_to(srv);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_TRUE(srv.wait_connected());
  const int port = srv.port();
  int clients = 0, servers = 0;
  for (const auto& end : connected_tcp_ends()) {
    if (end.peer_port == port) {
      ++clients;
      EXPECT_TRUE(end.no_delay) << "the client's socket";
    } else if (end.local_port == port) {
      ++servers;
      EXPECT_TRUE(end.no_delay) << "the service's accepted socket";
    }
  }
  EXPECT_EQ(clients, 1);
  EXPECT_EQ(servers, 1);

  // Rounds of one frame out and two back on those sockets: each frame
  // arrives whole and in order. The option itself is what keeps a round
  // from waiting on a delayed ACK; a wall-clock bound here would only
  // measure the machine.
  constexpr int ROUNDS = 30;
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_FALSE(fs->SendFrame(Bytes{static_cast<std::uint8_t>(i)}));
    ASSERT_TRUE(srv.wait_messages(static_cast<std::size_t>(i) + 1));
    srv.send(frames_of({Bytes{1, static_cast<std::uint8_t>(i)}}));
    srv.send(frames_of({Bytes{2, static_cast<std::uint8_t>(i)}}));
    const auto got = take(*fs, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (Bytes{2, static_cast<std::uint8_t>(i)}));
  }
  fs->Close(1000);
}

TEST(FrameSocket, FirstFrameCarriesHeaderAndUpgradeHasHeaders) {
  ts::Server srv({});
  auto fs = connect_to(srv);
  ASSERT_FALSE(fs->Connect(bounded()));
  EXPECT_TRUE(fs->IsConnected());
  EXPECT_TRUE(tobrin::Is(fs->Connect(bounded()), ErrSocketAlreadyOpen()));
  ASSERT_FALSE(fs->SendFrame(Bytes{1, 2}));
  ASSERT_FALSE(fs->SendFrame(Bytes{3}));
  ASSERT_TRUE(srv.wait_messages(2));
  auto m = srv.messages();
  EXPECT_EQ(m[0], (Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 2, 1, 2}));
  EXPECT_EQ(m[1], (Bytes{0, 0, 1, 3}));

  auto h = srv.request_headers();
  auto get = [&](std::string name) {
    std::vector<std::string> v;
    for (auto& [k, val] : h)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) v.push_back(val);
    return v;
  };
  EXPECT_EQ(get("Origin"), std::vector<std::string>{types::service_constant(types::ServiceRole::Origin)});
  EXPECT_EQ(get("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(get("Pragma"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(get("Sec-WebSocket-Extensions"), std::vector<std::string>{"permessage-deflate"});
  EXPECT_EQ(srv.request_target(), "/ws/chat");
  fs->Close(1000);
}

TEST(FrameSocket, ReassemblesAnySplitInOrder) {
  Bytes a(10, 'a'), b(300, 'b'), c(5, 'c'), empty;
  Bytes all = frames_of({a, b, c, empty});
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // message boundaries inside `all`
  } cases[] = {
      {"one message", {}},
      {"b over three", {20, 100, 200}},
      {"1 byte into a prefix", {14}},
      {"2 bytes into a prefix", {15}},
      {"tail+whole+head", {50, 318}},
      {"byte by byte", {}},
  };
  for (auto& cs : cases) {
    ts::Server srv({});
    auto fs = connect_to(srv);
    ASSERT_FALSE(fs->Connect(bounded()));
    ASSERT_TRUE(srv.wait_connected());
    std::vector<std::size_t> cuts = cs.cuts;
    if (std::string(cs.name) == "byte by byte")
      for (std::size_t i = 1; i < all.size(); ++i) cuts.push_back(i);
    std::size_t at = 0;
    cuts.push_back(all.size());
    for (auto cut : cuts) {
      srv.send(Bytes(all.begin() + at, all.begin() + cut));
      at = cut;
    }
    auto got = take(*fs, 4);
    ASSERT_EQ(got.size(), 4u) << cs.name;
    EXPECT_EQ(got[0], a) << cs.name;
    EXPECT_EQ(got[1], b) << cs.name;
    EXPECT_EQ(got[2], c) << cs.name;
    EXPECT_EQ(got[3], empty) << cs.name;
    fs->Close(1000);
  }
}

// A server that speaks as soon as the upgrade is accepted: its first message
// is read before the dialer is back from Connect, and is still handed over
// whole and in order; one that then closes at once ends the connection with
// its frames delivered first.
TEST(FrameSocket, AServerThatSpeaksFirstIsHeardAndItsCloseEndsTheConnection) {
  const Bytes a(7, 'a'), b(200, 'b'), c(3, 'c');
  for (std::uint16_t close : {std::uint16_t{0}, std::uint16_t{1000}}) {
    SCOPED_TRACE(close);
    for (int round = 0; round < 20; ++round) {
      ts::Options o;
      o.greeting = {frames_of({a, b}), frames_of({c})};
      o.close_after_greeting = close;
      ts::Server srv(o);
      Disconnects d;
      auto fs = connect_to(srv, &d);
      ASSERT_FALSE(fs->Connect(bounded()));
      auto got = take(*fs, 3);
      ASSERT_EQ(got.size(), 3u) << round;
      EXPECT_EQ(got[0], a);
      EXPECT_EQ(got[1], b);
      EXPECT_EQ(got[2], c);
      if (close) {
        ASSERT_TRUE(d.wait(1)) << round;
        EXPECT_FALSE(fs->IsConnected());
      } else {
        EXPECT_TRUE(fs->IsConnected());
      }
      // Ours when the server did not close: reported before d goes away.
      fs->Close(1000);
      ASSERT_TRUE(d.wait(1)) << round;
      std::lock_guard lk(d.mu);
      EXPECT_EQ(d.remote, std::vector<bool>{close != 0});
    }
  }
}

TEST(FrameSocket, SizeLimit) {
  ts::Server srv({});
  auto fs = connect_to(srv);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_FALSE(fs->SendFrame(Bytes(FrameMaxSize - 1, 7)));
  auto e = fs->SendFrame(Bytes(FrameMaxSize, 7));
  ASSERT_TRUE(tobrin::Is(e, ErrFrameTooLarge()));
  EXPECT_EQ(e.message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  ASSERT_TRUE(srv.wait_messages(1));
  EXPECT_EQ(srv.messages()[0].size(), 4 + 3 + FrameMaxSize - 1);
  ASSERT_FALSE(fs->SendFrame(Bytes{1}));
  ASSERT_TRUE(srv.wait_messages(2));
  EXPECT_EQ(srv.messages().size(), 2u);  // the refused frame wrote nothing
  fs->Close(1000);
  EXPECT_TRUE(tobrin::Is(fs->SendFrame(Bytes{1}), ErrSocketClosed()));
}

TEST(FrameSocket, DialFailures) {
  // Closed port.
  {
    std::string url;
    {
      ts::Server srv({});
      url = srv.url();
    }
    auto fs = FrameSocket::NewFrameSocket(nullptr);
    fs->URL = url;
    auto e = fs->Connect(bounded());
    ASSERT_TRUE(tobrin::Is(e, ErrDialFailed()));
    EXPECT_EQ(e.message().rfind("failed to dial whatsapp web websocket: ", 0), 0u) << e.message();
    EXPECT_EQ(As<ErrWithStatusCode>(e), nullptr);
    EXPECT_FALSE(fs->IsConnected());
  }
  // Upgrade refused with a status.
  {
    ts::Server srv({.reject_status = 503});
    auto fs = connect_to(srv);
    auto e = fs->Connect(bounded());
    ASSERT_TRUE(tobrin::Is(e, ErrDialFailed()));
    auto* st = As<ErrWithStatusCode>(e);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->StatusCode, 503);
    // The record's message is the dial error's own.
    EXPECT_EQ(e.message(), "failed to dial whatsapp web websocket: " + st->err.message());
  }
  // Plain websocket only to loopback, refused before dialling.
  {
    auto fs = FrameSocket::NewFrameSocket(nullptr);
    fs->URL = "ws://192.0.2.1:80/ws/chat";
    auto e = fs->Connect(bounded());
    ASSERT_TRUE(tobrin::Is(e, ErrDialFailed()));
    EXPECT_NE(e.message().find("refusing plain websocket"), std::string::npos);
  }
}

TEST(FrameSocket, TlsVerifiesChainAndHostName) {
  auto ca = ts::make_test_ca();
  auto other_ca = ts::make_test_ca("another CA");
  auto [cert, key] = ca.issue({"localhost"}, {"127.0.0.1"});
  auto [wrong_cert, wrong_key] = ca.issue({"other.example"}, {});
  struct Case {
    const char* name;
    std::string cert, key, trust;
    bool ok;
  } cases[] = {
      {"test CA", cert, key, ca.ca_pem, true},
      {"unknown CA", cert, key, other_ca.ca_pem, false},
      {"no extra anchor", cert, key, "", false},
      {"other host name", wrong_cert, wrong_key, ca.ca_pem, false},
  };
  for (auto& c : cases) {
    ts::Server srv({.tls = true, .cert_pem = c.cert, .key_pem = c.key});
    DialSettings ds;
    if (!c.trust.empty()) ds.extra_ca_pem.push_back(c.trust);
    auto fs = connect_to(srv, nullptr, ds, "localhost");
    auto e = fs->Connect(bounded());
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.message();
    if (c.ok) {
      EXPECT_EQ(srv.sni(), "localhost");
      ASSERT_FALSE(fs->SendFrame(Bytes{9}));
      ASSERT_TRUE(srv.wait_messages(1));
      fs->Close(1000);
    } else {
      EXPECT_TRUE(tobrin::Is(e, ErrDialFailed())) << c.name;
    }
  }
}

TEST(FrameSocket, CloseReportsOnceWithOrigin) {
  {
    ts::Server srv({});
    Disconnects d;
    auto fs = connect_to(srv, &d);
    ASSERT_FALSE(fs->Connect(bounded()));
    fs->Close(1000);
    fs->Close(1000);
    ASSERT_TRUE(d.wait(1));
    ASSERT_TRUE(srv.wait_gone());
    EXPECT_EQ(srv.close_code_received().value_or(0), 1000);
    EXPECT_TRUE(fs->Context()->done().is_set());
    rt::TaskGroup g;  // let any stray report arrive before counting
    g.spawn("settle", [] {});
    g.wait_for(30s);
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.remote, std::vector<bool>{false});
  }
  for (bool drop : {false, true}) {
    ts::Server srv({});
    Disconnects d;
    auto fs = connect_to(srv, &d);
    ASSERT_FALSE(fs->Connect(bounded()));
    ASSERT_TRUE(srv.wait_connected());
    if (drop)
      srv.drop();
    else
      srv.close(1000);
    ASSERT_TRUE(d.wait(1));
    EXPECT_FALSE(fs->IsConnected());
    fs->Close(1000);
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.remote, std::vector<bool>{true});
  }
}

TEST(FrameSocket, BadInputEndsCleanly) {
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, bool>> msgs;  // bytes, text
    std::size_t frames;
  } cases[] = {
      {"huge prefix then close", {{Bytes{0xff, 0xff, 0xff, 1, 2}, false}}, 0},
      {"partial header at the end", {{Bytes{0, 0}, false}}, 0},
      {"text message ignored", {{Bytes{'h', 'i'}, true}, {frames_of({Bytes{5}}), false}}, 1},
      {"1000 empty frames", {}, 1000},
  };
  cases[3].msgs.push_back({Bytes(3000, 0), false});
  for (auto& c : cases) {
    ts::Server srv({});
    Disconnects d;
    auto fs = connect_to(srv, &d);
    ASSERT_FALSE(fs->Connect(bounded()));
    ASSERT_TRUE(srv.wait_connected());
    for (auto& [m, text] : c.msgs) srv.send(m, text);
    EXPECT_EQ(take(*fs, c.frames).size(), c.frames) << c.name;
    srv.close(1000);
    ASSERT_TRUE(d.wait(1)) << c.name;
    // No task is left waiting: the pump, its close and the report all end.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (rt::running_tasks() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rt::running_tasks(), 0u) << c.name;
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.remote.size(), 1u) << c.name;
  }
}

TEST(FrameSocket, OversizeMessageEndsConnection) {
  ts::Server srv({});
  Disconnects d;
  auto fs = connect_to(srv, &d);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_TRUE(srv.wait_connected());
  srv.send(Bytes(FrameMaxSize + 1, 0));
  ASSERT_TRUE(d.wait(1));
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.remote, std::vector<bool>{true});
}

TEST(FrameSocket, UntakenFrameDoesNotHoldThePumpAfterClose) {
  ts::Server srv({});
  auto fs = connect_to(srv);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_TRUE(srv.wait_connected());
  srv.send(frames_of({Bytes{1}, Bytes{2}}));
  // Nobody reads Frames; closing must still end the pump.
  rt::TaskGroup g;
  std::weak_ptr<FrameSocket> w = fs;
  fs->Close(1000);
  fs.reset();
  // The pump and the close task hold the socket; both end.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!w.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(w.expired());
}

namespace {

// One unmasked server frame: the first byte (FIN, opcode), the length, the payload.
Bytes ws_frame(std::uint8_t first, const Bytes& payload) {
  Bytes out{first};
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes close_body(std::uint16_t code, const std::string& reason = {}) {
  Bytes out{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// A server's close is answered with a close of our own, and the connection
// ends at once even when the server keeps its TCP side open afterwards; a
// malformed close ends it as a protocol error, never as a wait.
TEST(FrameSocket, AServersCloseEndsTheConnectionAtOnce) {
  struct Case {
    const char* name;
    Bytes wire;          // sent past the websocket layer, the server then holds the connection
    std::uint16_t beast_close = 0;  // else: the server's own close handshake with this code
    std::string reason;
    std::uint16_t answer;  // the code of the close we send back, 0 for none
  };
  const std::vector<Case> cases = {
      {"1000", ws_frame(0x88, close_body(1000)), 0, "", 1000},
      {"1001", ws_frame(0x88, close_body(1001)), 0, "", 1001},
      {"1000 with a reason text", ws_frame(0x88, close_body(1000, "server restarting")), 0, "", 1000},
      {"a close handshake of 1001 with a reason", {}, 1001, "going away", 1001},
      {"a close body of one byte", ws_frame(0x88, Bytes{0x03}), 0, "", 1002},
      {"a close of 126 bytes", ws_frame(0x88, joined(close_body(1000), Bytes(124, 'x'))), 0, "", 1002},
      {"code 999", ws_frame(0x88, close_body(999)), 0, "", 1002},
      {"code 1005", ws_frame(0x88, close_body(1005)), 0, "", 1002},
      {"code 5000, failed without an answer", ws_frame(0x88, close_body(5000)), 0, "", 0},
      {"a close inside a fragmented message",
       joined(ws_frame(0x02, Bytes{0, 0, 4, 1}), ws_frame(0x88, close_body(1000))), 0, "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::Server srv({});
    Disconnects d;
    auto fs = connect_to(srv, &d);
    ASSERT_FALSE(fs->Connect(bounded()));
    ASSERT_TRUE(srv.wait_connected());
    rt::Ctx conn = fs->Context();
    const auto t0 = std::chrono::steady_clock::now();
    if (c.beast_close)
      srv.close(c.beast_close, c.reason);
    else
      srv.send_raw(c.wire, true);
    {
      auto limit = rt::Context::with_timeout(rt::Context::background(), 10s).first;
      auto ended = rt::on_done(conn);
      auto late = rt::on_done(limit);
      ASSERT_EQ(rt::select(ended, late), 0u) << "the connection did not end";
    }
    // Well under the 10 s bound above, with room for two loaded cores.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(d.wait(1));
    EXPECT_FALSE(fs->IsConnected());
    ASSERT_TRUE(srv.wait_gone());
    EXPECT_EQ(srv.close_code_received().value_or(0), c.answer);
    // The frame in progress is never delivered.
    EXPECT_FALSE(fs->Frames.try_recv());
    fs->Close(1000);
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.remote, std::vector<bool>{true});
  }
}

namespace {

// Runs of one byte, one message each, of every length up to a few read
// chunks: compressed, some of them end in a match that crosses the end of
// the reader's output chunk after its last input byte was taken.
std::vector<Bytes> compressible_messages() {
  std::vector<Bytes> out;
  for (std::size_t n = 1; n <= 4000; ++n) out.emplace_back(n, static_cast<std::uint8_t>(n % 3 == 0 ? 0 : 'x'));
  return out;
}

}  // namespace

// Each message from the server arrives whole, however its compressed form
// lines up with the client's buffers, and none ends the connection.
TEST(FrameSocket, CompressibleMessagesFromTheServerArriveWhole) {
  const std::vector<Bytes> msgs = compressible_messages();
  ts::Server srv({});
  Disconnects d;
  auto fs = connect_to(srv, &d);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_TRUE(srv.wait_connected());
  for (const Bytes& m : msgs) srv.send(frames_of({m}));
  // Ends early when the connection does: its frames not yet taken are dropped.
  auto ctx = rt::Context::with_timeout(fs->Context(), 30s).first;
  std::size_t i = 0;
  for (; i < msgs.size(); ++i) {
    auto f = fs->Frames.recv(ctx);
    if (!f) break;
    ASSERT_EQ(Bytes(f->data().begin(), f->data().end()), msgs[i]) << i;
  }
  EXPECT_EQ(i, msgs.size()) << "frames taken before the connection ended";
  EXPECT_TRUE(fs->IsConnected());
  fs->Close(1000);
  ASSERT_TRUE(d.wait(1));
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.remote, std::vector<bool>{false});
}

// The same messages from the client: the fake service reads each whole.
TEST(FrameSocket, CompressibleMessagesFromTheClientArriveWhole) {
  const std::vector<Bytes> msgs = compressible_messages();
  ts::Server srv({});
  auto fs = connect_to(srv);
  ASSERT_FALSE(fs->Connect(bounded()));
  ASSERT_TRUE(srv.wait_connected());
  for (const Bytes& m : msgs)
    if (fs->SendFrame(m)) break;  // the server ended the connection: counted below
  // Bounded by the server's end too: a read it fails ends the connection.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (srv.messages().size() < msgs.size() && !srv.wait_gone(10ms) && std::chrono::steady_clock::now() < end) {
  }
  const auto got = srv.messages();
  ASSERT_EQ(got.size(), msgs.size()) << "messages read before the server's end";
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    Bytes want = frames_of({msgs[i]});
    if (i == 0) want.insert(want.begin(), {0x57, 0x41, 0x06, 0x03});
    ASSERT_EQ(got[i], want) << i;
  }
  EXPECT_FALSE(srv.wait_gone(0ms));
  fs->Close(1000);
}

// The frame socket writes its messages as stored blocks; a client that
// deflates them at the library's default level still has each read whole by
// the fake service.
TEST(FrameSocket, DeflatedMessagesFromAnotherClientArriveWhole) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  const std::vector<Bytes> msgs = compressible_messages();
  ts::Server srv({});
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::get_lowest_layer(ws).connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), srv.port()));
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  ws.set_option(pmd);
  ws.handshake("127.0.0.1:" + std::to_string(srv.port()), "/ws/chat");
  ws.binary(true);
  beast::error_code ec;
  for (const Bytes& m : msgs)
    if (ws.write(boost::asio::buffer(m), ec), ec) break;  // the server ended the connection: counted below
  auto end = std::chrono::steady_clock::now() + 30s;
  while (srv.messages().size() < msgs.size() && !srv.wait_gone(10ms) && std::chrono::steady_clock::now() < end) {
  }
  const auto got = srv.messages();
  ASSERT_EQ(got.size(), msgs.size()) << "messages read before the server's end";
  for (std::size_t i = 0; i < msgs.size(); ++i) ASSERT_EQ(got[i], msgs[i]) << i;
  EXPECT_FALSE(srv.wait_gone(0ms));
  ws.close(websocket::close_code::normal, ec);
}
