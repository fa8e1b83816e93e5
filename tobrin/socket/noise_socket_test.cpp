#include "tobrin/socket/noise_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/task.hpp"
#include "tobrin/testing/eventually.h"

using namespace tobrin;
using namespace tobrin::socket;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;

namespace {

using tobrin::test_wait::eventually;

const std::string kNoisePattern = std::string("Noise_XX_25519_AESGCM_SHA256") + std::string(4, '\0');

// A connected Noise socket against the loopback peer, with the peer's keys.
struct Rig {
  ts::Server srv{{}};
  std::shared_ptr<FrameSocket> fs = FrameSocket::NewFrameSocket(nullptr);
  std::shared_ptr<NoiseSocket> ns;
  std::unique_ptr<gcmutil::Cipher> peer_read, peer_write;  // peer opens with the client's write key
  std::uint32_t peer_write_counter = 0;
  // Shared with the handlers, which may run after the rig is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
    std::vector<bool> disconnects;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  std::mutex& mu = st->mu;
  std::condition_variable& cv = st->cv;
  std::vector<Bytes>& got = st->got;
  std::vector<bool>& disconnects = st->disconnects;

  explicit Rig() {
    fs->URL = srv.url();
    EXPECT_FALSE(fs->Connect(rt::Context::background()));
    EXPECT_TRUE(srv.wait_connected());
    NoiseHandshake a, b;
    Bytes secret(32, 5);
    a.Start(kNoisePattern, Bytes(WAConnHeader, WAConnHeader + 4));
    b.Start(kNoisePattern, Bytes(WAConnHeader, WAConnHeader + 4));
    EXPECT_FALSE(a.MixIntoKey(secret));
    EXPECT_FALSE(b.MixIntoKey(secret));
    EXPECT_FALSE(b.FinalKeys(peer_read, peer_write));
    EXPECT_FALSE(a.Finish(
        fs,
        [st = st](const rt::Ctx&, std::span<std::uint8_t> p) {
          std::lock_guard lk(st->mu);
          st->got.emplace_back(p.begin(), p.end());
          st->cv.notify_all();
        },
        [st = st](const rt::Ctx&, const std::shared_ptr<NoiseSocket>&, bool remote) {
          std::lock_guard lk(st->mu);
          st->disconnects.push_back(remote);
          st->cv.notify_all();
        },
        ns));
  }
  Bytes seal(const Bytes& pt, std::uint32_t counter) {
    Bytes ct;
    EXPECT_FALSE(peer_write->seal(generateIV(counter), pt, {}, ct));
    Bytes framed{static_cast<std::uint8_t>(ct.size() >> 16), static_cast<std::uint8_t>(ct.size() >> 8),
                 static_cast<std::uint8_t>(ct.size())};
    framed.insert(framed.end(), ct.begin(), ct.end());
    return framed;
  }
  template <class P>
  bool wait(P p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, p);
  }
};

// Strips the connection header and length prefix of a message the peer got.
Bytes payload(const Bytes& m, bool first) {
  std::size_t skip = (first ? 4 : 0) + 3;
  return Bytes(m.begin() + skip, m.end());
}

}  // namespace

