// Calendar consistency's detection against the size of the calendar
// history: 20,000 past rows cost at most 1.5x of 2,000 with the same events
// in the look-ahead window (the away blocks are bounded to the window, so
// the results are the same). Prints the ratio and the verdict.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "calendar/away_conflicts.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;

const util::Instant NOW = *util::parse_iso_utc("2026-06-01T09:00:00Z");

struct Fixture {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-consistency-bench");
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir));
  explicit Fixture(int history) {
    con.begin();
    auto ins = con.prepare("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'event', ?)");
    auto add = [&](util::Instant s, util::Instant e, const std::string& summary) {
      ins.reset();
      ins.bind(1, util::iso_utc(s)).bind(2, util::iso_utc(e)).bind(3, nlohmann::ordered_json{{"summary", summary}}.dump());
      ins.run();
    };
    // Past rows, a tenth of them trips, all ended before the window.
    for (int i = 0; i < history; ++i) {
      const auto s = NOW - std::chrono::hours(24 * 400) + std::chrono::minutes(20 * i);
      add(s, s + std::chrono::minutes(30), i % 10 == 0 ? "Trip to Rome" : "School pickup");
    }
    // The window: 21 days of pickups, a flight every third day.
    for (int d = 0; d < 21; ++d) {
      const auto day = NOW + std::chrono::hours(24 * d);
      add(day + std::chrono::hours(6), day + std::chrono::hours(7), "School pickup");
      add(day + std::chrono::hours(8), day + std::chrono::hours(9), "Dentist");
      if (d % 3 == 0) add(day, day + std::chrono::hours(12), "Flight out");
    }
    con.commit();
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};


void BM_Detect(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  util::FixedClock clock(NOW);
  const nlohmann::ordered_json cfg = {{"timezone", "UTC"}};
  std::size_t found = 0;
  for (auto _ : state) {
    const auto c = calendar::consistency::detect_conflicts(f.con, cfg, clock);
    found = c.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["conflicts"] = static_cast<double>(found);
}
BENCHMARK(BM_Detect)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The argument is the history size; of several repetitions the fastest counts.
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.run_name.args.empty()) continue;
      const int history = std::stoi(r.run_name.args);
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = times_.emplace(history, t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (times_.count(2000) && times_.count(20000)) {
      const double ratio = times_[20000] / times_[2000];
      std::cout << "detect_conflicts 20,000 / 2,000 history rows: " << ratio << "x (goal <= 1.5x): "
                << (ratio <= 1.5 ? "met" : "MISSED") << std::endl;
    }
  }

 private:
  std::map<int, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
