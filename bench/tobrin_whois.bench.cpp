// The device cache and the participant hash, each against its baseline in
// the same run:
//   - GetUserDevices of 256 cached users against copying the same device
//     lists out of a bare mutex-guarded map (goal <= 2x);
//   - participantListHashV2 of 1,000 devices against a bare sort and SHA-256
//     of the same texts (goal <= 1.5x).
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobrin/client.h"
#include "tobrin/store/memstore/memstore.h"

using namespace tobrin;

namespace {

constexpr int kUsers = 256;
constexpr int kDevices = 1000;

std::vector<types::JID> whois_bench_users() {
  std::vector<types::JID> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(types::NewJID(std::to_string(4915100000000 + i), types::PhoneServer()));
  return users;
}

// Three devices per user, all sharing the user's other JID fields. Both cache benchmarks rely on
// this count and expect 256 x 3 = 768 results.
std::vector<types::JID> whois_bench_devices_of(const types::JID& user) {
  std::vector<types::JID> out;
  for (uint16_t d : {0, 1, 7}) {
    types::JID j = user;
    j.Device = d;
    out.push_back(j);
  }
  return out;
}

void BM_GetUserDevicesCached(benchmark::State& state) {
  auto client = NewClient(store::memstore::NewDevice(1));
  const auto users = whois_bench_users();
  for (const auto& u : users) {
    auto devs = whois_bench_devices_of(u);
    // Fills the cache directly, under the same JIDs that are queried later, so the timed calls
    // find every user there.
    client->userDevicesCache[u] = deviceCache{devs, participantListHashV2(devs)};
  }
  auto ctx = rt::Context::background();
  for (auto _ : state) {
    auto got = client->GetUserDevices(ctx, users);
    // Aborts instead of reporting a time when the list is not complete, since a shorter result
    // would make the call look cheaper than it is.
    if (!got || got->size() != users.size() * 3) std::abort();
    benchmark::DoNotOptimize(got);
  }
}

void BM_BareMapCopy(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<types::JID, std::vector<types::JID>> cache;
  const auto users = whois_bench_users();
  for (const auto& u : users) cache[u] = whois_bench_devices_of(u);
  for (auto _ : state) {
    std::vector<types::JID> out;
    {
      // One lock covers the whole pass over 256 users, so the baseline pays for locking once per
      // iteration, not once per user.
      std::lock_guard lk(mu);
      for (const auto& u : users) {
        // find leaves the map unchanged on a miss, where operator[] would add an empty list. A
        // missed user shows up in the size check below.
        auto it = cache.find(u);
        if (it != cache.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
    if (out.size() != users.size() * 3) std::abort();
    benchmark::DoNotOptimize(out);
  }
}

std::vector<types::JID> whois_bench_participants() {
  std::vector<types::JID> out;
  for (int i = 0; i < kDevices; ++i) {
    // 7919 shares no factor with 1,000, so the products modulo 1,000 hit each value once in
    // scattered order: 0, 919, 838, 757 and so on. That gives 1,000 distinct users and leaves real
    // work for the sort. The largest product, 999 x 7919, still fits an int.
    types::JID j = types::NewJID(std::to_string(100000000000000 + (i * 7919) % kDevices), types::LinkedIdServer());
    j.Device = static_cast<uint16_t>(i % 5);
    out.push_back(j);
  }
  return out;
}

void BM_ParticipantHash1000(benchmark::State& state) {
  const auto devices = whois_bench_participants();
  for (auto _ : state) {
    auto h = participantListHashV2(devices);
    benchmark::DoNotOptimize(h);
  }
}

void BM_BareSortAndSHA1000(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts are made before the timed loop, so the baseline covers copying, sorting, joining and
  // hashing but not the formatting of JIDs.
  for (const auto& j : whois_bench_participants()) texts.push_back(j.ADString());
  for (auto _ : state) {
    // Sorts a fresh copy each time; sorting texts in place would hand every later iteration input
    // that is already in order.
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& t : sorted) joined += t;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK(BM_GetUserDevicesCached)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareMapCopy)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParticipantHash1000)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSortAndSHA1000)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in ns.
class WhoisMedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // GetAdjustedRealTime returns the value in the run's own unit, so it is scaled to
        // nanoseconds: 40 us becomes 40,000. Any unit other than milliseconds or microseconds is
        // taken as nanoseconds.
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // args keeps a pointer into this string, so it must stay alive and unchanged while Initialize
  // reads the arguments.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Interleaving mixes the repetitions of the benchmarks, so a slow spell of the machine is less
  // likely to hit only one side of a ratio. The flag goes right after the program name, ahead of
  // the caller's flags, so a later one on the command line can override it.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  WhoisMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& m = reporter.medians;
  bool ok = true;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal) {
    // Looking up with count first avoids inserting a zero median. A pair with one side absent is
    // not judged and leaves ok as it was.
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    // Both medians are in nanoseconds, so the units cancel: 90,000 over 50,000 gives 1.80, which
    // meets a goal of 2.0 but would miss 1.5.
    double r = m[a] / m[b];
    bool met = r <= goal;
    // One missed goal keeps ok false for the rest of the run, yet the later ratios are still
    // computed and printed.
    ok = ok && met;
    std::printf("%s: %.2f (goal <= %.2f)%s\n", what, r, goal, met ? "" : "  MISSED");
  };
  ratio("GetUserDevices of 256 cached users / bare mutex-guarded map copy", "BM_GetUserDevicesCached",
        "BM_BareMapCopy", 2.0);
  ratio("participantListHashV2 of 1,000 devices / bare sort and SHA-256", "BM_ParticipantHash1000",
        "BM_BareSortAndSHA1000", 1.5);
  return ok ? 0 : 1;
}
