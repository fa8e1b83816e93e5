// The unsubscribe candidates over the busy-owner fixture's 200,000
// messages, half of its mail bulk with endpoints, against the bare
// grouped count over the same rows in the same run (goal: <= 2x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "actions/unsubscribe.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;

namespace {

// Times candidates() and a hand-written grouped query back to back on one database, then reports
// both medians and their ratio. The fixture writes a generated mailbox to a temporary directory,
// marks part of its mail as bulk and takes a moment just after the newest message as the current
// time. Both sides derive their time window from that moment, so the day of the run does not
// matter. The directory and path are declared before the connection because members are
// initialised in that order and open() reads both.
struct Fixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kavio-unsub-bench-" + std::to_string(::getpid()));
  std::string path = (dir / "quendo.db").string();
  kavio::store::Db con;
  kavio::util::Instant now;
  Fixture() : con(open()) {
    // Integer division groups ids in fours, and every second group becomes bulk. Id 10 (10 / 4 =
    // 2) is marked, with one-click on and a mailto. Id 9 is marked too, but 9 % 3 = 0 turns
    // one-click off and 9 % 5 = 4 leaves the mailto NULL, so the bare query passes over it.
    con.exec("UPDATE messages SET is_bulk = 1, unsubscribe_one_click = (id % 3 <> 0),"
             " unsubscribe_http = 'https://lists.example/u/' || id,"
             " unsubscribe_mailto = CASE WHEN id % 5 = 0 THEN 'mailto:leave@lists.example' END"
             " WHERE source = 'mail' AND (id / 4) % 2 = 0");
    con.commit();
    now = *kavio::util::parse_iso_utc(*con.scalar_text("SELECT max(ts) FROM messages")) + std::chrono::hours(1);
  }
  kavio::store::Db open() {
    std::filesystem::create_directories(dir);
    kavio::testing::peers::write_busy_owner(path, 7, 1.0);
    return kavio::store::Db::open(path);
  }
  ~Fixture() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_Candidates(benchmark::State& state) {
  // Static, so the database is built once however often the library calls this function.
  static Fixture f;
  const kavio::util::FixedClock clock{f.now};
  const ordered_json cfg{{"processing", {{"lookback_hours", 8760}}},
                         {"actions", {{"unsubscribe", {{"lookback_days", 365}, {"min_messages", 2}}}}}};
  const std::string since = kavio::util::iso_utc(f.now - std::chrono::hours(24 * 365));
  std::vector<double> ours, bare;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = kavio::actions::unsubscribe::candidates(f.con, cfg, clock);
    const auto t1 = std::chrono::steady_clock::now();
    const auto rows = f.con.query(
        "SELECT lower(sender_raw) AS sender, COUNT(*) AS n FROM messages WHERE source = 'mail' AND is_bulk = 1"
        " AND ts >= ?1 AND ((unsubscribe_one_click = 1 AND unsubscribe_http IS NOT NULL AND unsubscribe_http <> '')"
        " OR (unsubscribe_mailto IS NOT NULL AND unsubscribe_mailto <> ''))"
        " GROUP BY lower(sender_raw) HAVING COUNT(*) >= ?2 ORDER BY n DESC, sender ASC",
        {since, 2});
    const auto t2 = std::chrono::steady_clock::now();
    found = got.size();
    // Fewer candidates than bare groups is fine; more would mean the two sides cover different
    // senders.
    if (got.empty() || got.size() > rows.size()) state.SkipWithError("the fixture must yield candidates");
    benchmark::DoNotOptimize(got.data());
    benchmark::DoNotOptimize(rows.data());
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["median_ms"] = m;
  state.counters["bare_grouped_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_Candidates)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
