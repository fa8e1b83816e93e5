// The JSON kit against its goals, each measured beside its baseline in the
// same run so that a loaded machine slows both:
//   - strict read of 1 MiB: at most 1.5 times the library's ordered parse;
//   - validation of tool arguments with 20 properties (schema compiled once):
//     median at most 20 us;
//   - loads of a 16 KB answer wrapped in prose: at most 3 times the bare
//     strict read of the JSON inside it.
// Counters: *_ms / *_us per run, `ratio` and `goal_met` (1 or 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json_text.hpp"
#include "util/jsonschema.hpp"
#include "util/normalise.hpp"
#include "util/strict_json.hpp"

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Records shaped like stored messages: texts, numbers, flags, nesting.
std::string document(std::size_t bytes) {
  ordered_json items = ordered_json::array();
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    ordered_json item = ordered_json::object();
    item["id"] = i;
    item["thread"] = "thread:" + std::to_string(i % 97);
    item["score"] = 0.25 + i % 13 * 0.5;
    item["unread"] = i % 3 == 0;
    item["body"] = "We met after the school run and talked about the weekend, caf\xc3\xa9 at " + std::to_string(i % 24) +
                   ":00, and the broken heater.";
    item["labels"] = ordered_json::array({"family", "school", i % 2 ? "urgent" : "later"});
    item["sender"] = {{"name", "Person " + std::to_string(i % 50)}, {"known", true}, {"tie", i % 7}};
    items.push_back(std::move(item));
    if (i % 64 == 0) text = kavio::util::compact_json(items);
  }
  return kavio::util::readable_json(items);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_StrictReadVersusLibraryParse1MiB(benchmark::State& state) {
  const std::string text = document(1 << 20);
  double strict_s = 0, library_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = kavio::util::parse_strict_json(text);
    const auto t1 = Clock::now();
    auto b = ordered_json::parse(text);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    strict_s += seconds(t1 - t0);
    library_s += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["strict_ms"] = strict_s / n * 1e3;
  state.counters["library_ms"] = library_s / n * 1e3;
  state.counters["ratio"] = strict_s / library_s;
  state.counters["goal_met"] = strict_s / library_s <= 1.5;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StrictReadVersusLibraryParse1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A catalogue entry's parameters as a tool catalogue writes them.
ordered_json twenty_property_schema() {
  ordered_json props = ordered_json::object();
  ordered_json args = ordered_json::object();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "field_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        props[name] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}};
        args[name] = 20 + i;
        break;
      case 1:
        props[name] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
        args[name] = "some words of a query " + std::to_string(i);
        break;
      case 2:
        props[name] = {{"type", "string"}, {"pattern", "^[a-z_]+:[0-9]+$"}};
        args[name] = "graph_node:" + std::to_string(1000 + i);
        break;
      default:
        props[name] = {{"type", "string"}, {"enum", {"recent", "relevant", "oldest", "exact"}}};
        args[name] = "relevant";
    }
  }
  return {{"type", "object"},
          {"properties", props},
          {"required", {"field_0", "field_1"}},
          {"additionalProperties", false},
          {"$comment", args}};  // the arguments ride along, ignored by the validator
}

void BM_ValidateToolArguments20Properties(benchmark::State& state) {
  const ordered_json schema = twenty_property_schema();
  const ordered_json args = schema["$comment"];
  const auto compiled = kavio::util::jsonschema::compile(schema);
  if (!compiled.validate(args).empty()) state.SkipWithError("the arguments should be valid");
  for (auto _ : state) benchmark::DoNotOptimize(compiled.validate(args, 8));
}
BENCHMARK(BM_ValidateToolArguments20Properties)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_LoadsProseWrappedVersusBareRead16K(benchmark::State& state) {
  const std::string json = document(16 * 1024 - 400);
  const std::string answer = "Sure. Here is what I found after reading the thread, as you asked:\n\n" + json +
                             "\n\nLet me know if you want me to narrow it down or look at older messages too.";
  double loads_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = kavio::util::loads(answer);
    const auto t1 = Clock::now();
    auto b = kavio::util::parse_strict_json(json);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    loads_s += seconds(t1 - t0);
    bare_s += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["loads_us"] = loads_s / n * 1e6;
  state.counters["bare_us"] = bare_s / n * 1e6;
  state.counters["ratio"] = loads_s / bare_s;
  state.counters["goal_met"] = loads_s / bare_s <= 3.0;
}
BENCHMARK(BM_LoadsProseWrappedVersusBareRead16K)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
