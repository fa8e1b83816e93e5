// decide() against a long notice history: 100,000 recommendations and 10,000
// feedback rows. Goal: p99 of one decision <= 5 ms, reported beside one
// indexed COUNT(*) of the budget query measured in the same loop.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

namespace {

using namespace kavio;

// Fills a migrated database with a long, repeatable notice history and times single decisions
// against it, each followed by one bare count over the same table. Every timestamp is an offset
// from this fixed instant, and the decision clock stands at it too, so the age of each row is the
// same in every run and every iteration. Only the decision counts as benchmark time; both series
// end as p99 counters.
const util::Instant NOW = *util::parse_iso_utc("2026-03-02T10:00:00Z");

std::string at(long long seconds_from_now) { return util::iso_utc(NOW + std::chrono::seconds(seconds_from_now)); }

// A hundred days of notices, about a thousand a day, and one tap in ten.
void generate(store::Db& db) {
  // A fixed seed gives the same history on every run. The draws sit inside braced lists, which C++
  // evaluates from left to right, so their order is fixed as well.
  std::mt19937 rng(11);
  const char* domains[] = {"admin", "family", "life", "plan", "promises", "state", "prepared", "lab"};
  const char* types[] = {"gap", "learning_question", "brief", "triage", "agenda_drift", "connector_down"};
  const char* signals[] = {"up", "dismiss", "snooze", "down", "confirm"};
  db.execute_script(
      "CREATE TABLE IF NOT EXISTS feedback(id INTEGER PRIMARY KEY, rec_id INTEGER, ts TEXT NOT NULL, signal TEXT NOT NULL,"
      " reason TEXT NOT NULL DEFAULT '')");
  // One transaction around all 110,000 inserts; a commit per row would dominate the setup.
  store::ImmediateTx tx(db);
  auto rec = db.prepare(
      "INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, delivered, outcome)"
      " VALUES(?,?,?,?,?,?,?,?)");
  auto fb = db.prepare("INSERT INTO feedback(rec_id, ts, signal, reason) VALUES(?,?,?,'')");
  for (int i = 0; i < 100000; ++i) {
    // Rows are 86 seconds apart, oldest first: i = 0 lies 8,600,000 seconds back (about 99.5 days)
    // and i = 99999 only 86 seconds. That is about 1,004 rows a day.
    const long long age = -static_cast<long long>(100000 - i) * 86;
    const int level = static_cast<int>(rng() % 5);
    rec.reset();
    rec.clear_bindings();
    // Level 0 is never delivered and is marked suppressed. Levels 1 to 4 are delivered about three
    // times in four and keep a null outcome.
    rec.bind_all({at(age), domains[rng() % 8], types[rng() % 6], level, "- something\n(#" + std::to_string(i + 1) + ")",
                  "[\"gap_pending\"]", level > 0 && rng() % 4 != 0, level == 0 ? store::Param("suppressed") : store::Param()});
    rec.run();
    if (i % 10 == 0) {
      fb.reset();
      fb.clear_bindings();
      // The row id must be read before fb.run(), whose own insert would replace it. The tap comes
      // 300 seconds after its notice, and even the newest (i = 99990, 860 seconds old) still lies
      // 560 seconds in the past.
      fb.bind_all({db.last_insert_rowid(), at(age + 300), signals[rng() % 5]});
      fb.run();
    }
  }
  tx.commit();
  db.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, updated_at) VALUES (?, ?, ?, ?, ?)",
          {"strain", 0.5, 0.8, "[]", at(-600)});
  db.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, updated_at) VALUES (?, ?, ?, ?, ?)",
          {"interruptibility", 0.4, 0.8, "[\"idle:3m\"]", at(-120)});
  db.commit();
}

// Needs at least one sample, since size() - 1 would wrap on an empty list; the caller checks that.
// With 2000 samples it returns index 1980, leaving 19 at or above it.
double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_Decide(benchmark::State& state) {
  // Declared before the database, so the handle is destroyed first and the folder after it.
  kavio::util::testing::TempDir dir;
  store::Db db = store::open_db((dir.path() / "quendo.db").string());
  generate(db);
  // The daily limit of 5000 is far above the thousand or so notices a day, and 0.001 hours is 3.6
  // seconds, shorter than the age of the newest tap.
  const nlohmann::ordered_json cfg = config::deep_merge(
      config::DEFAULTS(),
      {{"timezone", "Europe/Berlin"},
       {"quiet_hours", nlohmann::ordered_json::array({"23:00", "06:00"})},
       {"interventions", {{"spontaneous", true}, {"max_per_day", 5000}, {"cooldown_after_dismiss_hours", 0.001}}}});
  util::FixedClock clock(NOW);
  const char* domains[] = {"admin", "family", "plan", "state"};
  std::vector<double> decide_ms, count_ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto d = intervene::decide(db, cfg, clock, domains[n++ % 4], "gap", 2);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d.level);
    // The window is the Berlin calendar day around NOW: 10:00 UTC is 11:00 there, so 11 hours back
    // and 13 ahead are its two midnights.
    const auto count = db.scalar_int(
        "SELECT COUNT(*) FROM recommendations WHERE ts >= ? AND ts < ? AND delivered = 1 "
        "AND type NOT IN ('brief', 'nudge', 'connector_down', 'triage', 'product_pulse')",
        {at(-11 * 3600), at(13 * 3600)});
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(count);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    decide_ms.push_back(secs * 1000.0);
    count_ms.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  if (!decide_ms.empty()) {
    state.counters["p99_ms"] = p99(decide_ms);
    state.counters["count_p99_ms"] = p99(count_ms);
    state.counters["goal_ms"] = 5.0;
  }
}
BENCHMARK(BM_Decide)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
