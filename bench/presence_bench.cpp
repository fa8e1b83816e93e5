// The presence loop's pass over 10,000 ineligible incoming-data decisions
// (the pile scan reads them all, 200 at a time), reported against the same
// batched scan with bare prepared statements in the same run (goal: <= 2x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "presence/presence.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

// Times run_presence against a plain paged SQL scan over one database, which the first call to
// fixture() fills and which is deleted at process exit. Each iteration runs the presence pass and
// then bare_scan on the same connection, and only the first is reported as the iteration time. The
// rows are not reset between iterations, so both passes must leave them unresolved for the row
// count to hold.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-presence-bench");
  // dir has to be declared above con, because members are initialised in declaration order and the
  // database copy is placed in dir.
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  // 03:00 in the zone: quiet hours, so the check-in is skipped cheaply.
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-20T02:00:00Z")};
  nlohmann::ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  Fixture() {
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, reason_codes) "
        "VALUES (?, ?, 'mail', 'act', 'calendar_notice', '[\"calendar_change\"]')");
    for (int i = 0; i < 10000; ++i) {
      // Only ten timestamps occur, with 1,000 rows on each: row 5 and row 15 both get 05:00. Pages
      // of 200 therefore mostly end among equal timestamps, where id has to break the tie.
      stmt.bind_all({"2026-03-19T0" + std::to_string(i % 10) + ":00:00Z", "event:" + std::to_string(i)});
      stmt.run();
      stmt.reset();
    }
    con.commit();
  }
  ~Fixture() {
    // The connection is closed before its files are removed.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper middle value: 30 runs give v[15], the 16th smallest.
  return v.empty() ? 0.0 : v[v.size() / 2];
}

long long bare_scan(kavio::store::Db& con) {
  auto stmt = con.prepare(
      "SELECT id, created_at, action_type, decision, reason_codes, source FROM intake_decisions WHERE resolved = 0 "
      "AND recommendation_id IS NULL AND decision IN ('ask', 'act') AND (created_at, id) > (?, ?) "
      "ORDER BY created_at, id LIMIT 200");
  std::string after_ts;
  long long after_id = -1, seen = 0;
  for (;;) {
    stmt.reset();
    stmt.bind(1, after_ts);
    stmt.bind(2, after_id);
    int rows = 0;
    while (stmt.step()) {
      ++rows;
      ++seen;
      after_id = stmt.get_int(0);
      after_ts = stmt.get_text(1);
      benchmark::DoNotOptimize(stmt.get_text(4));
    }
    // A short page marks the end. 10,000 rows fill exactly 50 pages, so a 51st, empty query ends
    // the loop.
    if (rows < 200) break;
  }
  return seen;
}

void BM_PresencePass(benchmark::State& state) {
  auto& f = fixture();
  const kavio::deliver::Push push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int acted = kavio::presence::run_presence(f.con, f.cfg, f.clock, push);
    const auto t1 = std::chrono::steady_clock::now();
    const long long seen = bare_scan(f.con);
    const auto t2 = std::chrono::steady_clock::now();
    if (acted != 0 || seen != 10000) state.SkipWithError("the fixture must hold 10,000 ineligible decisions");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // UseManualTime in the registration makes this value count, which keeps bare_scan out of the
    // reported time.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_scan_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_PresencePass)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
