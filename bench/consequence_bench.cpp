// The consequence queue over 5,000 waiting feed rows. Goal: pending(limit 12)
// with a clock at most 50 ms and at most 5x a bare indexed select of the
// same waiting rows, in the same run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "consequence/consequence.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

double cq_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PendingOverFiveThousandRows(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-consequence-bench");
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  con.begin();
  for (int i = 0; i < 5000; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-04T%02d:%02d:%02dZ", 6 + i / 3600, (i / 60) % 60, i % 60);
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, status, created_at, updated_at)"
             " VALUES (?, ?, ?, '{}', 'active', ?, ?)",
             {i % 7 == 0 ? "person" : "task", "bench-" + std::to_string(i), "Node " + std::to_string(i), at, at});
    const auto id = con.last_insert_rowid();
    con.exec("INSERT INTO graph_changes(node_id, at, reason) VALUES (?, ?, 'node_new')", {id, at});
  }
  con.commit();
  const json cfg = {{"timezone", "UTC"}};
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  kavio::consequence::PendingOptions options;
  options.clock = &clock;
  options.cfg = &cfg;
  std::vector<double> pending_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    const auto rows = kavio::consequence::pending(con, 12, options);
    pending_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (rows.size() != 12) {
      state.SkipWithError("pending did not return 12 rows");
      break;
    }
    t0 = Steady::now();
    const auto bare = con.query(
        "SELECT node_id, at, reason, revision, retry_count, retry_after FROM graph_changes"
        " WHERE considered_at IS NULL AND (retry_after IS NULL OR retry_after <= ?)",
        {std::string("2026-03-04T12:00:00Z")});
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    benchmark::DoNotOptimize(bare);
  }
  const double p = cq_bench_median(pending_ms), b = cq_bench_median(bare_ms);
  state.counters["pending_median_ms"] = p;   // goal: <= 50
  state.counters["bare_select_median_ms"] = b;
  state.counters["ratio_to_bare"] = b > 0 ? p / b : 0;   // goal: <= 5
}

}  // namespace

BENCHMARK(BM_PendingOverFiveThousandRows)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
