// The relationship metrics sweep, the unanswered candidates and the social
// learner's candidates over the busy-owner fixture's 200,000 messages, each
// against a floor in the same run: the sweep against the same handle and
// per-handle conversation queries on bare prepared statements upserting the
// same rows in one transaction (goal: <= 1.5x); waiting_threads against the
// bare grouped query of the same shape (goal: <= 2x); the learner's
// candidates against their grouped query run bare (goal: <= 1.5x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "relationships/relationship_metrics.hpp"
#include "relationships/social.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "threads/unanswered.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;

namespace {

// Members initialise in declaration order: dir, then path, then con, whose initialiser calls
// open() and reads both of the others. Moving con above them would make open() use strings that
// are not built yet.
struct Fixture {
  // The process id in the name keeps two runs at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kavio-rel-bench-" + std::to_string(::getpid()));
  std::string path = (dir / "quendo.db").string();
  kavio::store::Db con;
  kavio::util::Instant now;
  Fixture() : con(open()) {
    // Time is taken from the data, not from the wall clock: one hour after the newest message. The
    // windows counted back from it therefore cover the same messages on any day the benchmark
    // runs. The dereferences need at least one message, with a ts that parses.
    now = *kavio::util::parse_iso_utc(*con.scalar_text("SELECT max(ts) FROM messages")) + std::chrono::hours(1);
  }
  // Runs while con is still being built, so it may touch only dir and path. The directory has to
  // exist before the writer creates the database in it, and the data is complete before the
  // connection opens.
  kavio::store::Db open() {
    std::filesystem::create_directories(dir);
    kavio::testing::peers::write_busy_owner(path, 7, 1.0);
    return kavio::store::Db::open(path);
  }
  ~Fixture() {
    // The connection is closed first, so that the directory is not removed from under an open
    // database.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the process exits, so the costly data set is written once
// for all three benchmarks. They share one connection too: rows that the sweep benchmark writes
// are still there for the ones that run after it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: {4, 1, 3, 2} gives 3. No samples give 0, which the ratio counters test
// for before they divide.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The same reads and the same number of upserted rows, with no arithmetic.
// The handle's keys are read on its (source, sender_raw) index: "+" keeps
// the planner off the (is_from_me, ts) index, which walks every message of
// the others once per handle.
long long bare_sweep(kavio::store::Db& con, const std::string& since, const std::string& stamp) {
  // One transaction spans all handles, so the floor pays for a single commit, however many rows it
  // upserts.
  kavio::store::ImmediateTx tx(con);
  // Prepared once and rebound for each handle. A key is the chat_id, or the sender itself where
  // the chat_id is empty. The first arm reads the messages of those chats, the second the messages
  // without a chat_id, so a message that has one can match only the first arm. Both keep the
  // owner's own messages and this sender's, and drop other people's.
  auto rows = con.prepare(
      "WITH keys AS (SELECT DISTINCT COALESCE(NULLIF(chat_id, ''), sender_raw) AS k FROM messages WHERE source = ?1 "
      "AND sender_raw = ?2 AND +is_from_me = 0 AND COALESCE(conversation_kind, '') <> 'group' "
      "AND lower(COALESCE(chat_id, '')) NOT LIKE '%@g.us') "
      "SELECT ts, is_from_me, len FROM ("
      " SELECT m.id, m.ts, m.is_from_me, COALESCE(length(m.body), 0) AS len FROM keys JOIN messages m "
      " ON m.source = ?1 AND m.chat_id = keys.k AND m.ts >= ?3 AND m.ts <= ?4 WHERE m.is_from_me = 1 OR m.sender_raw = ?2"
      " UNION ALL"
      " SELECT m.id, m.ts, m.is_from_me, COALESCE(length(m.body), 0) FROM keys JOIN messages m "
      " ON m.source = ?1 AND m.sender_raw = keys.k AND m.ts >= ?3 AND m.ts <= ?4 "
      " WHERE COALESCE(m.chat_id, '') = '' AND (m.is_from_me = 1 OR m.sender_raw = ?2)) "
      "ORDER BY ts, id");
  // On a conflict only msg_count and computed_at change; the other columns of an existing row stay
  // as they were.
  auto upsert = con.prepare(
      "INSERT INTO relationship_metrics(source, sender_raw, msg_count, computed_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(source, sender_raw) DO UPDATE SET msg_count = excluded.msg_count, computed_at = excluded.computed_at");
  long long written = 0;
  // Lists the senders with at least one message from others in the window, leaving out manual
  // entries and group chats. For mail, owner_class decides over class when it is set, and a sender
  // that comes out as broadcast is left out.
  for (const auto& h : con.query(
           "SELECT DISTINCT m.source, m.sender_raw FROM messages m WHERE m.is_from_me = 0 AND m.source <> 'manual' "
           "AND m.sender_raw IS NOT NULL AND m.ts >= ?1 AND m.ts <= ?2 AND COALESCE(m.conversation_kind, '') <> 'group' "
           "AND lower(COALESCE(m.chat_id, '')) NOT LIKE '%@g.us' AND NOT (m.source = 'mail' AND EXISTS (SELECT 1 FROM "
           "mail_sender_class c WHERE c.sender = lower(m.sender_raw) AND COALESCE(c.owner_class, c.class) = 'broadcast')) "
           "ORDER BY m.source, m.sender_raw",
           {since, stamp})) {
    // A SQLite statement that has been stepped must be reset before it takes new bindings. Both
    // statements here are reused, so both go through this on every pass.
    rows.reset();
    rows.clear_bindings();
    rows.bind(1, h.get_text("source")).bind(2, h.get_text("sender_raw")).bind(3, since).bind(4, stamp);
    long long n = 0;
    while (rows.step()) ++n;
    // A handle with one or two messages in the window gets no row; the third message is what earns
    // it one. The count returned has to equal the sweep's, so this threshold counts towards the
    // check in BM_MetricsSweep.
    if (n < 3) continue;
    upsert.reset();
    upsert.clear_bindings();
    upsert.bind(1, h.get_text("source"));
    upsert.bind(2, h.get_text("sender_raw"));
    upsert.bind(3, n);
    upsert.bind(4, stamp);
    upsert.run();
    ++written;
  }
  // Removes rows that carry an older stamp than this round's. The benchmark passes the same stamp
  // every round, so rows written by earlier rounds compare equal and stay.
  con.exec("DELETE FROM relationship_metrics WHERE computed_at < ?", {stamp});
  tx.commit();
  return written;
}

// Floor and sweep take turns within each round, so a slow spell of the machine falls on both
// medians and not on one side only.
void BM_MetricsSweep(benchmark::State& state) {
  auto& f = fixture();
  const kavio::util::FixedClock clock{f.now};
  const ordered_json cfg{{"timezone", "Europe/London"}};
  const std::string stamp = kavio::util::iso_utc(f.now);
  // The floor's window is 180 days, or 4,320 hours, and ends at now.
  const std::string since = kavio::util::iso_utc(f.now - std::chrono::hours(24 * 180));
  std::vector<double> ours, bare;
  long long written = 0, floor_written = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    floor_written = bare_sweep(f.con, since, stamp);
    bare.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    written = kavio::relationships::sweep(f.con, cfg, clock);
    const double m = ms_since(t);
    ours.push_back(m);
    // Only the sweep's time is reported to the library, in seconds; the floor shows up in the
    // counters alone.
    state.SetIterationTime(m / 1000.0);
    // A ratio means something only if both sides did the same work. Zero rows are refused as well,
    // since two empty runs would agree.
    if (written == 0 || written != floor_written) state.SkipWithError("the sweep and its floor must write the same rows");
  }
  const double m = median(ours), b = median(bare);
  state.counters["rows"] = static_cast<double>(written);
  state.counters["median_ms"] = m;
  state.counters["bare_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 1.5;
}
// Each round is seconds long: the library's count of them (one, once a round
// outlasts its minimum time).
BENCHMARK(BM_MetricsSweep)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WaitingThreads(benchmark::State& state) {
  auto& f = fixture();
  const kavio::util::FixedClock clock{f.now};
  // These bounds repeat the 4 hours and 14 days passed to waiting_threads below. As now is one
  // hour past the newest message, a chat that ends with that message is too recent for the bare
  // query.
  const std::string newest = kavio::util::iso_utc(f.now - std::chrono::hours(4));
  const std::string oldest = kavio::util::iso_utc(f.now - std::chrono::hours(24 * 14));
  std::vector<double> ours, bare;
  std::size_t found = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    const auto got = kavio::threads::unanswered::waiting_threads(f.con, clock, 4, 14, 2, "");
    const double m = ms_since(t);
    t = std::chrono::steady_clock::now();
    // With a single MAX() in the select, SQLite takes the bare column is_from_me from the row that
    // holds the maximum. The outer filter therefore tests who wrote last: a chat that ends with
    // the owner's reply drops out. Filtering inside the group would instead find the last message
    // from others.
    const auto rows = f.con.query(
        "SELECT * FROM (SELECT source, chat_id, MAX(ts) AS ts, is_from_me FROM messages WHERE chat_id IS NOT NULL AND "
        "chat_id <> '' AND ts >= ?1 GROUP BY source, chat_id) WHERE is_from_me = 0 AND ts <= ?2 ORDER BY ts DESC "
        "LIMIT 2",
        {oldest, newest});
    bare.push_back(ms_since(t));
    ours.push_back(m);
    found = got.size();
    benchmark::DoNotOptimize(rows.data());
    state.SetIterationTime(m / 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["median_ms"] = m;
  state.counters["bare_grouped_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 2.0;
}
// Twenty fixed rounds give twenty samples, and the median is the eleventh in order.
BENCHMARK(BM_WaitingThreads)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LearnCandidates(benchmark::State& state) {
  auto& f = fixture();
  const kavio::util::FixedClock clock{f.now};
  // The lookback of 8,760 hours is 365 days.
  const ordered_json cfg{{"timezone", "Europe/London"}, {"processing", {{"lookback_hours", 8760}}}};
  std::vector<double> ours, bare;
  std::size_t found = 0, grouped = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    // The floor runs the SQL text that the module itself hands out, so a change to that query
    // moves the floor with it. What the ratio shows is the cost that candidates() adds around it.
    const auto rows = f.con.query(kavio::relationships::social::candidate_query());
    bare.push_back(ms_since(t));
    grouped = rows.size();
    t = std::chrono::steady_clock::now();
    const auto got = kavio::relationships::social::candidates(f.con, cfg, clock);
    const double m = ms_since(t);
    ours.push_back(m);
    found = got.size();
    state.SetIterationTime(m / 1000.0);
    // Without grouped rows there would be nothing to compare, so an empty result ends the
    // benchmark with an error.
    if (grouped == 0) state.SkipWithError("the fixture must hold eligible handles");
  }
  const double m = median(ours), b = median(bare);
  state.counters["handles"] = static_cast<double>(grouped);
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["median_ms"] = m;
  state.counters["bare_grouped_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_LearnCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
