// Scrub of a 10 kB text against a vault of 1 000 entries, the vault pattern
// built once and reused (as a local pass does). Goal: median at most 2 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "privacy/scrub.hpp"

namespace {

using kavio::privacy::ReplacementTable;
using kavio::privacy::Scrubber;

const char* kFirst[] = {"Anna", "Ben", "Clara", "David", "Eva", "Felix", "Greta", "Hugo", "Ida", "Jonas",
                        "Karla", "Leon", "Mara", "Nils", "Olga", "Paul", "Rosa", "Sven", "Tilda", "Urs"};
const char* kLast[] = {"Abbott", "Becker", "Carver", "Dorsey", "Ellison", "Fischer", "Garner", "Hensley",
                       "Ingram", "Jansen", "Keller", "Lorenz", "Mercer", "Nolan", "Oswald", "Porter",
                       "Quinn", "Rainer", "Sommer", "Thorne", "Ulrich", "Vance", "Weber", "Xander", "Young"};

ReplacementTable vault() {
  ReplacementTable t;
  int n = 0;
  for (const char* f : kFirst)
    for (const char* l : kLast) {
      if (n == 500) break;
      t.push_back({std::string(f) + " " + l, "[[Contact" + std::to_string(++n) + "]]"});
    }
  for (int i = 0; n < 1000; ++i) {
    if (i % 2) t.push_back({"+44 7700 " + std::to_string(900000 + i), "[[Contact" + std::to_string(++n) + "]]"});
    else t.push_back({"person" + std::to_string(i) + "@example.org", "[[Contact" + std::to_string(++n) + "]]"});
  }
  return t;
}

std::string text_10k() {
  const std::string filler =
      "We met after the school run and talked about the weekend, the new timetable and the broken heater. ";
  std::string out;
  int i = 0;
  while (out.size() < 10240) {
    out += filler;
    if (i % 3 == 0) out += std::string(kFirst[i % 20]) + " " + kLast[i % 25] + " said hello. ";
    if (i % 7 == 0) out += "Call +44 20 7946 0958 or write to someone@example.net. ";
    ++i;
  }
  return out.substr(0, 10240);
}

void BM_Scrub10kWith1000Entries(benchmark::State& state) {
  const Scrubber scrub(vault());
  const std::string text = text_10k();
  for (auto _ : state) benchmark::DoNotOptimize(scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Scrub10kWith1000Entries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BuildScrubber1000Entries(benchmark::State& state) {
  const ReplacementTable table = vault();
  for (auto _ : state) benchmark::DoNotOptimize(Scrubber(table));
}
BENCHMARK(BM_BuildScrubber1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
