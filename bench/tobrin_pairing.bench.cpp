// handlePair on a prepared pair-success, its confirmation taken by a
// recording sender, against the bare sum of
// what it must do: the identity HMAC, one XEdDSA verify, one XEdDSA sign and
// the same three writes (device row, LID pair, main identity) on the same
// session database file, in the same run. Goal: <= 1.5x.
// The run ends with the ratio; the exit code is 1 when the goal is missed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_phone.hpp"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
namespace ts = tobrin::testserver;
using namespace tobrin;

namespace {

rt::Ctx bg() { return rt::Context::background(); }

struct Rig {
  fs::path dir;
  std::unique_ptr<ts::FakePhone> phone;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  std::shared_ptr<Client> client;
  binary::Bytes identity;  // the pair-success's device-identity bytes
  types::JID pn, lid;
  std::vector<std::size_t> sent;  // sizes of the frames the recording sender took
};
Rig g;

void make_rig() {
  std::string tmpl = (fs::temp_directory_path() / "pairing-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g.dir = tmpl;
  g.phone = std::make_unique<ts::FakePhone>(std::vector<std::string>{});
  auto c = sqlstore::Container::New(*bg(), "sqlite3", sqldb::FileAddress((g.dir / "s.db").string()));
  if (!c) std::abort();
  g.c = *c;
  g.d = g.c->NewDevice();
  g.client = NewClient(g.d);
  g.client->EnableAutoReconnect = false;
  // The recording sender: the confirmation's frame is kept, nothing goes to a socket.
  g.client->FrameSender = [](const rt::Ctx&, const binary::Bytes& frame) {
    g.sent.push_back(frame.size());
    return Error();
  };
  auto frame = g.phone->scan(g.client->makeQRData(binary::Bytes{'r'}, "9"), ts::FakePhone::Tamper::none);
  if (!frame) std::abort();
  auto node = binary::Unmarshal(*binary::Unpack(*frame));
  if (!node) std::abort();
  g.identity = std::get<binary::Bytes>(node->GetChildByTag({"pair-success", "device-identity"}).Content);
  auto dev = node->GetChildByTag({"pair-success", "device"});
  g.pn = std::get<types::JID>(*dev.Attrs.find("jid"));
  g.lid = std::get<types::JID>(*dev.Attrs.find("lid"));
  // Paired once, so that both sides write over a stored device.
  if (g.client->handlePair(bg(), g.identity, "ps-0", "", "android", g.pn, g.lid)) std::abort();
}

void BM_HandlePair(benchmark::State& state) {
  auto ctx = bg();
  for (auto _ : state) {
    if (Error err = g.client->handlePair(ctx, g.identity, "ps-1", "", "android", g.pn, g.lid)) {
      std::fprintf(stderr, "handlePair: %s\n", err.message().c_str());
      std::abort();
    }
  }
}

void BM_BareSum(benchmark::State& state) {
  // The same inputs, decoded once outside the loop: only the cryptography and the writes are timed.
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.ParseFromArray(g.identity.data(), static_cast<int>(g.identity.size()));
  WAAdv::ADVSignedDeviceIdentity si;
  si.ParseFromString(container.details());
  const auto& ik = g.d->IdentityKey;
  std::string verifyMsg = std::string("\x06\x00", 2) + si.details() + std::string(ik.Pub.begin(), ik.Pub.end());
  std::string signMsg = std::string("\x06\x01", 2) + si.details() + std::string(ik.Pub.begin(), ik.Pub.end()) +
                        si.accountsignaturekey();
  keys::Key32 accountKey{};
  std::copy_n(si.accountsignaturekey().begin(), 32, accountKey.begin());
  keys::Signature accountSig{};
  std::copy_n(si.accountsignature().begin(), 64, accountSig.begin());
  types::JID main = g.lid;
  main.Device = 0;
  const std::string address = main.SignalAddressUser() + ":0";
  auto ctx = bg();
  for (auto _ : state) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), g.d->AdvSecretKey.data(), static_cast<int>(g.d->AdvSecretKey.size()),
         reinterpret_cast<const unsigned char*>(container.details().data()), container.details().size(), mac, &n);
    benchmark::DoNotOptimize(mac);
    if (!keys::VerifySignature(accountKey, {reinterpret_cast<const uint8_t*>(verifyMsg.data()), verifyMsg.size()},
                               accountSig))
      std::abort();
    auto sig = keys::SignMessage(ik.Priv, {reinterpret_cast<const uint8_t*>(signMsg.data()), signMsg.size()});
    benchmark::DoNotOptimize(sig);
    if (g.c->PutDevice(*ctx, *g.d)) std::abort();
    if (g.d->LIDs->PutLIDMapping(*ctx, g.lid, g.pn)) std::abort();
    if (g.d->Identities->PutIdentity(*ctx, address, accountKey)) std::abort();
  }
}

BENCHMARK(BM_HandlePair)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSum)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in ns.
class PairingMedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions: a slow stretch of the disk falls on both sides of the ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  make_rig();
  PairingMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g.c->Close();
  fs::remove_all(g.dir);

  auto& m = reporter.medians;
  if (!m.count("BM_HandlePair") || !m.count("BM_BareSum")) return 0;  // filtered out
  const double r = m["BM_HandlePair"] / m["BM_BareSum"];
  const bool met = r <= 1.5;
  std::printf("handlePair / HMAC + verify + sign + three writes: %.2f (goal <= 1.50)%s\n", r, met ? "" : "  MISSED");
  std::fflush(stdout);
  return met ? 0 : 1;
}
