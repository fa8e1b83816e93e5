// Whole-process cost of the command line: every scheduled job and every
// native server child pays it once.
// Goals, measured in one run (BM_StartGoals):
//   `--help` at most 2x the bare process start (/bin/true);
//   an idle `run messages` on the busy-owner profile (200,000 messages;
//   spool folders present and empty) at most 60 ms wall, its server children
//   included, and at most IDLE_RUN_RSS_MIB peak resident set (the job's
//   process and the children it waited for).
// Pin it to one core for figures that compare: taskset -c 0 cli_start_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/peers/busy_owner.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string& core_exe() {
  static const std::string exe = [] {
    std::string path = KAVIO_BUILD_DIR;
    path += "/core/kavio-core";
    return path;
  }();
  return exe;
}

using Env = std::map<std::string, std::string>;

const Env& bare_env() {
  static const Env env{{"HOME", "/tmp"}, {"PATH", "/usr/bin:/bin"}};
  return env;
}

// The busy-owner profile, made once per run in a folder of its own.
const Env& busy_owner_env() {
  static const Env env = [] {
    const fs::path dir = fs::temp_directory_path() / ("kavio-start-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "profile" / "spool");
    for (const char* source : {"whatsapp", "mail", "signal", "imessage"})
      fs::create_directories(dir / "profile" / "spool" / source);
    kavio::testing::peers::write_busy_owner((dir / "profile" / "quendo.db").string(), 7, 1.0);
    // The fixture's messages were never read by a model. An owner's digest
    // line after the newest of them keeps them out of the lane, so a run finds
    // no message work waiting: the idle path, on a year's worth of tables.
    {
      std::ofstream cfg(dir / "profile" / "config.yaml");
      cfg << "messages:\n  digest_from: \"2027-01-02T00:00:00Z\"\n";
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("kavio-start-bench-" + std::to_string(::getpid())), ec);
    });
    return Env{{"HOME", dir.string()},
               {"PATH", "/usr/bin:/bin"},
               {"QUENDO_DB", (dir / "profile" / "quendo.db").string()},
               {"QUENDO_CONFIG", (dir / "profile" / "config.yaml").string()}};
  }();
  return env;
}

// No memory figure is set for one job but the goal every scheduled job keeps
// on this same profile (scheduled_jobs_bench at scale 1).
constexpr double IDLE_RUN_RSS_MIB = 256;

// Wall milliseconds of one run; a run that could not start fails the benchmark.
// `peak_kib` takes the largest peak resident set seen.
double time_run(benchmark::State& state, const std::vector<std::string>& argv, const Env& env,
                long* peak_kib = nullptr) {
  kavio::util::ProcessOptions opts;
  opts.env = env;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = kavio::util::run_process(argv, opts);
  const auto t1 = std::chrono::steady_clock::now();
  if (result.exit_code != 0) state.SkipWithError(("exit " + std::to_string(result.exit_code) + ": " + argv.back()).c_str());
  if (peak_kib) *peak_kib = std::max(*peak_kib, result.peak_rss_kib);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) benchmark::DoNotOptimize(time_run(state, argv, bare_env()));
}

std::vector<std::string> core(std::vector<std::string> args) {
  args.insert(args.begin(), core_exe());
  return args;
}

// The floor every process pays.
void BM_BareProcess(benchmark::State& state) { run_program(state, {"/bin/true"}); }
void BM_RunJobParse(benchmark::State& state) { run_program(state, core({"run", "watchdog"})); }
void BM_RejectedJob(benchmark::State& state) {
  kavio::util::ProcessOptions opts;
  opts.env = bare_env();
  for (auto _ : state) benchmark::DoNotOptimize(kavio::util::run_process(core({"run", "nope"}), opts).exit_code);
}

// Both start-up goals in one run: each iteration times the yardstick,
// `--help` and an idle message run on the busy-owner profile (its server
// children included) back to back, so load drifts alike for all three.
//   help_ratio = help_ms / bare_ms, goal ≤ 2;
//   run_ms, goal ≤ 60 (run_ratio = run_ms / bare_ms states it against the
//   same yardstick); run_peak_rss_mib, goal ≤ IDLE_RUN_RSS_MIB.
void BM_StartGoals(benchmark::State& state) {
  const Env& env = busy_owner_env();
  {
    // The first run sets the profile up; the runs timed must take the idle path.
    kavio::util::ProcessOptions opts;
    opts.env = env;
    const auto first = kavio::util::run_process(core({"run", "messages"}), opts);
    if (first.output.rfind("messages: idle", 0) != 0) {
      state.SkipWithError(("the message run is not idle: " + first.output.substr(0, 200)).c_str());
      return;
    }
  }
  double bare = 0, help = 0, run = 0;
  long run_peak_kib = 0;
  for (auto _ : state) {
    bare += time_run(state, {"/bin/true"}, bare_env());
    help += time_run(state, core({"--help"}), bare_env());
    run += time_run(state, core({"run", "messages"}), env, &run_peak_kib);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n;
  state.counters["help_ms"] = help / n;
  state.counters["run_ms"] = run / n;
  state.counters["help_ratio"] = bare > 0 ? help / bare : 0;
  state.counters["run_ratio"] = bare > 0 ? run / bare : 0;
  state.counters["run_peak_rss_mib"] = static_cast<double>(run_peak_kib) / 1024.0;
  // A child's figure is at least this program's own peak (see ProcessResult).
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  state.counters["bench_peak_mib"] = static_cast<double>(self.ru_maxrss) / 1024.0;
  state.counters["goal_help_ratio"] = 2;
  state.counters["goal_run_ms"] = 60;
  state.counters["goal_run_peak_rss_mib"] = IDLE_RUN_RSS_MIB;
}

BENCHMARK(BM_BareProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunJobParse)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RejectedJob)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartGoals)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
