// The consequence queue over 5,000 waiting feed rows. Goal: pending(limit 12)
// with a clock at most 50 ms and at most 5x a bare indexed select of the
// same waiting rows, in the same run. On a busy owner's database (open cases,
// outbox rows, instructions, a plan, twelve neighbours): the situation of
// one node at most 50 ms and the currency check of its premises at most 10 ms.
// A consequence calendar proposal at 50,000 outbox rows at most 5x a bare
// outbox proposal of it; already_on_calendar over 5,000 events at most 10 ms.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <chrono>
#include <vector>

#include "actions/ledger.hpp"
#include "app/wiring.hpp"
#include "consequence/consequence.hpp"
#include "consequence/operations.hpp"
#include "responsibility/responsibility.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

// Work gates read thread care, which reads engagement's part: wired here as
// the program wires it at start.
const bool thread_care_wired = [] {
  // Runs while the program's statics are initialised, before main starts a benchmark.
  kavio::app::wiring::thread_care();
  return true;
}();

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// Works on a copy. With the 30 samples a benchmark collects here, it returns index 15, the upper
// of the two middle values; with none, 0.
double cq_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PendingOverFiveThousandRows(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-consequence-bench");
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  con.begin();
  for (int i = 0; i < 5000; ++i) {
    char at[32];
    // Each row is one second later than the last, starting at 06:00:00. Row 4,999 falls at
    // 07:23:19, so every change lies before the benchmark's noon clock and no two share a time.
    std::snprintf(at, sizeof at, "2026-03-04T%02d:%02d:%02dZ", 6 + i / 3600, (i / 60) % 60, i % 60);
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, status, created_at, updated_at)"
             " VALUES (?, ?, ?, '{}', 'active', ?, ?)",
             {i % 7 == 0 ? "person" : "task", "bench-" + std::to_string(i), "Node " + std::to_string(i), at, at});
    // Read at once, because the insert into graph_changes below replaces the last row id.
    const auto id = con.last_insert_rowid();
    // Sets neither considered_at nor retry_after, the two columns by which the bare select tells a
    // waiting row.
    con.exec("INSERT INTO graph_changes(node_id, at, reason) VALUES (?, ?, 'node_new')", {id, at});
  }
  con.commit();
  const json cfg = {{"timezone", "UTC"}};
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  kavio::consequence::PendingOptions options;
  // The options hold pointers, so clock and cfg must stay alive for as long as pending is called
  // with them.
  options.clock = &clock;
  options.cfg = &cfg;
  std::vector<double> pending_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    const auto rows = kavio::consequence::pending(con, 12, options);
    pending_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // With 5,000 rows waiting, a limit of 12 has to be filled; a shorter answer would time
    // something other than the intended work.
    if (rows.size() != 12) {
      state.SkipWithError("pending did not return 12 rows");
      break;
    }
    t0 = Steady::now();
    // There is no LIMIT here, so this side reads all the waiting rows while pending returns 12.
    // The bound time is the same instant as the fixed clock.
    const auto bare = con.query(
        "SELECT node_id, at, reason, revision, retry_count, retry_after FROM graph_changes"
        " WHERE considered_at IS NULL AND (retry_after IS NULL OR retry_after <= ?)",
        {std::string("2026-03-04T12:00:00Z")});
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    benchmark::DoNotOptimize(bare);
  }
  const double p = cq_bench_median(pending_ms), b = cq_bench_median(bare_ms);
  state.counters["pending_median_ms"] = p;   // goal: <= 50
  state.counters["bare_select_median_ms"] = b;
  // Both medians come from the same iterations, so a slow machine affects both sides; a zero
  // denominator reports 0.
  state.counters["ratio_to_bare"] = b > 0 ? p / b : 0;   // goal: <= 5
}

