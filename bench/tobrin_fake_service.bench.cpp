// The loopback service's relay: 1,000 message stanzas from one logged-in
// device to another connected one (decoded, logged in full, re-addressed,
// queued, sent on and acknowledged), beside the same 1,000 frames through
// the bare Noise echo of the loopback server in the same run (both timed to
// the last frame's arrival at the other client). Goal: deliveries_per_s
// >= 0.5x frames_per_s. And 10,000 deliveries queued for a device that is not
// connected: the process's heap growth per byte of the queued frames, goal
// bytes_per_frame_byte <= 2.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <cstdio>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/testserver/service_host.hpp"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/jid.h"

namespace {

using namespace tobrin;
namespace ts = tobrin::testserver;
using namespace std::chrono_literals;

constexpr std::size_t kRelayed = 1000;
constexpr std::size_t kQueued = 10000;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-service-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One service per process: it sets the root key the clients trust.
ts::ServiceHost& host() {
  static TempDir dir;
  static ts::ServiceHost h({.dir = dir.path / "state", .contacts = 2, .refs = 1, .media_conn = {}});
  return h;
}

types::JID pn(const std::string& user, std::uint16_t device = 0) {
  types::JID j = types::NewJID(user, types::PhoneServer());
  j.Device = device;
  return j;
}

// A device's connection after its handshake, with the queue its nodes arrive on.
struct Raw {
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::shared_ptr<socket::FrameSocket> fs = socket::FrameSocket::NewFrameSocket(nullptr);
  std::optional<NodeQueue> queue;
  Raw(const std::string& url, std::optional<types::JID> id) {
    client->Store = store::memstore::NewDevice(7);
    if (id) client->Store->ID = *id;
    fs->URL = url;
    if (fs->Connect(rt::Context::background())) throw std::runtime_error("connect");
    std::unique_lock lk(client->socketLock);
    auto r = client->doHandshake(fs, keys::NewKeyPair());
    if (!r) throw std::runtime_error("handshake: " + r.error().message());
    queue = *r;
  }
  ~Raw() {
    std::shared_ptr<socket::NoiseSocket> ns;
    {
      std::unique_lock lk(client->socketLock);
      ns = client->socket;
    }
    if (ns) ns->Stop(true, false);
    fs->Close(0);
  }
  // Waits for n nodes with this tag, dropping others.
  bool take(const std::string& tag, std::size_t n) {
    auto [ctx, cancel] = rt::Context::with_timeout(rt::Context::background(), 120s);
    std::size_t got = 0;
    while (got < n) {
      auto node = queue->recv(ctx);
      if (!node) {
        std::fprintf(stderr, "%s: %zu of %zu\n", tag.c_str(), got, n);
        return false;
      }
      got += node->Tag == tag;
    }
    cancel();
    return true;
  }
};

binary::Node stanza(std::size_t k, const types::JID& to_device) {
  binary::Node enc{"enc", {{"type", std::string("msg")}, {"v", std::string("2")}}, binary::Bytes(400, 0x5a)};
  binary::Node to{"to", {{"jid", to_device}}, binary::NodeList{enc}};
  return binary::Node{"message",
                      {{"id", "BENCH" + std::to_string(k)}, {"to", to_device.ToNonAD()}, {"type", std::string("text")}},
                      binary::NodeList{binary::Node{"participants", {}, binary::NodeList{to}}}};
}

void BM_BareNoiseEcho(benchmark::State& state) {
  ts::Responder r;
  r.cert_chain = host().chain().encode(ts::key_bytes(r.static_key.Pub));  // trusted like the service
  r.answer = [](const ts::Bytes& f) { return std::vector<ts::Bytes>{f}; };
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ts::Options o;
    o.noise = r;
    ts::Server srv(std::move(o));
    std::unique_ptr<Raw> c;
    try {
      c = std::make_unique<Raw>(srv.url(), pn("15550002"));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.ResumeTiming();
    for (std::size_t k = 0; k < kRelayed; ++k) (void)c->client->sendNode(rt::Context::background(), stanza(k, pn("15550003")));
    if (!c->take("message", kRelayed)) state.SkipWithError("echoes missing");
    total += kRelayed;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_ServiceRelay(benchmark::State& state) {
  host();  // before anything reads the constants
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Raw> from, to;
    try {
      from = std::make_unique<Raw>(host().url(), pn("15550002"));
      to = std::make_unique<Raw>(host().url(), pn("15550003"));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    // The deliveries of earlier rounds were never answered: they go out again first.
    if (!from->take("success", 1) || !to->take("success", 1) || !to->take("message", total)) {
      state.SkipWithError("no login");
      break;
    }
    state.ResumeTiming();
    for (std::size_t k = 0; k < kRelayed; ++k)
      (void)from->client->sendNode(rt::Context::background(), stanza(k, pn("15550003")));
    const bool ok = to->take("message", kRelayed);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("deliveries missing");
      break;
    }
    total += kRelayed;
    state.ResumeTiming();
  }
  state.counters["deliveries_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_QueuedDeliveriesMemory(benchmark::State& state) {
  host();
  double ratio = 0;
  for (auto _ : state) {
    // Device 0 of 15550001 never connects: every delivery to it waits.
    std::unique_ptr<Raw> from;
    try {
      from = std::make_unique<Raw>(host().url(), pn("15550002"));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (!from->take("success", 1)) {
      state.SkipWithError("no login");
      break;
    }
    // What one delivery holds: the frame as the relay addresses it.
    binary::Node enc{"enc", {{"type", std::string("msg")}, {"v", std::string("2")}}, binary::Bytes(400, 0x5a)};
    binary::Node delivery{"message",
                          {{"from", pn("15550002")}, {"id", std::string("BENCH0000")}, {"notify", std::string("Contact 2")},
                           {"t", std::string("1800000000")}, {"type", std::string("text")}},
                          binary::NodeList{enc}};
    const double frameBytes = static_cast<double>(binary::Marshal(delivery)->size()) * kQueued;
    malloc_trim(0);
    const auto before = mallinfo2().uordblks;
    for (std::size_t k = 0; k < kQueued; ++k)
      (void)from->client->sendNode(rt::Context::background(), stanza(k, pn("15550001")));
    // The service reads one connection in order: the ping's answer comes after every stanza was relayed.
    infoQuery ping;
    ping.Namespace = "w:p";
    ping.Type = "get";
    ping.To = types::ServerJID();
    ping.Content = binary::NodeList{binary::Node{"ping", {}, {}}};
    if (!from->client->sendIQ(rt::Context::background(), ping)) {
      state.SkipWithError("no answer to the ping");
      break;
    }
    malloc_trim(0);
    const auto after = mallinfo2().uordblks;
    ratio = (static_cast<double>(after) - static_cast<double>(before)) / frameBytes;
    state.SetIterationTime(1);
  }
  state.counters["bytes_per_frame_byte"] = ratio;
}

}  // namespace

BENCHMARK(BM_BareNoiseEcho)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ServiceRelay)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_QueuedDeliveriesMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
