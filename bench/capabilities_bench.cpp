// The capability surfaces on the busy-owner profile: the chat capability
// block read from a stored 24-row snapshot (goal: median <= 5 ms) and a
// collection with stub probes (goal: median <= 200 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "capabilities/registry.hpp"
#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
namespace caps = kavio::capabilities;
using nlohmann::ordered_json;

namespace {

// Holds the database file, settings and fixed clock that both benchmarks share. The process id in
// the directory name keeps runs at the same time apart.
struct BusyOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-caps-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = kavio::config::DEFAULTS();
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  BusyOwner() {
    // Process ids are reused, so a directory left by an earlier run is cleared before the profile
    // is written.
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    cfg["timezone"] = "UTC";
    cfg["messages"]["imap"] = {{"host", "imap.example"}, {"username", "me"}, {"auth", "google"}};
    cfg["messages"]["whatsapp"] = {{"enabled", true}};
  }
  ~BusyOwner() { fs::remove_all(dir); }
};

// One profile serves the whole process; each benchmark opens its own connection to it.
BusyOwner& owner() {
  static BusyOwner o;
  return o;
}

// Probes that answer at once and never leave the process.
caps::Probes stub_probes() {
  caps::Probes p;
  // Only launchctl succeeds, with a listing of one service. Any other command, and an empty
  // argument list, gets exit code 44 and no output. Emptiness is tested first because argv[0] is
  // read next.
  p.runner = [](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    if (!argv.empty() && argv[0] == "launchctl") return {0, "PID\tStatus\tLabel\n1\t0\tcom.quendo.messages\n"};
    return {44, ""};
  };
  p.http_get = [](const std::string&) -> std::pair<int, std::string> { return {200, "{\"models\": []}"}; };
  p.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  p.managed_status = [] { return ordered_json{{"managed", false}}; };
  return p;
}

// Takes the upper middle value for an even count, so 200 samples give index 100. No samples give
// 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times each pass itself because the goals are set on medians, which the library does not report
// for the iterations of a single run.
template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["median_ms"] = median(ms);
}

void BM_ChatBlockStoredSnapshot(benchmark::State& state) {
  auto& o = owner();
  kavio::store::Db con = kavio::store::open_db(o.db);
  // The snapshot is stored before timing starts, so the loop measures chat_block reading it and
  // not the collection behind it.
  const auto snap = caps::refresh_snapshot(con, o.cfg, o.clock, stub_probes());
  // After this call the timed loop makes no passes, and the median of no samples is reported as 0.
  if (snap["capabilities"].size() != 24) state.SkipWithError("the snapshot does not hold 24 rows");
  timed(state, [&] { benchmark::DoNotOptimize(caps::chat_block(con, o.clock)); });
}
BENCHMARK(BM_ChatBlockStoredSnapshot)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_CollectBusyOwner(benchmark::State& state) {
  auto& o = owner();
  kavio::store::Db con = kavio::store::open_db(o.db);
  // Built once, so setting up the stubs stays out of the collection's time.
  const auto probes = stub_probes();
  timed(state, [&] { benchmark::DoNotOptimize(caps::collect(con, o.cfg, o.clock, probes)); });
}
BENCHMARK(BM_CollectBusyOwner)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