TEST(NoiseSocket, ConcurrentSendsArriveInCounterOrder) {
  Rig r;
  constexpr int kSends = 200;
  std::vector<std::thread> ts;
  for (int i = 0; i < kSends; ++i)
    ts.emplace_back([&, i] {
      Bytes pt{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      EXPECT_FALSE(r.ns->SendFrame(rt::Context::background(), pt));
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(r.srv.wait_messages(kSends));
  auto msgs = r.srv.messages();
  std::set<int> seen;
  for (int n = 0; n < kSends; ++n) {
    Bytes ct = payload(msgs[n], n == 0);
    std::size_t len = 0;
    ASSERT_FALSE(r.peer_read->open_in_place(generateIV(n), ct, {}, len)) << "counter " << n;
    seen.insert(ct[0] | (ct[1] << 8));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSends));
  r.ns->Stop(true, false);
}

TEST(NoiseSocket, CorruptedAndReplayedFramesAreDropped) {
  Rig r;
  Bytes bad = r.seal(Bytes{1}, 0);
  bad.back() ^= 0x40;
  Bytes good = r.seal(Bytes{2}, 1);
  r.srv.send(bad);
  r.srv.send(good);
  r.srv.send(good);  // replay: opened with counter 2, refused
  r.srv.send(r.seal(Bytes{3}, 3));
  ASSERT_TRUE(r.wait([&] { return r.got.size() >= 2; }));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.got, (std::vector<Bytes>{{2}, {3}}));
  }
  r.ns->Stop(true, true);
  ASSERT_TRUE(r.wait([&] { return !r.disconnects.empty(); }));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.disconnects, std::vector<bool>{false});
}

TEST(NoiseSocket, CounterLimitRefusesAndCloses) {
  {
    Rig r;
    r.ns->set_counters_for_test(kCounterLimit - 1, 0);
    EXPECT_FALSE(r.ns->SendFrame(rt::Context::background(), Bytes{1}));
    EXPECT_TRUE(tobrin::Is(r.ns->SendFrame(rt::Context::background(), Bytes{2}), ErrCounterExhausted()));
    EXPECT_FALSE(r.ns->IsConnected());
    ASSERT_TRUE(r.srv.wait_gone());
    EXPECT_EQ(r.srv.messages().size(), 1u);
  }
  {
    Rig r;
    r.ns->set_counters_for_test(0, kCounterLimit);
    r.srv.send(r.seal(Bytes{1}, kCounterLimit));
    ASSERT_TRUE(r.srv.wait_gone());
    EXPECT_TRUE(eventually([&] { return !r.ns->IsConnected(); }));
    std::lock_guard lk(r.mu);
    EXPECT_TRUE(r.got.empty());
  }
}

TEST(NoiseSocket, SendUnderEndedContextEncryptsNothing) {
  Rig r;
  auto [ctx, cancel] = rt::Context::cancellable(rt::Context::background());
  cancel();
  auto e = r.ns->SendFrame(ctx, Bytes{1});
  EXPECT_EQ(e, rt::ErrCanceled());
  // The next frame still uses counter 0.
  ASSERT_FALSE(r.ns->SendFrame(rt::Context::background(), Bytes{7}));
  ASSERT_TRUE(r.srv.wait_messages(1));
  Bytes ct = payload(r.srv.messages()[0], true);
  std::size_t len = 0;
  EXPECT_FALSE(r.peer_read->open_in_place(generateIV(0), ct, {}, len));
  r.ns->Stop(true, false);
}

TEST(NoiseSocket, StopOnceAndNoTaskLeft) {
  {
    Rig r;
    r.ns->Stop(true, false);
    r.ns->Stop(true, true);
    ASSERT_TRUE(r.srv.wait_gone());
    r.fs->Close(1000);
    // Peer frames after Stop are never taken; nothing waits for ever.
    EXPECT_TRUE(eventually([] { return rt::running_tasks() == 0; })) << rt::running_tasks();
    std::lock_guard lk(r.mu);
    EXPECT_TRUE(r.disconnects.empty());
  }
  {
    Rig r;
    r.ns->Stop(false, true);  // keeps the report
    // Nobody takes this frame: the read pump holds it until the socket closes.
    r.srv.send(r.seal(Bytes{1}, 0));
    r.fs->Close(1000);
    ASSERT_TRUE(r.wait([&] { return !r.disconnects.empty(); }));
    EXPECT_TRUE(eventually([] { return rt::running_tasks() == 0; })) << rt::running_tasks();
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.disconnects, std::vector<bool>{false});
    EXPECT_TRUE(r.got.empty());
  }
}
