// The uncached thread index over 1,000 candidate threads (goal: <= 12x) against
// the same index over 100 (the floor, built the same way in the same run),
// with the statements each build runs: beyond the fixed reads they may grow
// only by the 500-id chunks of the bulk reads, never by one per row.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/thread_index.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;

namespace {

struct Fixture {
  std::filesystem::path dir;
  kavio::store::Db con;
  explicit Fixture(int threads)
      : dir(kavio::store::testing::make_temp_dir("kavio-thread-index-bench")),
        con(kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir))) {
    kavio::engagement::install_thread_care();
    con.begin();
    auto node = con.prepare(
        "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, updated_at)"
        " VALUES (?, 'obligation', ?, ?, ?, '[]', 'active', 1, '2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z')");
    auto rc = con.prepare(
        "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
        " operation, state, evidence) VALUES (?, ?, ?, 'at', 'r', 'Keep it moving', 'ask', 'pending', '[]')");
    for (int i = 0; i < threads; ++i) {
      const std::int64_t id = 1000 + i;
      const std::string label = "Return the ladder number " + std::to_string(i);
      node.bind_all({id, "obligation:" + std::to_string(id), label,
                     ordered_json{{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Dana"}, {"what", label}}.dump()});
      node.run();
      node.reset();
      const std::string at = "2026-03-0" + std::to_string(1 + i % 5) + "T09:00:00Z";
      rc.bind_all({at, at, id});
      rc.run();
      rc.reset();
    }
    con.commit();
  }
};

struct Run {
  double ms = 0;
  std::size_t statements = 0;
};

Run build(Fixture& f) {
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-06T09:00:00Z")};
  std::size_t statements = 0;
  f.con.set_trace([&statements](std::string_view) { ++statements; });
  const auto t0 = std::chrono::steady_clock::now();
  const auto page = kavio::threads::_index(f.con, clock);
  const auto t1 = std::chrono::steady_clock::now();
  f.con.set_trace(nullptr);
  benchmark::DoNotOptimize(page);
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), statements};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_UncachedIndexThousandAgainstHundred(benchmark::State& state) {
  Fixture small(100), large(1000);
  std::vector<double> big, floor;
  std::size_t big_statements = 0, floor_statements = 0;
  for (auto _ : state) {
    const Run f = build(small);
    const Run b = build(large);
    floor.push_back(f.ms);
    big.push_back(b.ms);
    floor_statements = f.statements;
    big_statements = b.statements;
    state.SetIterationTime(b.ms / 1000.0);
  }
  const double m = median(big), fl = median(floor);
  state.counters["median_ms_1000"] = m;
  state.counters["median_ms_100"] = fl;
  state.counters["ratio"] = fl > 0 ? m / fl : 0.0;
  state.counters["goal_ratio"] = 12.0;
  state.counters["statements_1000"] = static_cast<double>(big_statements);
  state.counters["statements_100"] = static_cast<double>(floor_statements);
}
BENCHMARK(BM_UncachedIndexThousandAgainstHundred)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
