// The investigation loop's resume on the busy-owner profile. Goal: a slice
// that replays 24 saved reads and returns the saved decision <= 2x the same
// reads run bare through the read path: the day's context (the initial read
// every slice takes again) and the 24 saved reads (ratio counter
// `replay_over_bare`). Both sides are timed alternately in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "assistant/loop.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace kavio;

namespace {

// Each run works in a temp directory named after its process id, so two runs at once do not share
// a database. The constructor clears what an earlier process with the same id may have left, and
// the destructor removes the directory again.
struct LoopOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-loop-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = {{"timezone", "UTC"},
                      {"caretaker", {{"enabled", false}}},
                      {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-06-15T12:00:00Z")};
  std::vector<ordered_json> reads;   // {name, arguments}
  LoopOwner() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    testing::peers::write_busy_owner(db, 7, 1.0);
    store::Db con = store::open_db(db);
    for (const auto& r : con.query("SELECT DISTINCT source FROM messages WHERE source IS NOT NULL"))
      con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES (?, 1, 1, 1)",
               {r.get_text("source")});
    con.commit();
    // The id breaks ties between equal timestamps, so the same database gives the same 24 reads in
    // the same order. With fewer than 24 messages the list is shorter and the benchmark's check on
    // the saved steps stops the run.
    for (const auto& r : con.query("SELECT id FROM messages ORDER BY ts DESC, id DESC LIMIT 24"))
      reads.push_back({{"name", "source_read"}, {"arguments", {{"message_id", r.get_int("id")}}}});
  }
  ~LoopOwner() { fs::remove_all(dir); }

  // Eight batches of three reads, then the decision.
  assistant::loop::Ask script() const {
    // The counter sits behind a shared_ptr so that copies of the returned lambda advance one
    // count, while each call of script() starts again at zero.
    auto calls = std::make_shared<std::size_t>(0);
    auto list = reads;
    return [calls, list](const ordered_json&, const std::string&, const std::string&, store::Db&, const std::string&,
                         const ordered_json&) -> ordered_json {
      const std::size_t i = (*calls)++;
      // With 24 reads, calls 0 to 7 return three each (call 7 gives indexes 21 to 23), and call 8
      // finds 24 >= 24 and returns the verdict.
      if (i * 3 >= list.size()) return ordered_json{{"verdict", "nothing"}};
      ordered_json batch = ordered_json::array();
      for (std::size_t k = i * 3; k < std::min(list.size(), i * 3 + 3); ++k) batch.push_back(list[k]);
      return ordered_json{{"tool_calls", batch}};
    };
  }
};

LoopOwner& loop_owner() {
  static LoopOwner o;
  return o;
}

double loop_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double loop_time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

const ordered_json& loop_schema() {
  static const ordered_json s = {{"type", "object"}, {"properties", {{"verdict", {{"type", "string"}}}}}};
  return s;
}

void BM_ReplaySliceVsBareReads(benchmark::State& state) {
  auto& o = loop_owner();
  store::Db con = store::open_db(o.db);
  // The engine is handed back with its answer because its state_key() is needed afterwards to look
  // up what the turn saved.
  auto slice = [&](const assistant::loop::Ask& ask) {
    const auto engine = assistant::loop::make_call({}, ask, ordered_json("bench"), &o.clock);
    return std::make_pair(engine(o.cfg, "Judge.", "The matter.", con, "consequence", loop_schema()), engine);
  };
  const auto [answer, engine] = slice(o.script());
  // A missing entry reads as an empty object, which has no steps and so fails the size check below
  // instead of the parse.
  const ordered_json saved = ordered_json::parse(store::kv_get(con, engine.state_key()).value_or("{}"));
  if (answer.is_null() || saved.value("steps", ordered_json::array()).size() != 24) {
    state.SkipWithError("the scripted turn did not save 24 reads");
    return;
  }
  std::vector<double> replay, bare;
  for (auto _ : state) {
    // This engine gets an empty Ask, so no script can supply new batches. The label, prompts,
    // schema and clock repeat those of the setup turn.
    replay.push_back(loop_time_ms([&] {
      const auto e = assistant::loop::make_call({}, {}, ordered_json("bench"), &o.clock);
      benchmark::DoNotOptimize(e.run_slice(o.cfg, "Judge.", "The matter.", con, "consequence", loop_schema()));
    }));
    bare.push_back(loop_time_ms([&] {
      benchmark::DoNotOptimize(assistant::loop::read(con, o.cfg, o.clock, "context_today", ordered_json::object()));
      for (const auto& r : o.reads)
        benchmark::DoNotOptimize(assistant::loop::read(con, o.cfg, o.clock, r["name"].get<std::string>(),
                                                       r["arguments"]));
    }));
  }
  state.counters["replay_ms"] = loop_median(replay);
  state.counters["bare_ms"] = loop_median(bare);
  state.counters["replay_over_bare"] = loop_median(replay) / std::max(loop_median(bare), 1e-9);
}
// The time the framework prints covers both sides of an iteration, so the counters carry the
// comparison. Twenty iterations give twenty samples a side, and loop_median takes index 10 of the
// sorted list.
BENCHMARK(BM_ReplaySliceVsBareReads)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
