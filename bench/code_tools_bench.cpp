// The computation language's cost grows with the work, each ratio measured
// against its floor in the same run:
// - a program whose loop runs 1,000 iterations against the same program at
//   100 iterations (goal: within 12x, linear in the work);
// - the program check of an 8,000-character program against an 800-character
//   one of the same shape (goal: within 12x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "calc/calc.hpp"

namespace code = kavio::calc;

namespace {

std::string loop_program(int iterations) {
  return "def solve(data):\n    n = 0\n    for i in range(" + std::to_string(iterations) +
         "):\n        n = n + 1\n    return n\n";
}

// Assignments of a long text, 80 characters a line, and a comment filling
// the program to exactly `chars` characters.
std::string wide_program(int chars) {
  std::string src = "def solve(data):\n";
  const int lines = (chars - 40) / 80;
  for (int k = 0; k < lines; ++k) {
    std::string line = "    v" + std::to_string(k % 10) + " = '";
    line += std::string(80 - line.size() - 2, 'a') + "'\n";
    src += line;
  }
  src += "    return v0\n";
  const auto fill = static_cast<std::size_t>(chars) - src.size() - 2;
  src.append("#").append(fill, 'c').append("\n");
  return src;
}

// The fastest of `reps` single runs: on a shared machine the minimum is the
// figure least disturbed by other work.
double seconds_per_run(const std::function<void()>& run, int reps) {
  double best = 1e9;
  for (int k = 0; k < reps; ++k) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_Loop(benchmark::State& state) {
  const std::string src = loop_program(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(code::compute(src, nullptr));
}
BENCHMARK(BM_Loop)->Arg(100)->Arg(1000);

void BM_Check(benchmark::State& state) {
  const std::string src = wide_program(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(code::check_source(src));
  state.counters["chars"] = static_cast<double>(src.size());
}
BENCHMARK(BM_Check)->Arg(800)->Arg(8000);

// Both sides of each goal timed alternately in one run; the counter is the ratio.
void BM_LoopRatio(benchmark::State& state) {
  const std::string small = loop_program(100), large = loop_program(1000);
  double ratio = 0;
  for (auto _ : state) {
    const double a = seconds_per_run([&] { benchmark::DoNotOptimize(code::compute(small, nullptr)); }, 50);
    const double b = seconds_per_run([&] { benchmark::DoNotOptimize(code::compute(large, nullptr)); }, 50);
    ratio = b / a;
  }
  state.counters["ratio_1000_to_100"] = ratio;
}
BENCHMARK(BM_LoopRatio)->Iterations(5);

void BM_CheckRatio(benchmark::State& state) {
  const std::string small = wide_program(800), large = wide_program(8000);
  double ratio = 0;
  for (auto _ : state) {
    const double a = seconds_per_run([&] { benchmark::DoNotOptimize(code::check_source(small)); }, 50);
    const double b = seconds_per_run([&] { benchmark::DoNotOptimize(code::check_source(large)); }, 50);
    ratio = b / a;
  }
  state.counters["ratio_8000_to_800"] = ratio;
}
BENCHMARK(BM_CheckRatio)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
