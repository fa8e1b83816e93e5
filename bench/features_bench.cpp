// The feature layer at volume. Goals, each a ratio measured in the same run:
// - compute_features over one year of health samples (about 500,000 rows)
//   within 1.5x the floor: one aggregate query per registry entry with
//   bare prepared statements plus the same upserts in one transaction;
// - ten times the samples (the same span, denser) at most 12x the time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "features/features.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace features = kavio::features;
using kavio::util::Instant;

namespace {

// Times compute_features against hand-written SQL and against a denser table, with every run
// anchored to this one instant. fill writes its samples backwards from it, run_features hands it
// to the feature layer through a fixed clock, and run_floor derives its windows from it, so the
// queried spans land on generated rows whatever the date of the run. In Oslo it is noon on
// 2026-06-15, the day the floor's SQL and history rows spell out; changing it means changing those
// literals too. The databases are built on first use, before any timer starts.
const Instant NOW = *kavio::util::parse_iso_utc("2026-06-15T10:00:00Z");
const char* METRICS[] = {"sleep_asleep", "heart_rate_variability", "resting_heart_rate", "step_count",
                         "time_in_daylight", "workout"};

// The directory is made once per process, and the process id in its name keeps two simultaneous
// runs from sharing database files.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kavio-features-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A year of samples, `per_day` a day spread over the six metrics.
std::string fill(const std::string& name, int per_day) {
  const fs::path path = bench_dir() / (name + ".db");
  fs::remove(path);
  auto con = kavio::store::open_db(path.string());
  // One transaction holds all the inserts; committing each row by itself would make building half
  // a million of them far slower.
  con.begin_immediate();
  auto st = con.prepare(
      "INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) VALUES (?, ?, NULL, ?, 'export', ?)");
  // With 1370 samples a day the step is about 63 seconds, and the division rounds down, so a day's
  // samples never spill into the day before.
  const auto step = std::chrono::microseconds(std::chrono::hours(24)) / per_day;
  for (int day = 0; day < 365; ++day)
    for (int i = 0; i < per_day; ++i) {
      // Day 0, sample 0 falls at 09:59:59, one second before NOW, and everything else is older, so
      // no sample lies in the future of the fixed clock.
      const Instant t = NOW - std::chrono::hours(24) * day - step * i - std::chrono::seconds(1);
      st.reset();
      // The metric repeats every 6 samples and the value every 7; as these share no factor, each
      // metric gets all the values from 1 to 7.
      st.bind_all({METRICS[i % 6], kavio::util::iso_utc(t), 1.0 + i % 7, kavio::util::iso_utc(t)});
      st.run();
    }
  con.commit();
  return path.string();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double run_features(const std::string& db, int rounds) {
  auto con = kavio::store::Db::open(db);
  const kavio::util::FixedClock clock(NOW);
  const Json cfg{{"timezone", "Europe/Oslo"}};
  features::compute_features(con, cfg, clock);   // warm the page cache
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(features::compute_features(con, cfg, clock));
  // The mean over the rounds, with opening the database and the first call left out.
  return ms_since(t0) / rounds;
}

// The irreducible work: one aggregate query per registry entry over the
// span that entry reads, and the 14 upserts, with statements prepared once,
// in one transaction.
double run_floor(const std::string& db, int rounds) {
  auto con = kavio::store::Db::open(db);
  const std::string zone = "Europe/Oslo";
  const auto today = features::local_date(NOW, zone);
  // Bounds of the local day `back` days before today: day(6).first to day(0).second spans seven
  // local days including today, and day(29) starts a span of thirty.
  auto day = [&](int back) {
    return kavio::util::local_day_bounds(std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{back}},
                                         zone);
  };
  auto once = [&] {
    // The statements are prepared anew in each round, so their preparation counts towards the
    // floor; within a round they are only reset and bound again.
    auto sum = con.prepare(
        "SELECT total(value), count(*) FROM health_samples WHERE metric = ? AND ts_start >= ? AND ts_start < ?");
    auto upsert = con.prepare(
        "INSERT INTO features (name, \"window\", value, computed_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(name, \"window\") DO UPDATE SET value = excluded.value, computed_at = excluded.computed_at");
    auto history = con.prepare(
        "INSERT OR REPLACE INTO feature_history (name, day, \"window\", value, computed_at) VALUES (?, ?, ?, ?, ?)");
    // Every query adds to acc, and acc is what the upserts store, so each result is used.
    double acc = 0;
    auto q = [&](const char* metric, Instant lo, Instant hi) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come first.
      sum.reset();
      sum.bind_all({metric, kavio::util::iso_utc(lo), kavio::util::iso_utc(hi)});
      sum.step();
      acc += sum.get_double(0);
    };
    auto count = [&](const char* sql) { acc += static_cast<double>(con.scalar_int(sql).value_or(0)); };
    con.begin_immediate();
    const auto night = features::_night_window(today, zone);
    const auto first_night = features::_night_window(
        std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{29}}, zone);
    // The nine windowed sums and the five counts below make 14 queries, matching the 14 upserts; a
    // new registry entry needs both changed.
    q("sleep_asleep", night.first, night.second);
    // From the start of the night 29 days back to the end of the latest one: a single range over
    // thirty nights.
    q("sleep_asleep", first_night.first, night.second);
    q("heart_rate_variability", day(29).first, day(0).second);
    q("resting_heart_rate", day(29).first, day(0).second);
    q("step_count", day(0).first, day(0).second);
    q("step_count", day(6).first, day(0).second);
    q("time_in_daylight", day(6).first, day(0).second);
    q("workout", day(6).first, day(0).second);
    q("workout", day(29).first, day(0).second);
    count("SELECT count(*) FROM phone_events WHERE event = 'app_open'");
    count("SELECT count(*) FROM messages WHERE processed = 0");
    count("SELECT count(*) FROM promises WHERE status = 'open' AND user_confirmed = 1");
    count("SELECT count(*) FROM events WHERE source = 'calendar'");
    count("SELECT count(*) FROM events WHERE source = 'calendar' AND ts >= '2026-06-15'");
    for (int i = 0; i < 14; ++i) {
      const std::string name = "f" + std::to_string(i);
      upsert.reset();
      upsert.bind_all({name, "7d", acc, "2026-06-15T10:00:00Z"});
      upsert.run();
      history.reset();
      history.bind_all({name, "2026-06-15", "7d", acc, "2026-06-15T10:00:00Z"});
      history.run();
    }
    con.commit();
  };
  // The untimed round warms the cache and inserts the f0 to f13 rows, so the timed rounds all take
  // the update path.
  once();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) once();
  return ms_since(t0) / rounds;
}

