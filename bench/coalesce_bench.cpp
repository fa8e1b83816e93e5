// Coalesced notices at 50,000 outbox rows: whether the group's last summary
// still holds plus the group's pending references (goal: median <= 20 ms),
// reported against the bare LIKE query over the same rows in the same run
// (goal: <= 2x).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "intervene/coalesce.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace coalesce = kavio::intervene::coalesce;
using nlohmann::ordered_json;

namespace {

// The members are built in this order: con opens a database copied into dir, so dir must stay
// declared first.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-coalesce-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  Fixture() {
    // One row in five waits; the waiting ones spread over eight groups, two
    // of them neighbours of ours that differ only where the key has '_'.
    const char* statuses[] = {"executed", "rejected", "proposed", "failed", "expired"};
    // In a LIKE pattern a bare '_' matches any one character, so an unescaped probe would also
    // count the unsubscribeXconfirm rows. The longer unsubscribe_confirmed tests that the match
    // ends where the key ends.
    const char* types[] = {"unsubscribe_confirm", "unsubscribeXconfirm", "unsubscribe_confirmed", "calendar_confirm",
                           "intake_decision", "promise_candidate", "newsletter", "action_confirm"};
    con.begin();
    auto stmt = con.prepare(
        "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes)"
        " VALUES ('2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z', 'email.unsubscribe', '{}', ?1, 'notify_confirm', ?2)");
    // The status changes with every row and the type with every fifth. Row 42 has status 42 % 5 =
    // 2, proposed, and type (42 / 5) % 8 = 0, our group. That leaves 10,000 proposed rows, 1,250
    // of each type.
    for (int i = 0; i < 50000; ++i) {
      // The marker sits between two other codes, so a search has to find it inside the JSON text.
      const ordered_json codes = {"mail_backfill", coalesce::group_marker("admin", types[(i / 5) % 8]), "sender_bulk"};
      stmt.bind_all({statuses[i % 5], codes.dump()});
      stmt.run();
      stmt.reset();
    }
    // A delivered summary that covered the group's last three members, amid
    // a thousand other notices.
    auto rec = con.prepare("INSERT INTO recommendations (ts, domain, type, reason_codes, features_used, delivered)"
                           " VALUES ('2026-03-01T00:00:00Z', 'admin', ?1, ?2, ?3, 1)");
    // 125 of these carry our own type but neither the group marker nor any covered reference, so
    // the type alone does not identify the summary.
    for (int i = 0; i < 1000; ++i) {
      rec.bind_all({types[i % 8], "[\"gap_pending\"]", "[]"});
      rec.run();
      rec.reset();
    }
    con.commit();
    const auto pending = coalesce::action_members(con, "admin", "unsubscribe_confirm");
    ordered_json covered = ordered_json::array();
    // Needs at least three pending members; with fewer, the unsigned subtraction would wrap round.
    for (std::size_t i = pending.size() - 3; i < pending.size(); ++i) covered.push_back(pending[i]);
    // The count in the last code has to equal the number of references in covered, here three.
    rec.bind_all({"unsubscribe_confirm",
                  ordered_json::array({coalesce::group_marker("admin", "unsubscribe_confirm"), "coalesced_summary",
                                       "coalesced_count:3"})
                      .dump(),
                  covered.dump()});
    rec.run();
    con.commit();
  }
  ~Fixture() {
    // The connection closes before its directory is deleted.
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the program exits, so the 50,000 rows are inserted once
// however often the library calls the benchmark.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sorts its own copy and leaves the caller's samples in order. For an even count it takes the
// upper middle value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_OutstandingAndPendingRefs(benchmark::State& state) {
  auto& f = fixture();
  // One day after the fixture's timestamps, so the result does not depend on the day the benchmark
  // runs.
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-02T00:00:00Z")};
  const std::string probe = coalesce::group_probe("admin", "unsubscribe_confirm");
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool holds = coalesce::summary_outstanding(f.con, "admin", "unsubscribe_confirm", {}, &clock, 7);
    const auto refs = coalesce::pending_refs(f.con, "admin", "unsubscribe_confirm");
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::int64_t> ids;
    // Preparing the statement counts towards the bare side's time, along with reading the ids.
    auto stmt = f.con.prepare(
        "SELECT id FROM action_outbox WHERE status = 'proposed' AND reason_codes LIKE ? ESCAPE '\\' ORDER BY id");
    stmt.bind(1, probe);
    while (stmt.step()) ids.push_back(stmt.get_int(0));
    const auto t2 = std::chrono::steady_clock::now();
    // The ratio means something only if both sides found the same rows, so a differing count ends
    // the benchmark as an error.
    if (!holds || refs.size() != ids.size()) state.SkipWithError("the fixture's summary must hold over the same rows");
    benchmark::DoNotOptimize(refs.data());
    benchmark::DoNotOptimize(ids.data());
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Hands the library only the time of the two coalesce calls; the bare query in the same
    // iteration stays out of the reported figure.
    state.SetIterationTime(secs);
    ours.push_back(secs * 1000.0);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() * 1000.0);
  }
  const double m = median(ours), b = median(bare);
  state.counters["median_ms"] = m;
  state.counters["bare_like_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
  state.counters["goal_ms"] = 20.0;
  state.counters["goal_ratio"] = 2.0;
}
// UseManualTime relies on the SetIterationTime call in each iteration.
BENCHMARK(BM_OutstandingAndPendingRefs)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
