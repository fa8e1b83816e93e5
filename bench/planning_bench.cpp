// The planning material's costs, each beside a floor measured in the same run:
// - inspect_basis over a profile of 2,000 owner-owed obligations and 500
//   reasoning rows, against the same reads issued bare: the three named
//   graph reads through graph::utility::query and the readers' row selects
//   as prepared statements (goal: ratio <= 3);
// - reconcile with nothing to change over eight saved plans and 2,000
//   calendar rows (about 300 in the pass's dates), against its reads done
//   bare, every column read: the planning-events select over the pass's
//   dates and the eight plans' block selects (goal: ratio <= 3).
// Counters are medians of the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "agenda/store.hpp"
#include "graph/utility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;
using nlohmann::ordered_json;
namespace chr = std::chrono;

// Gives each benchmark its own fresh database copy in its own temporary directory. Members
// initialise in declaration order, so dir must come before path and path before con, since each
// one is built from the one above it.
struct PlanningBenchDb {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-planning-bench");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  ~PlanningBenchDb() {
    // Member destructors run only after this body, so without an explicit close the connection
    // would still be open while its directory is removed. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double ms_since(chr::steady_clock::time_point t0) {
  return chr::duration<double, std::milli>(chr::steady_clock::now() - t0).count();
}

// Takes a copy because it sorts. An even count averages the two middle values, so {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5. The list must hold at least one sample, which the fixed iteration
// counts below provide.
double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

// Seeded dates and both sides of each comparison use this fixed instant, so the data keeps the
// same distance from "now" whenever the bench runs.
const util::FixedClock CLOCK{*util::parse_iso_utc("2026-03-10T09:00:00Z")};

