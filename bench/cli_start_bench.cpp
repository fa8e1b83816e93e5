// Whole-process cost of the command line: every scheduled job pays it once.
// Goal: median at most 5 ms for `run <job>`'s parse path and for `--help`,
// and `--help` at most 4x the bare process start (/bin/true) of the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/process.hpp"

namespace {

const std::string& core_exe() {
  static const std::string exe = std::string(KAVIO_BUILD_DIR) + "/core/kavio-core";
  return exe;
}

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", "/tmp"}, {"PATH", "/usr/bin:/bin"}};
  for (auto _ : state) {
    auto result = kavio::util::run_process(argv, opts);
    benchmark::DoNotOptimize(result.exit_code);
    if (result.exit_code == 127) state.SkipWithError("the program could not be started");
  }
}

void run_core(benchmark::State& state, std::vector<std::string> args) {
  std::vector<std::string> argv{core_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  run_program(state, std::move(argv));
}

// The floor every process pays: the yardstick for --help.
void BM_BareProcess(benchmark::State& state) { run_program(state, {"/bin/true"}); }

void BM_Help(benchmark::State& state) { run_core(state, {"--help"}); }
void BM_RunJobParse(benchmark::State& state) { run_core(state, {"run", "watchdog"}); }
void BM_RejectedJob(benchmark::State& state) { run_core(state, {"run", "nope"}); }

BENCHMARK(BM_BareProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Help)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunJobParse)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RejectedJob)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