const std::string& year_db() {
  // 1370 samples times 365 days gives 500,050 rows; the dense database's 13700 gives 5,000,500
  // over the same span.
  static const std::string db = fill("year", 1370);   // about 500,000 rows
  return db;
}
const std::string& dense_db() {
  static const std::string db = fill("dense", 13700);
  return db;
}

void BM_ComputeFeaturesAgainstFloor(benchmark::State& state) {
  double f = 0, b = 0;
  for (auto _ : state) {
    // Both sides use the same file and 20 rounds each. The first year_db() call also builds the
    // database, which the benchmark's own time includes but these two figures don't; read the
    // counters.
    b = run_floor(year_db(), 20);
    f = run_features(year_db(), 20);
  }
  state.counters["features_ms"] = f;
  state.counters["floor_ms"] = b;
  state.counters["ratio"] = f / b;
  state.counters["goal_ratio"] = 1.5;
}
// A single iteration is enough, because each side already averages its own rounds.
BENCHMARK(BM_ComputeFeaturesAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ComputeFeaturesTenTimesTheSamples(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    small = run_features(year_db(), 10);
    large = run_features(dense_db(), 10);
  }
  state.counters["small_ms"] = small;
  state.counters["large_ms"] = large;
  state.counters["ratio"] = large / small;
  state.counters["goal_ratio"] = 12.0;
}
BENCHMARK(BM_ComputeFeaturesTenTimesTheSamples)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
