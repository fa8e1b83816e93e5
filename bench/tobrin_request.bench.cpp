// Info queries against the loopback Noise responder: N queries outstanding
// at once (each with its waiter), answered by the responder in random order
// once all have arrived, beside N bare node round trips (a node out, an ib
// node back, counted by its event) in the same run. Goals: answers_per_s at
// N = 10,000 >= 0.5x the bare round_trips_per_s; us_per_answer at 10,000
// outstanding <= 2x that at 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/testing/iq_answers.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/select.hpp"

namespace {

using namespace tobrin;
namespace ts = tobrin::testserver;
namespace iq = tobrin::test_iq;
using namespace std::chrono_literals;

// One chain per process, built on first use. Main installs its root and each Rig takes its
// responder's certificate from it, so both must come from this same object.
ts::Chain& chain() {
  static ts::Chain c;
  return c;
}

// Counts events from the client's handler while the benchmark thread waits for a total.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // Returns false if fewer than `want` events have come after 120 seconds. The count is checked
  // under the lock before sleeping, so events that arrived earlier are not missed.
  bool wait(std::size_t want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return n >= want; });
  }
};

// Holds the queries of one batch and answers them all, shuffled, once `want` are in.
struct Batch {
  std::mutex mu;
  // Set before the first query goes out. With 10, the first nine queries get no reply and the
  // tenth releases all ten answers.
  std::size_t want = 0;
  std::vector<iq::Frame> held;
  // The fixed seed gives each new Batch the same sequence of shuffles, so runs stay comparable.
  std::mt19937_64 rng{42};
  // Returns the frames to send back for one incoming frame. Anything undecodable or outside the
  // "bench" namespace gets none, and a "bare" query is answered at once without being held.
  std::vector<iq::Frame> take(const iq::Frame& f) {
    auto q = iq::decode(f);
    if (!q || iq::attr(*q, "xmlns") != "bench") return {};
    if (iq::attr(*q, "type") == "bare")
      return {iq::encode(binary::Node{"ib", {}, binary::NodeList{binary::Node{"offline", {{"count", "1"}}, {}}}})};
    std::lock_guard lk(mu);
    held.push_back(iq::encode(iq::result_for(*q, 0)));
    if (held.size() < want) return {};
    std::vector<iq::Frame> out = std::move(held);
    // A moved-from vector has no specified contents, so it is cleared before the next batch.
    held.clear();
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }
};

// The event handler captures `this`, so a Rig must stay where it was built. The destructor
// disconnects in its body, before `events` and the other members are destroyed.
struct Rig {
  std::shared_ptr<Batch> batch = std::make_shared<Batch>();
  std::unique_ptr<ts::Server> srv;
  std::shared_ptr<Client> client;
  Counter events;
  bool ok = false;
  Rig() {
    ts::Responder r;
    r.cert_chain = chain().encode(ts::key_bytes(r.static_key.Pub));
    r.answer = [b = batch](const iq::Frame& f) { return b->take(f); };
    ts::Options o;
    o.noise = std::move(r);
    srv = std::make_unique<ts::Server>(std::move(o));
    client = NewClient(store::memstore::NewDevice(1));
    client->WebsocketURL = srv->url();
    client->AddEventHandler([this](const events::Event& e) {
      if (e.Is<events::OfflineSyncCompleted>()) events.add();
    });
    // Connect returns an error that is true on failure, so the handshake is awaited only after a
    // successful connect.
    ok = !client->Connect() && srv->wait_handshake();
  }
  ~Rig() {
    // Switched off first, so that the disconnect is not followed by a new connection.
    client->EnableAutoReconnect = false;
    client->Disconnect();
  }
};

void BM_BareRoundTrips(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    if (!rig.ok) {
      state.SkipWithError("connect failed");
      break;
    }
    auto ctx = rt::Context::background();
    state.ResumeTiming();
    // All n nodes are sent without waiting in between, so the round trips overlap; the wait then
    // needs one event per node.
    for (std::size_t k = 0; k < n; ++k)
      rig.client->sendNode(ctx, binary::Node{"iq", {{"id", "b" + std::to_string(k)}, {"xmlns", "bench"}, {"type", "bare"}}, {}});
    bool ok = rig.events.wait(n);
    state.PauseTiming();
    if (!ok) state.SkipWithError("answers missing");
    total += n;
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time.
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// N queries sent and waiting together; the timing covers sending, the
// shuffled answers and every waiter receiving its own.
void BM_OutstandingQueries(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  double deliverySeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    if (!rig.ok) {
      state.SkipWithError("connect failed");
      break;
    }
    // Must equal the number of queries: a smaller value would release answers early, a larger one
    // never.
    rig.batch->want = n;
    auto ctx = rt::Context::background();
    std::vector<pendingIQ> pending;
    pending.reserve(n);
    state.ResumeTiming();
    for (std::size_t k = 0; k < n; ++k) {
      infoQuery q;
      q.Namespace = "bench";
      q.Type = "get";
      auto p = rig.client->sendIQAsyncAndGetData(ctx, q);
      if (!p) break;
      pending.push_back(std::move(*p));
    }
    // Taken after the last send, so us_per_answer leaves out the sending that answers_per_s
    // includes.
    const auto sent = std::chrono::steady_clock::now();
    std::size_t got = 0;
    // Waiters are read in sending order although answers arrive shuffled; an early answer stays
    // with its waiter until its turn.
    for (auto& p : pending) {
      auto node = p.waiter.recv(rt::Context::with_timeout(ctx, 120s).first);
      got += node && node->Tag == "iq";
    }
    deliverySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    state.PauseTiming();
    if (got != n) state.SkipWithError("answers missing");
    total += n;
    state.ResumeTiming();
  }
  state.counters["answers_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  // For example, 0.05 s for 10,000 answers is 5 us each. With no completed batch the result is 0
  // instead of a division by zero.
  state.counters["us_per_answer"] = total ? deliverySeconds * 1e6 / static_cast<double>(total) : 0;
}

}  // namespace

BENCHMARK(BM_BareRoundTrips)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The small and the large batch give the two us_per_answer values to compare.
BENCHMARK(BM_OutstandingQueries)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's root has to be installed before any Rig connects. The exit code is 0 whatever the
// counters show.
int main(int argc, char** argv) {
  auto c = types::DefaultServiceConstants();
  c[types::ServiceRole::WACertPubKey] = chain().root_hex();
  types::SetServiceConstants(std::move(c));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
