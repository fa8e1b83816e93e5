// Scrub of a 10 kB text against a vault of 1 000 entries, the vault pattern
// built once and reused (as a local pass does). Goal: median at most 2 ms.
// The same vault with its names as persons (short forms on) over 10 kB and
// over 1 MB of text with the names in other orders and short forms: the
// bytes per second of the two stay alike (linear in the text's length).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "privacy/scrub.hpp"

namespace {

using kavio::privacy::ReplacementTable;
using kavio::privacy::Scrubber;

// Builds a synthetic vault of names, phone numbers and e-mail addresses, generates filler text
// that mentions some of those names, and times Scrubber over it. The scrub benchmarks build their
// Scrubber before the timed loop, and construction has a benchmark of its own. Names must stay in
// the first 500 vault entries, because the persons benchmark flags them by index. Nothing here is
// random, so every run works on the same input.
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
      // The lists give 20 * 25 = 500 pairs, so this cap takes effect only if they grow.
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
    // Neither the number nor the address is a vault entry, though the number shares its +44 prefix
    // with 250 of them.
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

std::string text_of_names(std::size_t size) {
  const std::string filler = "We met after the school run and talked about the weekend and the heater. ";
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += filler;
    const std::string f = kFirst[i % 20], l = kLast[i % 25];
    // The four shapes in turn, from i = 0 to 3: "Abbott, Anna", "@Ben_Becker", "C. Carver and Mrs
    // Carver", "David D.".
    switch (i % 4) {
      case 0: out += l + ", " + f + " said hello. "; break;
      case 1: out += "@" + f + "_" + l + " wrote. "; break;
      case 2: out += f.substr(0, 1) + ". " + l + " and Mrs " + l + " came. "; break;
      default: out += f + " " + l.substr(0, 1) + ". called. ";
    }
  }
  return out.substr(0, size);
}

void BM_ScrubNamesAsPersons(benchmark::State& state) {
  const ReplacementTable table = vault();
  std::vector<bool> person(table.size(), false);
  // person runs parallel to table, entry by entry; phone numbers and addresses stay false.
  for (std::size_t i = 0; i < 500; ++i) person[i] = true;
  const Scrubber scrub(table, person);
  const std::string text = text_of_names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubNamesAsPersons)->Arg(10240)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_BuildScrubber1000Entries(benchmark::State& state) {
  const ReplacementTable table = vault();
  // The temporary is also destroyed inside the loop, so the time covers building and tearing down.
  for (auto _ : state) benchmark::DoNotOptimize(Scrubber(table));
}
BENCHMARK(BM_BuildScrubber1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
