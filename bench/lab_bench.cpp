// The statistics lab over 40 candidate pairs of 365 days at both lags (80
// tests of 500 shuffles each), reported against a floor that runs the same
// 500 shuffles and rank correlations per test over preallocated arrays in
// the same run (goal: <= 1.5x).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "features/lab.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace lab = kavio::features::lab;

namespace {

constexpr int DAYS = 365;
// At two lags the 40 pairs make 80 tests. BM_RunLab rejects any other count, so a change here
// needs the same change there.
constexpr int APPS = 33;   // with the seven fixed feature pairs: 40 pairs

// Gives a zero-padded YYYY-MM-DD, so text order is date order. Ten characters and the terminator
// fit the buffer for four-digit years.
std::string day_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

struct Fixture {
  // Members are initialised in this order, and `con` opens a database copy placed inside `dir`, so
  // `dir` has to stay first.
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-lab-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-20T12:00:00Z")};
  nlohmann::ordered_json cfg = {{"timezone", "UTC"}};
  Fixture() {
    const auto today = std::chrono::floor<std::chrono::days>(clock.now());
    // The fixed seed gives the same rows on every run with the same standard library, so timings
    // of two runs compare.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> noise(0.0, 1.0);
    con.begin();
    auto feature = con.prepare(
        "INSERT INTO feature_history (name, day, \"window\", value, computed_at) VALUES (?, ?, ?, ?, '2026-03-20T00:00:00Z')");
    const char* series[][2] = {{"sleep_hours", "24h"},     {"hrv_trend", "7d"},        {"doomscroll_opens", "24h"},
                               {"admin_backlog", "24h"},   {"promise_pressure", "24h"}, {"movement_volume", "7d"},
                               {"daylight_minutes", "7d"}, {"evening_load", "7d"},      {"calendar_density", "7d"}};
    // Nine series of 365 values from 0 to 10. They end yesterday, since i stops at 1.
    for (const auto& s : series)
      for (int i = DAYS; i >= 1; --i) {
        feature.bind_all({s[0], day_text(today - std::chrono::days(i)), s[1], noise(gen) * 10});
        feature.run();
        feature.reset();
      }
    // The last day of the window is today: app series run to today.
    auto event = con.prepare("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'app_open', ?, ?)");
    for (int app = 0; app < APPS; ++app)
      for (int i = DAYS; i >= 0; --i)
        for (int k = 0; k < 1 + static_cast<int>(noise(gen) * 3); ++k) {
          const std::string ts = day_text(today - std::chrono::days(i)) + "T0" + std::to_string(k) + ":00:00Z";
          event.bind_all({ts, "app" + std::to_string(app), ts});
          event.run();
          event.reset();
        }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sorts its own copy, so the caller's samples keep their order. Five samples give v[2]; an even
// count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The floor: 80 tests of 500 shuffles and rank correlations over arrays made
// once, with the plainest modulo draw.
double floor_pass(int tests, int n) {
  std::vector<double> rx(n), ry(n);
  for (int i = 0; i < n; ++i) {
    rx[i] = i + 1;
    ry[i] = n - i;
  }
  const double mean = (n + 1) / 2.0;
  double hits = 0;
  for (int t = 0; t < tests; ++t) {
    std::mt19937 gen(0);
    for (int p = 0; p < lab::DEFAULT_PERMUTATIONS; ++p) {
      // Fisher-Yates from the top down: slot i swaps with one of slots 0 to i. Each shuffle starts
      // from the order the last one left.
      for (int i = n - 1; i > 0; --i) std::swap(ry[i], ry[gen() % static_cast<unsigned>(i + 1)]);
      double sxy = 0, sxx = 0, syy = 0;
      for (int i = 0; i < n; ++i) {
        const double dx = rx[i] - mean, dy = ry[i] - mean;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
      }
      // The comparison adds 1 or 0. Returning the sum gives the caller a result to keep, so the
      // loops can't be optimised away.
      hits += std::fabs(sxy / std::sqrt(sxx * syy)) >= 0.5;
    }
  }
  return hits;
}

void BM_RunLab(benchmark::State& state) {
  auto& f = fixture();
  const kavio::deliver::Push push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int tests = lab::run_lab(f.con, f.cfg, f.clock, push);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(floor_pass(tests, DAYS));
    const auto t2 = std::chrono::steady_clock::now();
    if (tests != 80) state.SkipWithError("the fixture must give 40 pairs at two lags");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Only run_lab's time goes to the library; the floor, run in the same iteration, appears just
    // in the counters.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["floor_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_RunLab)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
