// The idle worker, against the irreducible work of the same run:
// - a worker step that ends all_waiting over 1,000 resting ledger entries,
//   beside the bare ranked read of those entries plus one enqueue, claim and
//   finish of a work item (goal: <= 3x);
// - the mail-triage candidate page over the busy-owner fixture's 200,000
//   messages, beside the bare indexed page query of the same 100 rows
//   (goal: <= 2x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engagement/standing_duties.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/clock.hpp"
#include "work/work_scheme.hpp"
#include "work/worker.hpp"

using nlohmann::ordered_json;

namespace {

// For an even count this picks the upper middle value: of 30 samples, index 15. An empty vector
// gives 0, which the ratio counters check before dividing.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The step and its floor run back to back on the same connection and entries. Entries are created
// once, before the loop.
void BM_WorkerStepAllWaiting(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-worker-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-05-04T12:00:00Z")};
  const char* kinds[] = {"decay", "drift", "contradiction", "backlog", "shaky_belief"};
  for (int i = 0; i < 1000; ++i) {
    kavio::ledger::OpenArgs a;
    a.kind = kinds[i % 5];
    a.key = "bench:" + std::to_string(i);
    a.title = "Entry " + std::to_string(i);
    // Severities run from 0.0 to 0.9 in steps of 0.1; dividing by 10.0 avoids integer division. As
    // kinds repeat every five entries, each kind has two severities: "decay" gets 0.0 and 0.5.
    a.severity = (i % 10) / 10.0;
    const auto id = kavio::ledger::open_entry(con, clock, a, false);
    // Marks each entry as worked on one hour before the fixed clock. That clock does not advance,
    // so the entries are equally rested in every iteration.
    con.exec("UPDATE unresolved SET last_worked_at = '2026-05-04T11:00:00Z' WHERE id = ?", {id});
  }
  con.commit();
  const ordered_json cfg = {{"timezone", "UTC"}};
  // The callbacks hold con and clock by reference, so both must outlive b.
  kavio::worker::Branches b;
  b.open_entries = [&] { return kavio::ledger::open_entries(con, clock.now()); };
  b.record_work = [&](std::int64_t id) { kavio::ledger::record_work(con, clock, id); };
  std::vector<double> ours, bare;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json round = kavio::worker::run_cycle(con, cfg, clock, b, 1);
    const auto t1 = std::chrono::steady_clock::now();
    const auto entries = kavio::ledger::open_entries(con, clock.now());
    kavio::work::EnqueueRequest req;
    // The counter gives every iteration a new key (bench-floor:1, bench-floor:2 and so on), so
    // each enqueue asks for a separate work item.
    req.key = "bench-floor:" + std::to_string(++n);
    req.kind = "bench";
    req.goal = "Floor";
    req.trigger = "bench";
    const auto id = kavio::work::enqueue(con, clock, req);
    kavio::work::ClaimRequest claim;
    claim.executor = "bench";
    // Names the item just enqueued, so that the claim is for that one.
    claim.work_id = id;
    const auto attempt = kavio::work::claim(con, clock, claim);
    if (attempt) kavio::work::finish(con, clock, *attempt);
    const auto t2 = std::chrono::steady_clock::now();
    // A step that ended for another reason, or a ledger that no longer has 1,000 open entries,
    // would make the two times incomparable, so the run is marked as failed.
    if (round.value("reason", "") != "all_waiting" || entries.size() != 1000)
      state.SkipWithError("the step must end all_waiting over 1,000 entries");
    benchmark::DoNotOptimize(entries.data());
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Reports only the worker step as the iteration time. Without manual timing the floor would be
    // counted in as well.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), f = median(bare);
  state.counters["median_ms"] = m;
  state.counters["floor_median_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["goal_ratio"] = 3.0;
  con.close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorkerStepAllWaiting)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// Compares finding the first candidate with the plain page query. The process id in the directory
// name keeps simultaneous runs apart.
void BM_MailTriagePage(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kavio-triage-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "quendo.db").string();
  kavio::testing::peers::write_busy_owner(path, 7, 1.0);
  kavio::store::Db con = kavio::store::Db::open(path);
  // Marks incoming mail whose id is divisible by 3 as bulk, which supplies rows for the bare
  // query's is_bulk = 1 condition.
  con.exec("UPDATE messages SET is_bulk = 1 WHERE source = 'mail' AND is_from_me = 0 AND id % 3 = 0");
  con.commit();
  const ordered_json cfg = ordered_json::object();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    // Clears the stored cursor before the timer starts, so that each iteration begins from the
    // same position and not from where the last one stopped.
    kavio::store::kv_delete(con, kavio::standing_duties::CURSOR_KEY);
    con.commit();
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = kavio::standing_duties::next_candidate(con, cfg);
    const auto t1 = std::chrono::steady_clock::now();
    const auto rows = con.query(
        "SELECT * FROM messages WHERE source = 'mail' AND is_from_me = 0 AND is_bulk = 1 ORDER BY id DESC LIMIT 100");
    const auto t2 = std::chrono::steady_clock::now();
    // The bare query sorts by descending id, so its first row is the newest bulk mail. The
    // candidate must have the same id, otherwise the two sides did not read the same page.
    if (!got || rows.empty() || got->get_int("id") != rows.front().get_int("id"))
      state.SkipWithError("the page must start at the newest bulk mail");
    benchmark::DoNotOptimize(rows.data());
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), f = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_page_median_ms"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0.0;
  state.counters["goal_ratio"] = 2.0;
  con.close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MailTriagePage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
