// Thread care scheduling and projection over reviewed threads, each a ratio
// to the irreducible work measured in the same run:
// - `run` over 2,000 eligible threads of which none is due (goal: <= 3x)
//   against computing the same 2,000 care markers through one MarkerContext;
// - `read_many` over 500 threads through one IndexContext (goal: <= 2x)
//   against their 500 markers alone through one IndexContext.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_seams.hpp"
#include "util/fingerprint_text.hpp"

namespace tc = kavio::threads::thread_care;
using nlohmann::ordered_json;

namespace {

// READ must not exceed THREADS, because the read benchmark slices the first READ ids out of the
// seeded nodes.
constexpr int THREADS = 2000, READ = 500;
const char* const NOW = "2026-03-05T12:00:00Z";

// Seeds one database for both benchmarks. Member order matters: `con` is opened from a copy made
// inside `dir`, and the constructor body uses `con` and `cfg`, so these must already be
// initialized.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-care-schedule-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  ordered_json cfg = {{"timezone", "UTC"}, {"processing", {{"lookback_hours", 72}}}};
  std::vector<std::int64_t> nodes;
  Fixture() {
    kavio::threads::thread_care::set_engagement_seam(kavio::engagement::thread_care_part());
    // The hold answers false for any thread, so it holds none of them back from the schedule.
    tc::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t, const kavio::store::Row&,
                              const std::optional<kavio::store::Row>&) { return false; });
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES (?, 'whatsapp', ?, ?, ?, ?, 0)");
    auto node = con.prepare(
        "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
        " VALUES (?, 'topic', ?, ?, '{}', ?, 'active', 'x', '2026-03-01T00:00:00Z')");
    auto rc = con.prepare(
        "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
        " operation, state, evidence) VALUES ('x', 'x', ?, 'at', 'r', 'j', 'ask', 'pending', ?)");
    // Thread i owns message i + 1 and node 1000 + i, and the node cites that message: i = 0 gives
    // message 1 and node 1000 with evidence ["messages:1"], i = 1999 gives message 2000 and node
    // 2999. The messages rotate through 50 chats, 40 in each.
    for (int i = 0; i < THREADS; ++i) {
      const std::int64_t id = 1000 + i;
      nodes.push_back(id);
      msg.bind_all({i + 1, "r" + std::to_string(i), "c" + std::to_string(i % 50), "2026-03-04T00:00:00Z",
                    "a message body of a realistic length, " + std::to_string(i)});
      msg.run();
      msg.reset();
      // The same evidence string goes into the node and its responsibility, so both point at the
      // one message.
      const std::string evidence = "[\"messages:" + std::to_string(i + 1) + "\"]";
      node.bind_all({id, "topic:" + std::to_string(i), "T" + std::to_string(i), evidence});
      node.run();
      node.reset();
      rc.bind_all({id, evidence});
      rc.run();
      rc.reset();
    }
    con.commit();
    // Every thread reviewed and current: nothing is due.
    tc::MarkerContext ctx(con, cfg);
    // One routing marker is computed up front and written into each assessment under
    // `_routing_marker`. It comes from the same context as the source markers below.
    const std::string routing = tc::_routing_marker(ctx);
    // The care rows need the threads to exist first, since each marker is computed from the
    // database. A second transaction then groups the 2,000 inserts into one commit.
    con.begin();
    auto care = con.prepare(
        "INSERT INTO thread_care(node_id, source_revision, source_marker, assessment, evidence_json, lifecycle, importance,"
        " reviewed_at, updated_at) VALUES (?, 'r', ?, ?, '[]', 'active', 'normal', '2026-03-05T00:00:00Z', 'x')");
    for (auto n : nodes) {
      const ordered_json a{{"title", "T"}, {"summary", "S"}, {"lifecycle", "active"}, {"_routing_marker", routing}};
      // The stored marker comes from the same `_marker` call, with the same arguments, that the
      // schedule benchmark's floor makes. If the two drift apart, the floor no longer measures the
      // marker that was stored.
      care.bind_all({n, tc::_marker(con, n, std::nullopt, {}, ctx), kavio::util::fingerprint_text(a)});
      care.run();
      care.reset();
    }
    con.commit();
  }
  ~Fixture() {
    // The database file lives in `dir`, so the connection closes before the directory is removed.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the program exits. Both benchmarks call it before their
// loop, so the seeding stays out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Takes a copy because it sorts. For an even count it returns the upper middle value: {1, 2, 3, 4}
// gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Each iteration times the schedule and then its floor back to back on the same connection, and
// the counters compare the medians. The benchmark's own time column covers both halves, so `ratio`
// is the number to read.
void BM_ScheduleRunNothingDue(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = tc::run(f.con, f.cfg, f.clock, 2);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t markers = 0;
    {
      // Building the context falls between t1 and t2, so its cost belongs to the floor.
      tc::MarkerContext ctx(f.con, f.cfg);
      // Counting the markers that are not MISSING uses each result and also feeds the check below.
      for (auto n : f.nodes) markers += tc::_marker(f.con, n, std::nullopt, {}, ctx) != tc::MISSING;
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Guards the meaning of the ratio: a single reviewed thread, or fewer than 2,000 markers,
    // would mean the two sides did other work than intended. It runs after t2, so it is not timed.
    if (out["reviewed"] != 0 || markers != f.nodes.size()) state.SkipWithError("unexpected work");
    ours.push_back(seconds(t0, t1));
    floor.push_back(seconds(t1, t2));
  }
  // With medians of 6 ms and 2 ms the ratio is 3.0, exactly at the goal. The goal is only reported
  // beside it; nothing here fails when it is exceeded.
  state.counters["ratio"] = median(ours) / median(floor);
  state.counters["goal"] = 3.0;
}
// A fixed count replaces the library's own choice of iterations; with three samples the median is
// the second smallest.
BENCHMARK(BM_ScheduleRunNothingDue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReadManyThroughOneIndexContext(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::int64_t> some(f.nodes.begin(), f.nodes.begin() + READ);
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t read = 0;
    {
      tc::IndexContext ctx(f.con);
      // Adds one for each answer that is a JSON object, so an answer of another kind leaves the
      // total below 500 and trips the check.
      for (const auto& [n, p] : tc::read_many(f.con, f.clock, some, &ctx)) read += p.is_object();
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t markers = 0;
    {
      tc::IndexContext ctx(f.con);
      // The floor hands all 500 ids over in one call before the loop asks for single markers, and
      // this step is timed as part of the floor.
      tc::_prime_edges(*ctx.reads(), some);
      for (auto n : some) markers += tc::_marker(f.con, n, std::nullopt, {}, ctx) != tc::MISSING;
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (read != some.size() || markers != some.size()) state.SkipWithError("unexpected answers");
    ours.push_back(seconds(t0, t1));
    floor.push_back(seconds(t1, t2));
  }
  state.counters["ratio"] = median(ours) / median(floor);
  state.counters["goal"] = 2.0;
}
BENCHMARK(BM_ReadManyThroughOneIndexContext)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