// A busy owner: one task with twelve neighbours, 300 open cases of other
// sources, 2,000 outbox rows (some citing the task), instructions and a plan.
std::int64_t cq_bench_busy_owner(kavio::store::Db& con, const kavio::util::Clock& clock) {
  namespace graph = kavio::graph;
  graph::Fields f;
  f.label = "Send the tax form";
  const auto task = graph::upsert_node(con, clock, "task", "bench-task", f);
  // Each neighbour is a contact joined to the task by its own edge, leading from the task.
  for (int i = 0; i < 12; ++i) {
    graph::Fields p;
    p.label = "Neighbour " + std::to_string(i);
    const auto n = graph::upsert_node(con, clock, "contact", "bench-n" + std::to_string(i), p);
    graph::Fields e;
    e.queue = false;
    graph::add_edge(con, clock, task, n, "concerns", e);
  }
  graph::Fields o;
  o.label = "Owner";
  graph::upsert_node(con, clock, "person", "owner", o);
  const std::string now = "2026-03-04T12:00:00Z";
  // The bulk rows from here on share one transaction, instead of a commit for each of the more
  // than 2,300 inserts.
  con.begin();
  // The source ids start at 100,000, far above the few nodes created here, so no case belongs to
  // the task itself.
  for (int i = 0; i < 300; ++i)
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, evidence, result) VALUES (?, ?, ?, ?, 1, 'node_new', 'Case',"
             " 'ask', 'waiting_owner', '[\"messages:1\"]', '{\"reason\": \"waiting\"}')",
             {now, now, 100000 + i, now});
  // Five rows (0, 400, 800, 1200 and 1600) build their reference from the task's id; the rest
  // carry a fixed one.
  for (int i = 0; i < 2000; ++i)
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, params, source_refs)"
             " VALUES (?, ?, 'calendar.create', 'executed', 'auto', ?, ?)",
             {now, now, std::string(R"({"summary": "Errand", "start": "2026-03-05T09:00:00Z", "end": "2026-03-05T10:00:00Z"})"),
              i % 400 == 0 ? "[\"graph_node:" + std::to_string(task) + "\"]" : std::string("[\"graph_node:1\"]")});
  for (int i = 0; i < 12; ++i)
    con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, ?, 'Keep it short')",
             {task, now});
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES ('2026-03-04', 'UTC',"
           " 'accepted', ?, ?)",
           {now, now});
  // The blocks need the agenda's id, which must be read before their own inserts change the last
  // row id.
  const auto agenda = con.last_insert_rowid();
  // The index is the second digit of the hour, so the eight blocks start from 10:00 to 17:00; more
  // than ten would give an invalid time.
  for (int i = 0; i < 8; ++i)
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind) VALUES (?, ?, ?, 'Focus', 'suggestion')",
             {agenda, "2026-03-04T1" + std::to_string(i) + ":00:00Z", "2026-03-04T1" + std::to_string(i) + ":30:00Z"});
  con.commit();
  return task;
}

void BM_SituationAndCurrencyOfABusyOwnersNode(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-consequence-situation-bench");
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  const auto task = cq_bench_busy_owner(con, clock);
  const json cfg = {{"timezone", "UTC"}};
  kavio::consequence::PendingOptions options;
  // Restricts the feed to the task, so the single row asked for cannot be one of the neighbours or
  // the owner.
  options.only_node_ids = std::set<std::int64_t>{task};
  const auto rows = kavio::consequence::pending(con, 1, options);
  // Checked before the loop, since both timed calls use rows[0].
  if (rows.size() != 1) {
    state.SkipWithError("the busy node is not waiting");
    return;
  }
  std::vector<double> situation_ms, currency_ms;
  for (auto _ : state) {
    auto t0 = Steady::now();
    // Timed first because the currency check takes its result: each iteration records fresh
    // premises and then tests those.
    const auto premises = kavio::consequence::_record_premises(con, cfg, clock, rows[0]);
    situation_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    t0 = Steady::now();
    const bool current = kavio::consequence::_source_still_current(con, cfg, clock, rows[0], *premises);
    currency_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // Nothing changes between recording and checking, so the premises have to hold. A negative
    // answer could also come from a check that stopped early, and its time would say little.
    if (!current) {
      state.SkipWithError("the premises did not hold");
      break;
    }
  }
  state.counters["situation_median_ms"] = cq_bench_median(situation_ms);   // goal: <= 50
  state.counters["currency_median_ms"] = cq_bench_median(currency_ms);     // goal: <= 10
}

