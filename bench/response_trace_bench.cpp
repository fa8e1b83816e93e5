// The response trace's cost on a real profile database in WAL.
// Goals: begin() <= 4x three bare committed inserts of the same rows and
// <= 15 ms; refresh() over 10,000 feedback rows (all already answered)
// <= 3x its two selections run bare and <= 1 s.
#include <string>

#include <benchmark/benchmark.h>

#include "response/outcome_trust.hpp"
#include "response/response_trace.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

namespace {

using namespace kavio;

// One fixed instant serves every call that takes a clock here, so results don't depend on the day
// of the run. The timestamps written as literals below are chosen around it.
const util::FixedClock CLOCK{*util::parse_iso_utc("2026-03-10T12:00:00Z")};

void BM_TraceBegin(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  // Declared after dir, so it is destroyed before the temporary directory. The loop keeps adding
  // to this one database, which grows with the number of iterations.
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  for (auto _ : state) {
    auto t = response::response_trace::begin(con, CLOCK, "nudge", true, {"quiet_hours"}, {"goal:3"});
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TraceBegin)->Unit(benchmark::kMillisecond);

// The same rows begin() stores for its set and lifecycle, in three bare
// committed inserts.
void BM_ThreeBareInserts(benchmark::State& state) {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Makes the ids unique across iterations: the first pass writes m0, s0 and l0, the second m1, s1
  // and l1. Repeated ids would collide in the tables.
  long long n = 0;
  for (auto _ : state) {
    const std::string k = std::to_string(n++);
    // Each insert gets its own transaction, so an iteration pays for three commits. The three
    // objects live until the end of the iteration, but each is committed before the next one
    // begins, as SQLite does not nest BEGIN.
    store::ImmediateTx a(con);
    con.exec("INSERT INTO affordance_models (id, situation_ref, created_at) VALUES (?, 's', '2026-03-10T12:00:00Z')",
             {"m" + k});
    a.commit();
    store::ImmediateTx b(con);
    // Names the model inserted just above, which is why that insert is committed first.
    con.exec(
        "INSERT INTO response_option_sets (id, situation_ref, affordance_model_id, silence_option_id, "
        "recommended_option_id, chosen_option_id, created_at) VALUES (?, 's', ?, 'a', 'b', 'b', '2026-03-10T12:00:00Z')",
        {"s" + k, "m" + k});
    b.commit();
    store::ImmediateTx c(con);
    con.exec(
        "INSERT INTO response_lifecycles (lifecycle_id, lifecycle_kind, subject, state, state_version, created_at, "
        "updated_at) VALUES (?, 'response', 'nudge', 'pending', 1, '2026-03-10T12:00:00Z', '2026-03-10T12:00:00Z')",
        {"l" + k});
    c.commit();
  }
}
BENCHMARK(BM_ThreeBareInserts)->Unit(benchmark::kMillisecond);

// 10,000 feedback rows on 10,000 traced notices, every one already answered.
struct AnsweredProfile {
  kavio::util::testing::TempDir dir;
  store::Db con;
  // All 20,000 inserts share one transaction, which keeps the setup short; committing each row
  // would dominate it.
  AnsweredProfile() : con(store::Db::open(store::testing::fresh_db_copy(dir.path()))) {
    store::ImmediateTx tx(con);
    for (int i = 1; i <= 10000; ++i) {
      const std::string id = "response:" + std::to_string(i);
      // The delivery_ref is what ties a notice to its feedback. For i = 7 the lifecycle response:7
      // carries recommendation:7, and feedback 7 has rec_id 7, which the join turns into the same
      // text.
      con.exec(
          "INSERT INTO response_lifecycles (lifecycle_id, lifecycle_kind, subject, state, state_version, option_ref, "
          "delivery_ref, created_at, updated_at) VALUES (?, 'response', 'nudge', 'delivered', 2, 'option:1', ?, "
          "'2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z')",
          {id, "recommendation:" + std::to_string(i)});
      con.exec("INSERT INTO feedback (id, rec_id, ts, signal) VALUES (?, ?, '2026-03-10T11:30:00Z', 'down')", {i, i});
    }
    tx.commit();
    // Takes in the feedback once, outside the timing, so that the timed calls find it already
    // answered. It must come after the commit, when the rows are in place.
    response::outcome_runtime::refresh(con, CLOCK);
  }
};

void BM_RefreshAnswered(benchmark::State& state) {
  // The profile is built before the loop, so neither filling it nor its first refresh counts
  // towards the result.
  AnsweredProfile p;
  for (auto _ : state) benchmark::DoNotOptimize(response::outcome_runtime::refresh(p.con, CLOCK));
}
BENCHMARK(BM_RefreshAnswered)->Unit(benchmark::kMillisecond);

void BM_RefreshSelectionsBare(benchmark::State& state) {
  AnsweredProfile p;
  for (auto _ : state) {
    // Picks feedback on delivered notices that has no outcome record under its own feedback
    // reference yet. With the backlog answered, the cost lies in looking through the rows and not
    // in returning them.
    auto a = p.con.query(
        "SELECT f.id, f.rec_id, f.signal, l.lifecycle_id FROM feedback f JOIN response_lifecycles l "
        "ON l.delivery_ref = 'recommendation:' || f.rec_id WHERE l.state = 'delivered' AND NOT EXISTS "
        "(SELECT 1 FROM outcome_records o WHERE o.owner_signal_ref = 'feedback:' || f.id) ORDER BY f.id");
    // The cutoff is 24 hours before CLOCK. The profile writes its notices with an update time of
    // 11:00 on the 10th, an hour before CLOCK, so as written they are too young for this
    // selection.
    auto b = p.con.query(
        "SELECT lifecycle_id FROM response_lifecycles l WHERE l.state = 'delivered' AND l.updated_at <= ? "
        "AND NOT EXISTS (SELECT 1 FROM outcome_records o WHERE o.lifecycle_ref = l.lifecycle_id) "
        "ORDER BY l.updated_at, l.lifecycle_id",
        {std::string("2026-03-09T12:00:00Z")});
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_RefreshSelectionsBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
