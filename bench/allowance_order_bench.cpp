// One receipt write of the allowance order (read today's receipt, add one,
// upsert under BEGIN IMMEDIATE, commit) beside a bare sys_kv upsert of the
// same text under BEGIN IMMEDIATE, interleaved in the same run.
// Goal: median receipt write <= 2x the bare upsert.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "llm/allowance_order.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;

double allowance_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ReceiptWrite(benchmark::State& state) {
  const auto dir = store::testing::make_temp_dir("kavio-allowance-bench");
  store::Db con = store::open_db(store::testing::fresh_db_copy(dir));
  const util::FixedClock clock(*util::parse_iso_utc("2026-03-01T09:00:00Z"));
  // A receipt of a busy day: every count object holds a few names.
  for (int i = 0; i < 12; ++i) {
    llm::allowance_order::defer(con, clock, "background:purpose-" + std::to_string(i));
    llm::allowance_order::reused(con, clock, "stage-" + std::to_string(i));
  }
  const std::string text = *store::kv_get(con, llm::allowance_order::RECEIPT_KEY);
  std::vector<double> receipt, bare;
  long long n = 0;
  for (auto _ : state) {
    // The same text with a changing count, so that every upsert changes the row.
    const std::string changed = text + std::to_string(++n);
    const auto t0 = std::chrono::steady_clock::now();
    llm::allowance_order::hold(con, clock, llm::allowance_order::USEFUL_RESERVE_TAIL);
    const auto t1 = std::chrono::steady_clock::now();
    {
      store::ImmediateTx tx(con);
      store::kv_set(con, "bench.bare", changed);
      tx.commit();
    }
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    receipt.push_back(std::chrono::duration<double>(t1 - t0).count() * 1e6);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1e6);
  }
  const double m = allowance_median(receipt), b = allowance_median(bare);
  state.counters["median_us"] = m;
  state.counters["bare_upsert_median_us"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 2.0;
  con.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReceiptWrite)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
