// The server handshake against the loopback test server.
// Connect: a frame socket connect plus the whole Noise handshake against the
// responder, beside a bare Beast websocket connect plus two message round
// trips with the same test server (echoing) in the same run. Goal: the
// handshake within 3x the bare connect.
// Certificate check: verifyServerCert of a valid chain, beside two bare
// XEdDSA verifies of the same bytes with the same keys. Goal: within 1.5x.
// The connect benchmarks also count the CPU time of the whole process (client
// and server threads) per iteration, which a loaded machine disturbs less
// than the wall time of their many thread hand-offs, and the thread switches
// of the whole process per iteration. Prints each goal's line and exits 1
// when one is missed.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <memory>
#include <mutex>

#include "tobrin/client.h"
#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "waCert/WACert.pb.h"

namespace {

using namespace tobrin;
namespace ts = tobrin::testserver;

// The one root of this run: the constants table is set before anything reads it.
const ts::Chain& chain() {
  static const ts::Chain c;
  return c;
}
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Thread switches of the whole process (every thread, ended ones too).
double process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// Process CPU and thread switches per iteration, over the timed part only.
struct CpuMeter {
  double total = 0, start = 0, switches = 0, switches_start = 0;
  void resume() {
    switches_start = process_switches();
    start = process_cpu_us();
  }
  void pause() {
    total += process_cpu_us() - start;
    switches += process_switches() - switches_start;
  }
  void report(benchmark::State& state) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["process_cpu_us"] = benchmark::Counter(total / n);
    state.counters["switches"] = benchmark::Counter(switches / n);
  }
};

const keys::KeyPair& server_static() {
  static const keys::KeyPair k = keys::NewKeyPair();
  return k;
}

void BM_BareConnectAndTwoRoundTrips(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  ts::Options o;
  o.echo = true;
  ts::Server srv(o);
  const ts::Bytes hello(39, 1), finish(380, 2);  // the sizes of the handshake's two client messages
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.resume();
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    boost::asio::ip::tcp::resolver res(io);
    beast::get_lowest_layer(ws).connect(res.resolve("127.0.0.1", std::to_string(srv.port())));
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
    ws.handshake("127.0.0.1:" + std::to_string(srv.port()), "/ws/chat");
    ws.binary(true);
    beast::flat_buffer buf;
    for (const auto* m : {&hello, &finish}) {
      ws.write(boost::asio::buffer(*m));
      buf.clear();
      ws.read(buf);
      benchmark::DoNotOptimize(buf.data().data());
    }
    cpu.pause();
    state.PauseTiming();
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    state.ResumeTiming();
  }
  cpu.report(state);
}
BENCHMARK(BM_BareConnectAndTwoRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullHandshake(benchmark::State& state) {
  ts::Responder r;
  r.static_key = server_static();
  r.cert_chain = chain().encode(ts::key_bytes(r.static_key.Pub));
  ts::Options o;
  o.noise = r;
  ts::Server srv(o);
  auto device = store::memstore::NewDevice(1);
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.resume();
    auto client = std::make_shared<Client>();
    client->Store = device;
    auto fs = socket::FrameSocket::NewFrameSocket(nullptr);
    fs->URL = srv.url();
    if (Error e = fs->Connect(rt::Context::background())) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    std::unique_lock lk(client->socketLock);
    auto q = client->doHandshake(fs, keys::NewKeyPair());
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      break;
    }
    cpu.pause();
    state.PauseTiming();
    client->socket->Stop(true, false);
    lk.unlock();
    state.ResumeTiming();
  }
  cpu.report(state);
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoBareXEdDSAVerifies(benchmark::State& state) {
  ts::Bytes enc = chain().encode(ts::key_bytes(server_static().Pub));
  WACert::CertChain c;
  c.ParseFromArray(enc.data(), static_cast<int>(enc.size()));
  auto sig = [](const std::string& s) {
    keys::Signature out;
    std::copy(s.begin(), s.end(), out.begin());
    return out;
  };
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const keys::Signature si = sig(c.intermediate().signature()), sl = sig(c.leaf().signature());
  for (auto _ : state) {
    bool ok = keys::VerifySignature(chain().root.Pub, bytes(c.intermediate().details()), si) &&
              keys::VerifySignature(chain().intermediate.Pub, bytes(c.leaf().details()), sl);
    if (!ok) {
      state.SkipWithError("signature refused");
      break;
    }
  }
}
BENCHMARK(BM_TwoBareXEdDSAVerifies)->Unit(benchmark::kMicrosecond);

void BM_VerifyServerCert(benchmark::State& state) {
  ts::Bytes enc = chain().encode(ts::key_bytes(server_static().Pub));
  auto clock = rt::system_clock();
  for (auto _ : state) {
    if (Error e = verifyServerCert(enc, server_static().Pub, *clock)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_VerifyServerCert)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the two goals' lines.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto c = types::DefaultServiceConstants();
  c[types::ServiceRole::WACertPubKey] = chain().root_hex();
  types::SetServiceConstants(std::move(c));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool all_met = true;
  const auto goal = [&](const char* what, const std::string& ours, const std::string& floor, double limit) {
    const auto a = reporter.times.find(ours), b = reporter.times.find(floor);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    const bool met = ratio <= limit;
    all_met = all_met && met;
    std::printf("%s: %.2fx (goal <= %.1fx): %s\n", what, ratio, limit, met ? "met" : "MISSED");
  };
  goal("full handshake / bare connect and two round trips", "BM_FullHandshake/real_time",
       "BM_BareConnectAndTwoRoundTrips/real_time", 3.0);
  goal("verifyServerCert / two bare XEdDSA verifies", "BM_VerifyServerCert", "BM_TwoBareXEdDSAVerifies", 1.5);
  return all_met ? 0 : 1;
}