// Seeds one busy profile, then times inspect_basis and the bare reads in turn on the same
// connection. The benchmark's own reported time covers both halves of an iteration; only the
// counters tell them apart.
void BM_InspectBasisBusyProfile(benchmark::State& state) {
  PlanningBenchDb db;
  auto& con = db.con;
  // The agenda is dated to CLOCK's day. The bare block select names agenda 1 literally while
  // inspect_basis is given the id read back here, so both sides read the same agenda only as long
  // as this insert yields 1.
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-10', 'UTC', 'draft', 'x', 'x')");
  const std::int64_t agenda = con.last_insert_rowid();
  con.commit();
  // Due times spread over 24 to 223 hours after the clock, ten obligations to each hour. Row 1 is
  // due in 25 hours, at 2026-03-11T10:00Z, and row 200 wraps round to 24 hours.
  for (int i = 1; i <= 2000; ++i) {
    con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
             "created_at, updated_at) VALUES (?, 'owner', 'Ana', ?, 'promised', 0.9, '[]', 0, ?, "
             "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
             {static_cast<std::int64_t>(i), "Task " + std::to_string(i),
              util::iso_utc(CLOCK.now() + chr::hours(24 + i % 200))});
    // Batches of 200 avoid both a commit per row and one huge transaction. As 2,000 is a multiple
    // of 200, the last batch is committed here too.
    if (i % 200 == 0) con.commit();
  }
  // The hints rotate through act, ask and remember, so all 500 rows pass the bare select's filter
  // and its LIMIT does the cutting. Later rows are older: row 1 lies 10 minutes before the clock,
  // row 500 lies 5,000 minutes before it.
  for (int i = 1; i <= 500; ++i)
    con.exec("INSERT INTO intake_reasoning(created_at, source_ref, source, summary, decision_hint) VALUES (?, ?, 'mail', ?, ?)",
             {util::iso_utc(CLOCK.now() - chr::minutes(10 * i)), "message:" + std::to_string(i),
              "Reasoning " + std::to_string(i), i % 3 == 0 ? "act" : (i % 3 == 1 ? "ask" : "remember")});
  con.commit();
  // Looked up once, outside the timed part. If there is no owner node, bare() skips the graph
  // reads and the per-obligation selects, which leaves a much smaller floor.
  const auto owner = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'");

  // The floor for inspect_basis. It returns a row count so that the caller has a result to hand to
  // DoNotOptimize.
  auto bare = [&] {
    const auto now = CLOCK.now();
    std::size_t n = 0;
    // Stepped for its cost alone; the id used below is the one already captured in owner.
    auto owner_st = con.prepare("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'");
    n += owner_st.step();
    if (owner) {
      // Prepared once and rebound for each obligation, so SQL compilation is not paid again for
      // every node. Each reset has to precede its bind, because SQLite refuses to bind a statement
      // that has been stepped and not reset.
      auto key_st = con.prepare("SELECT node_key FROM graph_nodes WHERE id = ?");
      auto row_st = con.prepare("SELECT * FROM obligations WHERE id = ?");
      auto triage_st = con.prepare("SELECT verdict FROM commitment_triage WHERE obligation_id = ?");
      for (const auto& f : graph::utility::query(con, "day_planner.material", {*owner}, now)) {
        key_st.reset();
        key_st.bind(1, f.node_id);
        if (!key_st.step()) continue;
        const std::string key = key_st.get_text(0);
        // The obligation id is the part of the node key after the first colon, so a key ending in
        // ":17" gives 17. A non-numeric remainder would make stoll throw.
        const std::int64_t id = std::stoll(key.substr(key.find(':') + 1));
        row_st.reset();
        row_st.bind(1, id);
        n += row_st.step();
        triage_st.reset();
        triage_st.bind(1, id);
        n += triage_st.step();
      }
      n += graph::utility::query(con, "day_planner.goal_context", {*owner}, now).size();
      n += graph::utility::query(con, "day_planner.interests", {*owner}, now).size();
    }
    // The rows are stepped but their columns are not read, unlike in the reconcile floor further
    // down.
    for (const char* sql :
         {"SELECT state_key, value, confidence, evidence_refs, user_confirmed, updated_at FROM state_estimates",
          "SELECT id, title, domain, priority, next_action FROM goals WHERE status = 'active' AND user_confirmed = 1",
          "SELECT * FROM agenda_blocks WHERE agenda_id = 1 AND kind = 'anchor' AND status = 'planned'",
          "SELECT id, created_at, summary, decision_hint FROM intake_reasoning WHERE decision_hint IN "
          "('act', 'ask', 'remember') ORDER BY id DESC LIMIT 12",
          "SELECT * FROM unresolved WHERE resolved_at IS NULL"}) {
      auto st = con.prepare(sql);
      while (st.step()) ++n;
    }
    return n;
  };

  std::vector<double> real_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = chr::steady_clock::now();
    auto basis = agenda::day_planner::inspect_basis(con, CLOCK, agenda, "remaining");
    real_ms.push_back(ms_since(t0));
    // The result is kept alive after the sample is taken, so this call adds nothing to the
    // measured time.
    benchmark::DoNotOptimize(basis);
    t0 = chr::steady_clock::now();
    benchmark::DoNotOptimize(bare());
    bare_ms.push_back(ms_since(t0));
  }
  const double real = median(real_ms), floor = median(bare_ms);
  state.counters["inspect_basis_ms"] = real;
  state.counters["bare_ms"] = floor;
  state.counters["ratio"] = real / floor;
  // Reported beside the ratio for the reader; a ratio above it does not fail the run.
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_InspectBasisBusyProfile)->Unit(benchmark::kMillisecond)->Iterations(10);

