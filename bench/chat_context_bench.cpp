// The chat's context block and local answers on realistic inputs. Goals:
// build_context on the busy-owner profile <= 3x its section reads run bare
// (ratio counter `context_over_bare`, median `context_ms` <= 50 ms);
// answer_locally of a line no route takes <= 10x one precompiled alternation
// of the route patterns over it (`local_over_alternation`). Both sides of
// each ratio are timed alternately in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "capabilities/snapshot.hpp"
#include "chat/talk/context.hpp"
#include "chat/talk/local_answers.hpp"
#include "commitments/obligations.hpp"
#include "memory/memory.hpp"
#include "privacy/regex.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace kavio;

namespace {

// Generates the busy-owner database once, in a directory named after the process id, so that two
// runs at the same time do not share files. Each benchmark opens its own connection to it.
struct ContextOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-context-owner-" + std::to_string(::getpid()));
  std::string db;
  ordered_json cfg = {{"timezone", "UTC"}, {"calendars", {{"custody_calendar", "Custody"}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-06-15T12:00:00Z")};
  ContextOwner() {
    // Process ids are reused, so a directory left by an earlier run may already exist. Clearing it
    // first makes the generated database start from nothing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    testing::peers::write_busy_owner(db, 7, 1.0);
  }
  // The owner is a function-local static, destroyed at program exit, after the connections local
  // to the benchmark functions are gone.
  ~ContextOwner() { fs::remove_all(dir); }
};

ContextOwner& context_owner() {
  static ContextOwner o;
  return o;
}

// Returns the upper middle for an even count: with 30 samples that is the sixteenth smallest. One
// slow outlier therefore hardly moves it.
double ctxb_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times a single call in milliseconds and discards its result, so callers wrap the work in
// DoNotOptimize to keep it from being removed.
template <class F>
double ctxb_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The block's section reads without the block: the same statements and calls.
std::size_t ctxb_bare(store::Db& con, const ContextOwner& o, const std::string& question) {
  // Summing the sizes gives each read a visible use; the total itself has no meaning.
  std::size_t n = 0;
  n += con.query("SELECT last_ok FROM heartbeats WHERE connector = 'calendar'").size();
  // "Custody" is the calendar name set in the owner's `cfg`; the two have to change together.
  n += con.query("SELECT id FROM events WHERE source = 'calendar' AND json_valid(payload) "
                 "AND json_extract(payload, '$.calendar') = ? LIMIT 1",
                 {"Custody"})
           .size();
  // The literal dates follow the owner's fixed clock of 15 June and cover seven days. An event
  // that starts at 2026-06-22T00:00:00Z is out, while one that ends exactly at
  // 2026-06-15T00:00:00Z is in. An empty or null end falls back to the start. Moving the clock
  // means moving these dates and the agenda days below.
  n += con.query("SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events WHERE source = 'calendar'"
                 " AND ts < ? AND COALESCE(NULLIF(ts_end, ''), ts) >= ? ORDER BY ts, id",
                 {"2026-06-22T00:00:00Z", "2026-06-15T00:00:00Z"})
           .size();
  n += con.query("SELECT * FROM agendas WHERE local_date IN ('2026-06-15', '2026-06-16')").size();
  commitments::obligations::ContextOptions opts;
  opts.confirmed_only = true;
  opts.refresh = false;
  // Some sections are read through the program's own functions and not by SQL, here and in the
  // memory, privacy and snapshot lines below, so their processing counts as bare cost too.
  n += commitments::obligations::for_context(con, o.cfg, o.clock, opts).size();
  n += con.query("SELECT COUNT(*) FROM promises WHERE status = 'open' AND user_confirmed = 0").size();
  n += con.query("SELECT key, value FROM person_profile WHERE user_confirmed = 1 ORDER BY key").size();
  n += memory::context_lines(con, o.clock, 12).size();
  n += con.query("SELECT cue FROM behavior_changes WHERE status = 'active' ORDER BY updated_at DESC LIMIT 5").size();
  n += con.query("SELECT * FROM recommendations ORDER BY id DESC LIMIT 5").size();
  n += privacy::replacement_table(con).size();
  n += con.query("SELECT label FROM graph_nodes WHERE status = 'active' AND type <> 'claim' AND length(label) >= 4"
                 " ORDER BY length(label) DESC, id LIMIT 4000")
           .size();
  // Not a read: it only brings the question into the total.
  n += question.size();
  n += capabilities::load_snapshot(con).has_value();
  return n;
}

// The connection is opened before the loop and stays out of the samples. In each pass the block
// runs first, so it meets the colder caches; the median over 30 passes dampens that.
void BM_BuildContextVsBareReads(benchmark::State& state) {
  auto& o = context_owner();
  store::Db con = store::open_db(o.db);
  const std::string question = "what is on this week";
  std::vector<double> block, bare;
  for (auto _ : state) {
    block.push_back(ctxb_ms([&] { benchmark::DoNotOptimize(chat::context::build_context(con, o.cfg, o.clock, question, "text")); }));
    bare.push_back(ctxb_ms([&] { benchmark::DoNotOptimize(ctxb_bare(con, o, question)); }));
  }
  state.counters["context_ms"] = ctxb_median(block);
  state.counters["bare_ms"] = ctxb_median(bare);
  // The lower bound keeps a zero median from dividing by zero. Medians of 12 ms and 5 ms, for
  // example, give 2.4.
  state.counters["context_over_bare"] = ctxb_median(block) / std::max(ctxb_median(bare), 1e-9);
  state.counters["goal_context_over_bare"] = 3.0;
}
BENCHMARK(BM_BuildContextVsBareReads)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_AnswerLocallyVsAlternation(benchmark::State& state) {
  auto& o = context_owner();
  store::Db con = store::open_db(o.db);
  // Chosen so that no alternative below matches. "tell me" stands in the middle, while its
  // alternative must begin the line, and the notification pattern needs a number, which the line
  // lacks. The raw strings that follow join into one pattern anchored at both ends, so a piece
  // that ends in a bar continues with the next piece.
  const std::string line = "could you look at the trip next month and tell me what to pack for the kids";
  // The route patterns as one alternation, compiled once.
  const privacy::Regex all(
      R"(^(?:/\S*|(?:remember that )?i prefer .*|correct my .*|my .+? (?:is|are) .+|(?:please )?ask me .*|)"
      R"(what do you (?:want|need) to know.*|.*\b(?:what was|what is|explain|why)\s+(?:notification|kavio)?\s*#?\d+\b.*|)"
      R"((?:they|the guests|everyone)(?:'ve| have)? (?:gone|left)|guests.*|company.*|we(?:'re| are) alone|)"
      R"(i(?:'m| am) alone|i(?:'ve| have) .*|there(?:'s| is| are) .*|(?:please[\s,]+)?what(?:'s| is) .*time.*|)"
      R"(what time is it.*|tell me .*time.*)$)",
      privacy::Regex::Caseless);
  std::vector<double> local, alt;
  for (auto _ : state) {
    local.push_back(ctxb_ms([&] { benchmark::DoNotOptimize(chat::local_answers::answer_locally(con, o.cfg, o.clock, line)); }));
    // Only the search is timed here; the pattern was compiled before the loop.
    alt.push_back(ctxb_ms([&] { benchmark::DoNotOptimize(all.search(line)); }));
  }
  // Checked once after the loop, outside the samples. If a route did answer, the times would
  // describe that route and not the cost of trying them all and falling through.
  if (chat::local_answers::answer_locally(con, o.cfg, o.clock, line)) state.SkipWithError("a local route took the line");
  state.counters["local_ms"] = ctxb_median(local);
  state.counters["alternation_ms"] = ctxb_median(alt);
  state.counters["local_over_alternation"] = ctxb_median(local) / std::max(ctxb_median(alt), 1e-9);
  state.counters["goal_local_over_alternation"] = 10.0;
}
// One sample is a single short call, so far more of them are taken than for the context block; the
// median is the one at index 1000 after sorting.
BENCHMARK(BM_AnswerLocallyVsAlternation)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
