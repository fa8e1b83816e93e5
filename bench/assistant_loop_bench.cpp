// A resumed investigation turn on the busy-owner profile: a slice of a
// finished saved state replays its 24 saved reads (and builds its briefing,
// compiles the standing prompt, checks the initial reads) and hands back the
// saved decision without a model call; beside it the same 24 reads run bare
// through the loop's read path. Both sides are timed alternately in one run.
// Goal: median slice <= 2x the bare reads (`slice_over_bare`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "assistant/context.hpp"
#include "assistant/loop.hpp"
#include "assistant/prompt.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace kavio;

namespace {

constexpr const char* LOOPB_SYSTEM = "Judge the change.";
constexpr const char* LOOPB_USER = "A message arrived about the school forms.";

struct LoopOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-loop-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = {{"timezone", "UTC"},
                      {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-06-15T12:00:00Z")};
  ordered_json schema = {{"type", "object"},
                         {"properties", {{"verdict", {{"type", "string"}}}}},
                         {"required", {"verdict"}}};
  std::vector<std::pair<std::string, ordered_json>> reads;

  LoopOwner() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    testing::peers::write_busy_owner(db, 7, 1.0);
    store::Db con = store::open_db(db);
    for (const auto& r : con.query("SELECT id FROM messages ORDER BY ts DESC, id DESC LIMIT 12"))
      reads.push_back({"source_read", {{"message_id", r.get_int("id")}}});
    for (const auto& r : con.query("SELECT id FROM graph_nodes WHERE status = 'active' ORDER BY id LIMIT 6"))
      reads.push_back({"graph_follow", {{"node_id", r.get_int("id")}}});
    for (const char* q : {"dinner", "invoice", "school", "meeting", "flight", "doctor"})
      reads.push_back({"source_search", {{"query", q}}});
    // The first turn: batches of three reads, then a final answer.
    std::size_t asked = 0;
    const assistant::loop::Ask ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db&,
                              const std::string&, const ordered_json&) -> ordered_json {
      if (asked >= reads.size()) return {{"verdict", "nothing"}};
      ordered_json calls = ordered_json::array();
      for (int i = 0; i < 3 && asked < reads.size(); ++i, ++asked)
        calls.push_back({{"name", reads[asked].first}, {"arguments", reads[asked].second}});
      return {{"tool_calls", calls}};
    };
    const assistant::loop::Engine engine = assistant::loop::make_call({}, ask, ordered_json("a message arrived"), &clock);
    if (engine(cfg, LOOPB_SYSTEM, LOOPB_USER, con, "consequence", schema).is_null() || engine.status() != "finished" ||
        engine.read_results().size() < reads.size())
      throw std::runtime_error("the first turn did not finish with its 24 reads");
    con.close();
  }
  ~LoopOwner() { fs::remove_all(dir); }
};

LoopOwner& loop_owner() {
  static LoopOwner o;
  return o;
}

double loopb_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double loopb_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReplaySliceVsBareReads(benchmark::State& state) {
  auto& o = loop_owner();
  store::Db con = store::open_db(o.db);
  // A resumed turn never calls the model.
  const assistant::loop::Ask refuse = [](const ordered_json&, const std::string&, const std::string&, store::Db&,
                              const std::string&, const ordered_json&) -> ordered_json {
    throw std::runtime_error("a replay called the model");
  };
  std::vector<double> slice, bare;
  for (auto _ : state) {
    slice.push_back(loopb_ms([&] {
      const assistant::loop::Engine engine = assistant::loop::make_call({}, refuse, ordered_json("a message arrived"), &o.clock);
      const ordered_json answer = engine.run_slice(o.cfg, LOOPB_SYSTEM, LOOPB_USER, con, "consequence", o.schema);
      if (answer.is_null()) state.SkipWithError("the replay did not return the saved decision");
      benchmark::DoNotOptimize(answer);
    }));
    bare.push_back(loopb_ms([&] {
      for (const auto& [name, args] : o.reads) benchmark::DoNotOptimize(assistant::loop::read(con, o.cfg, o.clock, name, args));
    }));
  }
  state.counters["slice_ms"] = loopb_median(slice);
  state.counters["bare_ms"] = loopb_median(bare);
  state.counters["slice_over_bare"] = loopb_median(slice) / std::max(loopb_median(bare), 1e-9);
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_ReplaySliceVsBareReads)->Unit(benchmark::kMillisecond)->Iterations(30);

// Where a slice's time beyond its reads goes: the full briefing, the
// initial-only briefing, the standing prompt's render and the day's context
// read inside each briefing.
void BM_SliceParts(benchmark::State& state) {
  auto& o = loop_owner();
  store::Db con = store::open_db(o.db);
  std::vector<double> full, initial, prompt, today;
  for (auto _ : state) {
    full.push_back(loopb_ms([&] { benchmark::DoNotOptimize(assistant::context::build(con, o.cfg, o.clock)); }));
    initial.push_back(loopb_ms([&] { benchmark::DoNotOptimize(assistant::context::build(con, o.cfg, o.clock, true)); }));
    prompt.push_back(loopb_ms([&] { benchmark::DoNotOptimize(assistant::prompt::render(con, o.cfg, o.clock)); }));
    today.push_back(loopb_ms([&] {
      benchmark::DoNotOptimize(assistant::context::read(con, o.cfg, o.clock, "context_today", ordered_json::object()));
    }));
  }
  state.counters["briefing_ms"] = loopb_median(full);
  state.counters["initial_briefing_ms"] = loopb_median(initial);
  state.counters["prompt_render_ms"] = loopb_median(prompt);
  state.counters["context_today_ms"] = loopb_median(today);
}
BENCHMARK(BM_SliceParts)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
