// The State page's reads over two years of history: the series (about a
// million Mac samples and hourly health) against the same aggregate queries
// run bare in the same run (goal: <= 2x), and the snapshot against its row
// reads made bare (goal: <= 3x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "state_views/state_series.hpp"
#include "state_views/state_view.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace sv = kavio::state_views;
using nlohmann::ordered_json;

namespace {

// One database for both benchmarks, filled inside SQLite by recursive queries that count i
// upwards, which saves a million separate bound inserts.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-state-views-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  Fixture() {
    // One Mac sample every 63 seconds for two years; health every hour.
    con.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
             "INSERT INTO device_samples (ts, idle_seconds, screen_locked) "
             "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i * 63, 'unixepoch'), i % 600, i % 2 FROM n");
    // Each metric gets 17,520 hourly rows, 730 days' worth. A sample lasts 600 seconds, counts as
    // ingested when it ends, and has a value from 50 to 89.
    for (const char* metric : {"heart_rate", "steps"})
      con.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 17519) "
               "INSERT INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) "
               "SELECT ?, strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i * 3600, 'unixepoch'), "
               "strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i * 3600 + 600, 'unixepoch'), 50 + i % 40, 'count', 'x', "
               "strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i * 3600 + 600, 'unixepoch') FROM n",
               {metric});
    // Both the Mac samples and the health rows are kept by this one commit.
    con.commit();
  }
  // Closes the connection first, then deletes the files under it.
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Whichever benchmark runs first pays for the build, outside its measured time; the other finds
// the rows ready.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Five samples give the third smallest and twenty give the eleventh. The argument is a copy, so
// the caller's list keeps its order.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Steps through the whole result and counts it without reading a column. The statement is prepared
// anew on each call, so the bare time includes parsing. The count lets the callers check that the
// reads found something.
std::size_t drain(kavio::store::Db& con, const std::string& sql, const std::vector<kavio::store::Param>& params = {}) {
  auto stmt = con.prepare(sql);
  stmt.bind_all(params);
  std::size_t n = 0;
  while (stmt.step()) ++n;
  return n;
}

// Takes both lists in milliseconds. 30 ms against 20 ms gives a ratio of 1.5; an empty or zero
// bare median gives 0. The goal is shown, not enforced.
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& bare, double goal) {
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = goal;
}

// The series is built first and the bare queries follow on the same connection, with t1 ending one
// span and starting the other.
void BM_StateSeries(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json reply = sv::state_series::build(f.con, f.cfg, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    // Integer division cuts each time down to the start of its UTC day: 1704070000 / 86400 * 86400
    // is 1704067200. Both averages are then taken per day.
    rows += drain(f.con, "SELECT (CAST(strftime('%s', ts) AS INTEGER) / 86400) * 86400 AS b, AVG(idle_seconds), "
                         "AVG(screen_locked) FROM device_samples GROUP BY b ORDER BY b");
    // The aggregate also picks the metric: AVG goes with heart_rate, SUM with steps, in hourly
    // buckets. The std::string comparison matters, since comparing two char pointers would compare
    // addresses.
    for (const char* agg : {"AVG", "SUM"})
      rows += drain(f.con,
                    std::string("SELECT (CAST(strftime('%s', ts_start) AS INTEGER) / 3600) * 3600 AS b, ") + agg +
                        "(value) FROM health_samples WHERE metric = ? AND ts_start >= ? GROUP BY b ORDER BY b",
                    {agg == std::string("AVG") ? "heart_rate" : "steps", sv::state_series::EARLIEST});
    const auto t2 = std::chrono::steady_clock::now();
    // Guards against timing an empty answer: a reply with under four series, or bare queries
    // without rows, marks the run as an error.
    if (reply["series"].size() < 4 || rows == 0) state.SkipWithError("the fixture must give its series");
    benchmark::DoNotOptimize(rows);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // The framework takes seconds, while the lists for report hold milliseconds. The bare queries
    // are left out of the reported time.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  report(state, ours, bare, 2.0);
}

void BM_StateView(benchmark::State& state) {
  auto& f = fixture();
  // Fixed just after the last seeded row, so the snapshot is taken at the same moment in every
  // run.
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-01-01T00:00:00Z")};
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json reply = sv::state_view::build(f.con, f.cfg, clock);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    // Of these five metrics the fixture seeds heart_rate and steps; for the other three the floor
    // times lookups that find nothing.
    for (const char* metric : {"heart_rate", "heart_rate_variability", "steps", "flights_climbed", "sleep_asleep"}) {
      rows += drain(f.con, "SELECT ts_start, ts_end, value, unit, ingested_at FROM health_samples WHERE metric = ? "
                           "ORDER BY ts_start DESC LIMIT 1", {metric});
      rows += drain(f.con, "SELECT ts_start, ts_end, value, unit FROM health_samples WHERE metric = ?1 AND "
                           "ts_start >= ?2 AND ts_start <= ?3 ORDER BY ts_start DESC LIMIT 160",
                    {metric, "2025-12-31T00:00:00Z", "2026-01-01T00:00:00Z"});
    }
    // The fixture adds no phone events or location pings, so these reads cost a lookup but bring
    // no rows.
    for (const char* event : {"motion", "app_open"})
      rows += drain(f.con, "SELECT ts, detail, ingested_at FROM phone_events WHERE event = ? ORDER BY ts DESC LIMIT 1",
                    {event});
    rows += drain(f.con, "SELECT ts, lat, lon, acc, ingested_at FROM location_pings ORDER BY ts DESC LIMIT 1");
    // Each channel's permission and heartbeat, and the Mac sample.
    for (const char* source : {"device", "device", "phone", "phone", "location", "health", "health", "health", "health",
                               "health"}) {
      // The list repeats a source for each channel that rests on it, ten entries in all, so the
      // floor makes ten pairs of reads rather than one pair per distinct source.
      rows += drain(f.con, "SELECT collect FROM source_permissions WHERE source = ?", {source});
      rows += drain(f.con, "SELECT last_ok, last_error FROM heartbeats WHERE connector = ?", {source});
    }
    rows += drain(f.con, "SELECT value FROM sys_kv WHERE key = 'device.current'");
    const auto t2 = std::chrono::steady_clock::now();
    // Ten matches the length of the source list above. If the snapshot gains or loses a channel,
    // both need to change together, or the floor no longer fits what it is compared with.
    if (reply["channels"].size() != 10 || rows == 0) state.SkipWithError("the fixture must give its channels");
    benchmark::DoNotOptimize(rows);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  report(state, ours, bare, 3.0);
}

}  // namespace

// Manual time makes the framework report what the loop hands it, the build alone, and not the bare
// reads that share the iteration.
BENCHMARK(BM_StateSeries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StateView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
