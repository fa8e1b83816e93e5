// The frame socket and the Noise socket against the loopback peer.
// Receive: 20,000 frames of 500 B, one websocket message each, through the
// frame socket alone and through the Noise socket (decrypted in place), beside
// a bare Beast read loop of the same messages from the same peer in the same
// run. Goals: frames_per_s >= 10,000 for both sockets, and each at least 0.5x
// the bare loop's frames_per_s.
// Send: 1,000 Noise SendFrame calls from 1 and from 8 threads. Goal: the
// 8-thread time within 2x the 1-thread time.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/socket/noise_socket.hpp"
#include "tobrin/testserver/testserver.hpp"

namespace {

using namespace tobrin;
using namespace tobrin::socket;
namespace ts = tobrin::testserver;
using namespace std::chrono_literals;

// Keep this a multiple of 1,000: the callback in NoiseRig wakes its waiter only on every 1,000th
// frame, so the last frame has to fall on such a step.
constexpr std::size_t kFrames = 20000;
constexpr std::size_t kFrameSize = 500;
constexpr int kSends = 1000;

// The name has 28 characters, and four zero bytes pad it to 32, the SHA-256 digest size, as Noise
// does with names shorter than the hash. The zeros are appended as a counted string because
// construction from a plain literal stops at the first zero.
const std::string kPattern = std::string("Noise_XX_25519_AESGCM_SHA256") + std::string(4, '\0');

Bytes payload(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(kFrameSize);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Puts a three-byte big-endian length before the frame: 500 is 0x0001F4, so the prefix is 00 01 F4
// and the message has 503 bytes. A length above 0xFFFFFF would lose its high bits.
Bytes framed(const Bytes& f) {
  Bytes out;
  out.reserve(3 + f.size());
  out.push_back(static_cast<std::uint8_t>(f.size() >> 16));
  out.push_back(static_cast<std::uint8_t>(f.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(f.size()));
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The same 20,000 plain messages for the frame socket and the bare loop.
const std::vector<Bytes>& plain_messages() {
  static const std::vector<Bytes> m = [] {
    std::vector<Bytes> v;
    Bytes p = payload(1);
    for (std::size_t i = 0; i < kFrames; ++i) v.push_back(framed(p));
    return v;
  }();
  return m;
}

rt::Ctx bounded() { return rt::Context::with_timeout(rt::Context::background(), 120s).first; }

// kIsRate divides the count by the measured time, which is wall time because the receive
// benchmarks set UseRealTime. Paused sections are not counted.
void report(benchmark::State& state, std::size_t frames) {
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_BareBeastReadLoop(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ts::Server srv({});
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    boost::asio::ip::tcp::resolver res(io);
    beast::get_lowest_layer(ws).connect(res.resolve("127.0.0.1", std::to_string(srv.port())));
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    // Compression is negotiated in the upgrade request, so this option has to be set before the
    // handshake.
    ws.set_option(pmd);
    ws.read_message_max(FrameMaxSize);
    ws.handshake("127.0.0.1:" + std::to_string(srv.port()), "/ws/chat");
    srv.wait_connected();
    state.ResumeTiming();
    // Handing the messages to the server is timed in all three receive benchmarks, so its cost
    // weighs on both sides of the comparison.
    for (auto& m : plain_messages()) srv.send(m);
    beast::flat_buffer buf;
    for (std::size_t i = 0; i < kFrames; ++i) {
      // read appends to the buffer. Without the clear it would grow to about 10 MB over 20,000
      // messages of 503 bytes.
      buf.clear();
      ws.read(buf);
      benchmark::DoNotOptimize(buf.data().data());
    }
    total += kFrames;
    state.PauseTiming();
    beast::error_code ec;
    // The error_code overload keeps a failed close from throwing out of the benchmark.
    ws.close(websocket::close_code::normal, ec);
    state.ResumeTiming();
  }
  report(state, total);
}
BENCHMARK(BM_BareBeastReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameSocketReceive(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ts::Server srv({});
    auto fs = FrameSocket::NewFrameSocket(nullptr);
    fs->URL = srv.url();
    if (fs->Connect(bounded())) {
      state.SkipWithError("connect failed");
      break;
    }
    srv.wait_connected();
    auto ctx = bounded();
    state.ResumeTiming();
    for (auto& m : plain_messages()) srv.send(m);
    std::size_t got = 0;
    for (; got < kFrames; ++got) {
      // An empty result or a wrong length ends the loop early. got then stays below kFrames, which
      // marks the run as failed below.
      auto f = fs->Frames.recv(ctx);
      if (!f || f->len != kFrameSize) break;
    }
    state.PauseTiming();
    if (got != kFrames) state.SkipWithError("frames missing");
    total += got;
    fs->Close(1000);
    state.ResumeTiming();
  }
  report(state, total);
}
BENCHMARK(BM_FrameSocketReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Noise socket over a connected frame socket, with the peer's ciphers.
struct NoiseRig {
  // Declared first and so destroyed last: the sockets below go away while the server they talk to
  // still exists.
  ts::Server srv{{}};
  std::shared_ptr<FrameSocket> fs = FrameSocket::NewFrameSocket(nullptr);
  std::shared_ptr<NoiseSocket> ns;
  std::unique_ptr<gcmutil::Cipher> peer_read, peer_write;
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };
  // Shared with the frame callback, which holds its own reference, so a callback that outlives the
  // rig still has a valid counter and mutex.
  std::shared_ptr<Count> count = std::make_shared<Count>();

  // Runs both ends of the key agreement locally, with no handshake messages on the wire. a and b
  // start from the same pattern and header and mix in the same secret, so they reach matching
  // keys; a becomes the socket and b yields the peer's ciphers.
  bool open() {
    fs->URL = srv.url();
    if (fs->Connect(rt::Context::background()) || !srv.wait_connected()) return false;
    NoiseHandshake a, b;
    Bytes secret(32, 5), header(WAConnHeader, WAConnHeader + 4);
    a.Start(kPattern, header);
    b.Start(kPattern, header);
    if (a.MixIntoKey(secret) || b.MixIntoKey(secret) || b.FinalKeys(peer_read, peer_write)) return false;
    auto on_frame = [c = count](const rt::Ctx&, std::span<std::uint8_t> p) {
      benchmark::DoNotOptimize(p.data());
      std::lock_guard lk(c->mu);
      // Waking the waiter once per 1,000 frames keeps most of the signalling cost out of the
      // measurement.
      if (++c->n % 1000 == 0) c->cv.notify_all();
    };
    return !a.Finish(fs, on_frame, nullptr, ns);
  }
  bool wait(std::size_t n) {
    std::unique_lock lk(count->mu);
    // The predicate is checked before sleeping and again at the timeout, so frames counted before
    // this call are not missed. The result is false only if fewer than n have arrived after 120 s.
    return count->cv.wait_for(lk, 120s, [&] { return count->n >= n; });
  }
};

void BM_NoiseSocketReceive(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    NoiseRig r;
    if (!r.open()) {
      state.SkipWithError("noise socket setup failed");
      break;
    }
    Bytes p = payload(1);
    std::vector<Bytes> msgs;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      Bytes ct;
      // The plaintext is cut to 484 bytes because GCM adds a 16-byte tag, which brings the frame
      // back to the 500 bytes of the plain runs. The counter i gives each frame its own IV,
      // starting at 0 for the fresh keys, so the messages must be sent in this order.
      r.peer_write->seal(generateIV(i), Bytes(p.begin(), p.end() - 16), {}, ct);
      msgs.push_back(framed(ct));
    }
    state.ResumeTiming();
    for (auto& m : msgs) r.srv.send(m);
    bool ok = r.wait(kFrames);
    state.PauseTiming();
    if (!ok) state.SkipWithError("frames missing");
    total += kFrames;
    r.ns->Stop(true, false);
    state.ResumeTiming();
  }
  report(state, total);
}
BENCHMARK(BM_NoiseSocketReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 sends in all, split over state.range(0) threads.
void BM_NoiseSend(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    NoiseRig r;
    if (!r.open()) {
      state.SkipWithError("noise socket setup failed");
      break;
    }
    Bytes p = payload(2);
    std::atomic<int> failed{0};
    state.ResumeTiming();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        // Each thread strides through the shared range. With 8 threads, thread 3 takes 3, 11, 19
        // up to 995, which is 125 sends; the total stays 1,000 for any thread count.
        for (int i = t; i < kSends; i += threads)
          if (r.ns->SendFrame(rt::Context::background(), p)) ++failed;
      });
    for (auto& t : ts) t.join();
    state.PauseTiming();
    // Arrival at the peer is checked with the clock stopped, so the measured time covers the
    // SendFrame calls plus starting and joining the threads, not delivery.
    if (failed || !r.srv.wait_messages(kSends)) state.SkipWithError("sends failed");
    r.ns->Stop(true, false);
    state.ResumeTiming();
  }
  state.counters["sends"] = kSends;
}
// Wall time matters here: the sends run on other threads, while the benchmark's own thread mostly
// waits in join.
BENCHMARK(BM_NoiseSend)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
