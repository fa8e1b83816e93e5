// One connector alarm pass over 50 configured connectors (all reporting),
// reported against its floor in the same run: the same 50 heartbeat selects,
// the two sys_kv reads and the pass-record upsert done bare in one
// transaction (goal: <= 3x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "deliver/push.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "watchdog/watchdog.hpp"

using nlohmann::ordered_json;

namespace {

// Runs the connector check and a bare set of equivalent statements in turn on one database, and
// reports both medians and their ratio. The fixture gives each connector an enabled, ready
// connection row and one heartbeat, which the loop itself never refreshes. A fixed clock moves on
// before each pass, and both sides write to the same store, so the iterations are not independent
// of one another.
constexpr int CONNECTORS = 50;

struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-watchdog-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  ordered_json cfg = kavio::config::DEFAULTS();
  Fixture() {
    con.begin();
    for (int i = 0; i < CONNECTORS; ++i) {
      const std::string id = "server-" + std::to_string(i);
      con.exec("INSERT INTO mcp_connections(id, enabled, state, updated_at) VALUES (?, 1, 'ready', '2026-08-05T00:00:00Z')",
               {id});
      // The heartbeat key is the connection id behind "mcp:", and the bare loop builds the same
      // key: connector 7 is "mcp:server-7" in both places.
      con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES (?, '2026-08-05T07:00:00Z')", {"mcp:" + id});
    }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_CheckConnectors(benchmark::State& state) {
  static Fixture f;
  // The push does nothing, so no delivery cost enters the measured time.
  const auto push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-08-05T08:00:00Z")};
  std::vector<double> ours, bare;
  for (auto _ : state) {
    // The clock starts at 08:00 with heartbeats from 07:00. After 200 passes it reads 11:20 and
    // they are 4 h 20 min old, yet each pass must still report "ok"; more iterations would age
    // them further.
    clock.advance({.minutes = 1});
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = kavio::watchdog::check_connectors(f.con, f.cfg, clock, push);
    const auto t1 = std::chrono::steady_clock::now();
    {
      kavio::store::Tx tx(f.con);
      auto hb = f.con.prepare("SELECT last_ok FROM heartbeats WHERE connector = ?");
      for (int i = 0; i < CONNECTORS; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the bind.
        hb.reset();
        hb.bind(1, "mcp:server-" + std::to_string(i));
        hb.step();
      }
      benchmark::DoNotOptimize(kavio::store::kv_get(f.con, kavio::watchdog::AWAKE_KEY));
      benchmark::DoNotOptimize(kavio::store::kv_get(f.con, kavio::watchdog::ALARM_KEY));
      kavio::store::kv_set(f.con, "bench.pass", kavio::util::iso_utc(clock.now()));
      tx.commit();
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (r.reason != "ok") state.SkipWithError("every connector of the fixture reports");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_CheckConnectors)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