void BM_CalendarProposalAtFiftyThousandOutboxRows(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-consequence-proposal-bench");
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  kavio::graph::Fields f;
  f.label = "Dentist";
  const auto task = kavio::graph::upsert_node(con, clock, "task", "bench-dentist", f);
  // Used three times: as the situation's evidence, in the calendar check and as the source of the
  // bare proposal.
  const std::string node_ref = "graph_node:" + std::to_string(task);
  const std::string now = "2026-03-04T12:00:00Z";
  con.begin();
  // These rows cite nodes 1,000,000 to 1,000,996 and start on 5 March, while the proposals cite
  // the dentist task and start in April. They add bulk without matching.
  for (int i = 0; i < 50000; ++i)
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, params, source_refs)"
             " VALUES (?, ?, 'calendar.create', 'executed', 'auto', ?, ?)",
             {now, now, std::string(R"({"summary": "Errand", "start": "2026-03-05T09:00:00Z", "end": "2026-03-05T10:00:00Z"})"),
              "[\"graph_node:" + std::to_string(1000000 + i % 997) + "\"]"});
  con.commit();
  const json cfg = {{"timezone", "UTC"}};
  kavio::consequence::Situation sit;
  sit.evidence = {node_ref};
  std::vector<double> ours_ms, bare_ms, check_ms;
  int n = 0;
  for (auto _ : state) {
    // A slot of its own per iteration: a second proposal at an earlier one's
    // start is refused as a duplicate.
    const std::string day = std::to_string(10 + n % 18);
    // The day runs from 10 to 27 and the hour moves on after every 18 proposals: n = 0 is 10 April
    // at 10:00, n = 18 the 10th at 11:00, n = 29 the 21st at 11:00. The hour stays valid while n
    // is below 252.
    const std::string hour = std::to_string(10 + n / 18);
    const json params = {{"summary", "Visit " + std::to_string(n)},
                         {"start", "2026-04-" + day + "T" + hour + ":00:00Z"},
                         {"end", "2026-04-" + day + "T" + hour + ":30:00Z"}};
    kavio::responsibility::OpenCase oc;
    oc.source_node_id = task;
    // Starting at 10 keeps the seconds at two digits, from 10 to 59. The revision grows with n as
    // well, so no two cases share a source state.
    oc.source_changed_at = "2026-03-04T12:00:" + std::to_string(10 + n % 50) + "Z";
    oc.source_revision = 1 + n;
    oc.source_reason = "node_new";
    oc.judgment = "Dentist";
    oc.operation = "propose_action";
    // Opened before the clock starts, so the proposal's time does not include creating its case.
    const auto case_id = kavio::responsibility::open_case(con, clock, oc);
    kavio::consequence::PerformInput pi;
    pi.case_id = case_id;
    pi.operation = "propose_action";
    pi.payload = {{"action_type", "calendar.create"}, {"params", params}};
    pi.headline = "Book the visit";
    // A pointer to the one situation shared by all iterations, which therefore has to outlive the
    // loop.
    pi.situation = &sit;
    // A constant yes in place of a real currency check, so that check's cost is not part of this
    // figure.
    pi.source_current = [] { return true; };
    // The push does nothing, so no delivery is timed or sent.
    pi.push = kavio::deliver::Push::of([](const kavio::deliver::PushNotice&) {});
    auto t0 = Steady::now();
    // Timed on its own before _perform, while this slot has no proposal yet, to show how much of
    // the whole the check accounts for.
    benchmark::DoNotOptimize(kavio::consequence::already_on_calendar(con, params, sit.evidence));
    check_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    t0 = Steady::now();
    const std::string state_after = kavio::consequence::_perform(con, cfg, clock, pi);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // Any other state means the proposal took a different path, and its time could not be compared
    // with the bare one.
    if (state_after != "waiting_action") {
      state.SkipWithError(("the proposal did not wait for its action: " + state_after).c_str());
      break;
    }
    kavio::actions::ledger::Proposal p;
    p.action_type = "calendar.create";
    p.params = params;
    // The bare proposal keeps the slot but gets its own summary, so its parameters differ from
    // those _perform was just given. p.params is a copy, and params itself stays unchanged.
    p.params["summary"] = "Bare " + std::to_string(n);
    p.reason_codes = {"graph_consequence"};
    p.source_refs = {node_ref};
    p.tainted = true;
    t0 = Steady::now();
    benchmark::DoNotOptimize(kavio::actions::ledger::propose_action(con, clock, p));
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // Advances only after both sides have used this slot.
    ++n;
  }
  const double o = cq_bench_median(ours_ms), b = cq_bench_median(bare_ms);
  state.counters["proposal_median_ms"] = o;
  state.counters["of_which_calendar_check_ms"] = cq_bench_median(check_ms);
  state.counters["bare_propose_median_ms"] = b;
  state.counters["ratio_to_bare"] = b > 0 ? o / b : 0;   // goal: <= 5
}

void BM_AlreadyOnCalendarOverFiveThousandEvents(benchmark::State& state) {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-consequence-calendar-bench");
  kavio::store::Db con = kavio::store::open_db(kavio::store::testing::fresh_db_copy(dir));
  con.begin();
  for (int i = 0; i < 5000; ++i) {
    char ts[32], end[32];
    // Days stop at 28 so that every month has them, and hours run from 8 to 17. Event 4,999 gets
    // month 1 + 178 % 12 = 11, day 16 and hour 17.
    std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:00:00Z", 1 + (i / 28) % 12, 1 + i % 28, 8 + i % 10);
    std::snprintf(end, sizeof end, "2026-%02d-%02dT%02d:30:00Z", 1 + (i / 28) % 12, 1 + i % 28, 8 + i % 10);
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {std::string(ts), std::string(end), "{\"summary\": \"Meeting " + std::to_string(i) + "\"}"});
  }
  con.commit();
  // Matches no event by title or by start: the events on 5 March all begin at even hours, and this
  // one begins at 9. The check therefore cannot end early on a hit.
  const json params = {{"summary", "Dentist: bring the forms"},
                       {"start", "2026-03-05T09:00:00Z"},
                       {"end", "2026-03-05T09:30:00Z"}};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(kavio::consequence::already_on_calendar(con, params, {"graph_node:1"}));
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  state.counters["already_on_calendar_median_ms"] = cq_bench_median(ms);   // goal: <= 10
}

}  // namespace

// The fixed 30 iterations also keep the proposal benchmark within the slots its day and hour
// arithmetic can provide.
BENCHMARK(BM_CalendarProposalAtFiftyThousandOutboxRows)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_AlreadyOnCalendarOverFiveThousandEvents)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SituationAndCurrencyOfABusyOwnersNode)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PendingOverFiveThousandRows)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
