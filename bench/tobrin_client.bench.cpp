// The client's receive path against the loopback Noise responder: 20,000
// nodes of about 500 B from the Noise socket through the frame handler, the
// handler queue, the node handler and the event dispatch, beside the bare
// Noise socket decrypting the same frames in the same run. Goals: nodes_per_s
// >= 10,000 and at least 0.5x the bare socket's frames_per_s; the process's
// thread count returns to its start (threads_left == 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/socket/noise_socket.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/task.hpp"

namespace {

using namespace tobrin;
namespace ts = tobrin::testserver;
using namespace std::chrono_literals;

constexpr std::size_t kNodes = 20000;

// <ib><offline count="k" p="…"/></ib>, about 500 B encoded.
socket::Bytes node_frame(std::size_t k) {
  binary::Node off{"offline", {{"count", std::to_string(k)}, {"p", std::string(470, 'x')}}, {}};
  binary::Node ib{"ib", {}, binary::NodeList{off}};
  return *binary::Marshal(ib);
}

const std::vector<socket::Bytes>& frames() {
  static const std::vector<socket::Bytes> f = [] {
    std::vector<socket::Bytes> v;
    for (std::size_t k = 1; k <= kNodes; ++k) v.push_back(node_frame(k));
    return v;
  }();
  return f;
}

long process_threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

ts::Chain& chain() {
  static ts::Chain c;
  return c;
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t n = 0;
  void add() {
    std::lock_guard lk(mu);
    if (++n % 1000 == 0) cv.notify_all();
  }
  bool wait(std::size_t want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return n >= want; });
  }
};

std::unique_ptr<ts::Server> responder() {
  ts::Responder r;
  r.cert_chain = chain().encode(ts::key_bytes(r.static_key.Pub));
  ts::Options o;
  o.noise = std::move(r);
  return std::make_unique<ts::Server>(std::move(o));
}

// The Noise socket alone over a plain peer, keys agreed locally: the same
// frames sealed by the peer, decrypted and counted.
void BM_BareNoiseSocket(benchmark::State& state) {
  static const std::string pattern = std::string("Noise_XX_25519_AESGCM_SHA256") + std::string(4, '\0');
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ts::Server srv({});
    auto fs = socket::FrameSocket::NewFrameSocket(nullptr);
    fs->URL = srv.url();
    if (fs->Connect(rt::Context::background()) || !srv.wait_connected()) {
      state.SkipWithError("connect failed");
      break;
    }
    socket::NoiseHandshake a, b;
    socket::Bytes secret(32, 5), header(socket::WAConnHeader, socket::WAConnHeader + 4);
    a.Start(pattern, header);
    b.Start(pattern, header);
    std::unique_ptr<gcmutil::Cipher> peerRead, peerWrite;
    auto count = std::make_shared<Counter>();
    std::shared_ptr<socket::NoiseSocket> ns;
    if (a.MixIntoKey(secret) || b.MixIntoKey(secret) || b.FinalKeys(peerRead, peerWrite) ||
        a.Finish(fs, [count](const rt::Ctx&, std::span<std::uint8_t> p) {
          benchmark::DoNotOptimize(p.data());
          count->add();
        }, nullptr, ns)) {
      state.SkipWithError("noise socket setup failed");
      break;
    }
    std::vector<socket::Bytes> msgs;
    std::uint32_t n = 0;
    for (auto& f : frames()) {
      socket::Bytes ct;
      peerWrite->seal(socket::generateIV(n++), f, {}, ct);
      // The length prefix and the frame, placed into a buffer of their whole size.
      socket::Bytes m(3 + ct.size());
      m[0] = static_cast<std::uint8_t>(ct.size() >> 16);
      m[1] = static_cast<std::uint8_t>(ct.size() >> 8);
      m[2] = static_cast<std::uint8_t>(ct.size());
      std::copy(ct.begin(), ct.end(), m.begin() + 3);
      msgs.push_back(std::move(m));
    }
    state.ResumeTiming();
    for (auto& m : msgs) srv.send(m);
    bool ok = count->wait(kNodes);
    state.PauseTiming();
    if (!ok) state.SkipWithError("frames missing");
    total += kNodes;
    ns->Stop(true, false);
    state.ResumeTiming();
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_ClientReceivePath(benchmark::State& state) {
  std::size_t total = 0;
  const long threadsAtStart = process_threads();
  for (auto _ : state) {
    state.PauseTiming();
    auto srv = responder();
    auto dev = store::memstore::NewDevice(1);
    auto client = NewClient(dev);
    client->WebsocketURL = srv->url();
    auto count = std::make_shared<Counter>();
    client->AddEventHandler([count](const events::Event& e) {
      if (e.Is<events::OfflineSyncCompleted>()) count->add();
    });
    if (client->Connect() || !srv->wait_handshake()) {
      state.SkipWithError("connect failed");
      break;
    }
    state.ResumeTiming();
    for (auto& f : frames()) srv->send_frame(f);
    bool ok = count->wait(kNodes);
    state.PauseTiming();
    if (!ok) state.SkipWithError("nodes missing");
    total += kNodes;
    client->Disconnect();
    state.ResumeTiming();
  }
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  // Idle pool threads retire on their own; wait (bounded) for the count to settle.
  long left = process_threads() - threadsAtStart;
  for (int k = 0; k < 600 && left > 0; ++k) {
    std::this_thread::sleep_for(100ms);
    left = process_threads() - threadsAtStart;
  }
  state.counters["threads_left"] = static_cast<double>(left);
}

}  // namespace

BENCHMARK(BM_BareNoiseSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientReceivePath)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  auto c = types::DefaultServiceConstants();
  c[types::ServiceRole::WACertPubKey] = chain().root_hex();
  types::SetServiceConstants(std::move(c));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