// Times the pass on a settled profile. Since it then changes nothing, every iteration meets the
// same data and needs no reseeding.
void BM_ReconcileNothingToChange(benchmark::State& state) {
  PlanningBenchDb db;
  auto& con = db.con;
  const ordered_json cfg = {{"timezone", "UTC"}};
  const auto day0 = chr::floor<chr::days>(CLOCK.now());
  // 2,000 calendar rows over the eight dates and the weeks around them.
  for (int i = 0; i < 2000; ++i) {
    // Starts run from 2026-02-18 in steps of 37 minutes. The last one, 1,999 steps on, is
    // 2026-04-10T08:43Z. Each entry lasts 30 minutes, so there is a 7-minute gap and no two
    // overlap.
    const auto start = day0 - chr::days(20) + chr::minutes(37 * i);
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(i)}, {"summary", "Entry " + std::to_string(i)},
                      {"all_day", false}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {util::iso_utc(start), util::iso_utc(start + chr::minutes(30)), p.dump()});
  }
  con.commit();
  // Eight saved plans of free time only: nothing anchored, nothing to change.
  std::vector<std::int64_t> agendas;
  for (int d = 0; d < 8; ++d) {
    const std::string date = util::iso_utc(day0 + chr::days(d)).substr(0, 10);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
             {date});
    const auto id = con.last_insert_rowid();
    agendas.push_back(id);
    // Six two-hour blocks fill 08:00 to 20:00 without a gap, which makes 48 blocks over the eight
    // plans. The padding turns 8 into "08" to keep the timestamps valid.
    for (int h = 8; h < 20; h += 2)
      agenda::insert_block(con, id,
                            agenda::block_of(date + "T" + (h < 10 ? "0" : "") + std::to_string(h) + ":00:00Z",
                                             date + "T" + (h + 2 < 10 ? "0" : "") + std::to_string(h + 2) + ":00:00Z",
                                             "Unassigned", "free", "flexible", 40, "r", "c", ""));
  }
  con.commit();
  // The first pass may still adjust the seeded plans; the second must return 0. Otherwise the loop
  // would be timing changes rather than a quiet pass, so the benchmark stops with both counts in
  // its message.
  const int first = agenda::planning_refresh::reconcile(con, cfg, CLOCK);
  if (const int again = agenda::planning_refresh::reconcile(con, cfg, CLOCK); again != 0) {
    state.SkipWithError(("the profile is not settled: " + std::to_string(first) + ", then " + std::to_string(again)).c_str());
    return;
  }

  // The floor for reconcile. Each column value is fetched as well as stepped over, so the cost of
  // reading the payloads counts. The returned number covers blocks only; the event values go
  // straight to DoNotOptimize.
  auto bare = [&] {
    std::size_t n = 0;
    auto events = con.prepare("SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events "
                              "WHERE source = 'calendar' AND ts >= ? AND ts < ? ORDER BY ts, id");
    // The range starts a day early, which takes in entries that begin before midnight and run into
    // the first date. Its end is exclusive, at 2026-03-18T00:00Z. Nine days of 1,440 minutes at
    // one entry per 37 come to about 350 rows.
    events.bind(1, util::iso_utc(day0 - chr::days(1)));
    events.bind(2, util::iso_utc(day0 + chr::days(8)));
    while (events.step())
      for (int c = 0; c < events.column_count(); ++c) benchmark::DoNotOptimize(events.value(c));
    auto blocks = con.prepare("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id");
    for (auto id : agendas) {
      blocks.reset();
      blocks.bind(1, id);
      while (blocks.step()) {
        ++n;
        for (int c = 0; c < blocks.column_count(); ++c) benchmark::DoNotOptimize(blocks.value(c));
      }
    }
    return n;
  };

  std::vector<double> real_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = chr::steady_clock::now();
    // Runs on the same connection as the floor and directly before it, so both sides see the same
    // cache and much the same machine load.
    benchmark::DoNotOptimize(agenda::planning_refresh::reconcile(con, cfg, CLOCK));
    real_ms.push_back(ms_since(t0));
    t0 = chr::steady_clock::now();
    benchmark::DoNotOptimize(bare());
    bare_ms.push_back(ms_since(t0));
  }
  const double real = median(real_ms), floor = median(bare_ms);
  state.counters["reconcile_ms"] = real;
  state.counters["bare_ms"] = floor;
  state.counters["ratio"] = real / floor;
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_ReconcileNothingToChange)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
