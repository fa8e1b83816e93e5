// The day agenda's costs: composing a day of 40 calendar events with stored
// roles (goal: within 3x of inserting the same blocks with bare prepared
// statements in one transaction, same run; composing the day again, which
// also deletes the draft it replaces, is shown beside it) and the live
// placements over 30,000 blocks (goal 50 ms); the baseline strip laid over a
// draft with 40 anchors (goal: within 3x of its own writes done bare with
// prepared statements in one transaction, same run) and the planner's slots
// over 600 blocks (goal: within 12x of the same over 60 blocks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/baseline.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;
using nlohmann::ordered_json;

// Runs four benchmarks of the day agenda, each on its own database copy in a temporary directory
// that is removed at the end. For composing and for the baseline strip, the real call runs once
// untimed, the rows it wrote are read back, and the loop then times the call beside a bare write
// of those rows. The slot planner is compared with itself on a smaller day, and the live
// placements are left to the library's timer. Where an iteration holds both sides, the medians in
// the counters are the result, not the library's own time.
struct AgendaBenchDb {
  // The order of these three members matters: the path is made from the directory, and the
  // connection is opened on the path.
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-agenda-bench");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  ~AgendaBenchDb() {
    // The connection is closed before its file is deleted. The removal takes an error code, so a
    // failure cannot throw out of the destructor.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double agenda_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median, which one iteration slowed by a shared machine does not move.
double agenda_median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  // An even count averages the two middle samples: of 20, those at index 9 and 10. There must be
  // at least one sample, which the fixed iteration counts ensure.
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

// Forty calendar entries every 20 minutes from 07:00 UTC, each with a
// stored `attend` role; minutes(i) is the i-th entry's length.
void agenda_forty_events(store::Db& con, int (*minutes)(int)) {
  const util::Instant base = *util::parse_iso_utc("2026-03-10T07:00:00Z");
  for (int i = 0; i < 40; ++i) {
    // Entry 3 starts at 08:00 and entry 39, the last, at 20:00.
    const util::Instant s = base + std::chrono::minutes(20 * i);
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(i)}, {"summary", "Event " + std::to_string(i)},
                      {"location", ""}, {"calendar", "Home"}, {"all_day", false}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {util::iso_utc(s), util::iso_utc(s + std::chrono::minutes(minutes(i))), p.dump()});
    // The role points at its event by row id, so the id has to be read before another insert
    // replaces it.
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, judged_at) VALUES (?, 'attend', 'owner', 'x')",
             {"event:" + std::to_string(con.last_insert_rowid())});
  }
  con.commit();
}

void BM_ComposeFortyEvents(benchmark::State& state) {
  AgendaBenchDb db;
  auto& con = db.con;
  // Fifteen minutes in a 20-minute grid leaves gaps of five, so no two events overlap.
  agenda_forty_events(con, [](int) { return 15; });
  const ordered_json cfg = {{"timezone", "UTC"}};
  // An hour before the first event, so the whole day still lies ahead.
  util::FixedClock clock(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
  std::vector<agenda::Block> blocks;
  // This untimed run supplies both the rows for the bare inserts and the draft that the first
  // iteration deletes.
  const auto id = agenda::compose_today(con, cfg, clock);
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ?", {id})) {
    agenda::Block b;
    b.start = r.get_text("start_at");
    b.end = r.get_text("end_at");
    b.title = r.get_text("title");
    b.kind = r.get_text("kind");
    b.flexibility = r.get_text("flexibility");
    b.priority = static_cast<int>(r.get_int("priority"));
    b.reason = r.get_text("reason");
    b.consequence = r.get_text("consequence");
    b.source_ref = r.get_text("source_ref");
    blocks.push_back(std::move(b));
  }
  // Like the bare inserts, which remove their agenda after the clock stops,
  // a composed day starts with no draft of that date; composing it again
  // (replacing the draft, its blocks deleted in the same transaction) is
  // timed on its own. Counters are medians of the iterations.
  std::vector<double> compose_ms, recompose_ms, bare_ms;
  // Holds the id of the draft now in the store. It must follow each recompose: with a stale id the
  // DELETE would miss, and the next compose would be timed replacing a draft instead of starting
  // without one.
  std::int64_t draft = id;
  for (auto _ : state) {
    con.exec("DELETE FROM agendas WHERE id = ?", {draft});
    con.commit();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(agenda::compose_today(con, cfg, clock));
    compose_ms.push_back(agenda_ms(t0));
    t0 = std::chrono::steady_clock::now();
    draft = agenda::compose_today(con, cfg, clock);
    recompose_ms.push_back(agenda_ms(t0));
    t0 = std::chrono::steady_clock::now();
    con.begin_immediate();
    // A date far from the composed one keeps this agenda apart from the draft of 2026-03-10.
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2030-01-01', 'UTC', 'draft', 'x', 'x')");
    const auto bare = con.last_insert_rowid();
    // Prepared inside the timed part, so the bare figure includes parsing this statement once per
    // iteration.
    auto st = con.prepare("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, "
                          "reason, consequence, source_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& b : blocks) {
      st.reset();
      st.bind_all({bare, b.start, b.end, b.title, b.kind, b.flexibility, b.priority, b.reason, b.consequence,
                   b.source_ref});
      st.run();
    }
    con.commit();
    bare_ms.push_back(agenda_ms(t0));
    // Runs after the sample is taken, so the bare rows do not pile up from one iteration to the
    // next.
    con.exec("DELETE FROM agendas WHERE id = ?", {bare});
    con.commit();
  }
  const double compose = agenda_median(compose_ms), recompose = agenda_median(recompose_ms),
               bare = agenda_median(bare_ms);
  state.counters["compose_ms"] = compose;
  state.counters["recompose_ms"] = recompose;
  state.counters["bare_ms"] = bare;
  // A compose of 5 ms over a bare 2 ms gives 2.5, within the goal of 3. The recompose ratio has no
  // goal of its own.
  state.counters["ratio"] = compose / bare;
  state.counters["recompose_ratio"] = recompose / bare;
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_ComposeFortyEvents)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LivePlacements30k(benchmark::State& state) {
  AgendaBenchDb db;
  auto& con = db.con;
  con.begin_immediate();
  std::vector<std::int64_t> agendas;
  for (int d = 0; d < 30; ++d) {
    char date[16];
    // Zero padding keeps the dates in order when compared as text.
    std::snprintf(date, sizeof date, "2026-03-%02d", d + 1);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', 'x', 'x')",
             {std::string(date)});
    agendas.push_back(con.last_insert_rowid());
  }
  auto st = con.prepare("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, status) "
                        "VALUES (?, ?, ?, 'T', ?, ?, 'planned')");
  for (int i = 0; i < 30000; ++i) {
    // The day changes with each row and the hour with every 30, so each agenda gets 1,000 blocks.
    // Row 44 falls on 2026-03-15 at 01:00.
    const int d = i % 30;
    char s[32];
    std::snprintf(s, sizeof s, "2026-03-%02dT%02d:00:00Z", d + 1, (i / 30) % 24);
    st.reset();
    // Start and end are the same instant. As 3 divides 30, a day holds one kind only: agendas 0,
    // 3, 6 and so on hold intentions, the others suggestions, agenda 14 among them.
    st.bind_all({agendas[d], std::string(s), std::string(s), i % 3 ? "suggestion" : "intention", "task:" + std::to_string(i)});
    st.run();
  }
  con.commit();
  util::FixedClock clock(*util::parse_iso_utc("2026-03-15T12:00:00Z"));
  // Index 14 is the agenda of 2026-03-15, the day the clock stands on.
  for (auto _ : state) benchmark::DoNotOptimize(agenda::plan_records::live_placements(con, clock, agendas[14], "UTC"));
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_LivePlacements30k)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BaselineFortyAnchors(benchmark::State& state) {
  AgendaBenchDb db;
  auto& con = db.con;
  // Lengths of 5 and 10 minutes in turn leave gaps of 15 and 10 minutes between the anchors.
  agenda_forty_events(con, [](int i) { return i % 2 ? 10 : 5; });
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"baseline", {{"enabled", true}, {"wake_time", "06:30"}, {"work_days", {0, 1, 2, 3, 4}}}}};
  util::FixedClock clock(*util::parse_iso_utc("2026-03-10T05:00:00Z"));
  const auto id = agenda::compose_today(con, cfg, clock, 6, 23);
  // Laid once before timing, so that each timed call replaces an existing strip, as the bare side
  // does with its delete and inserts.
  agenda::baseline::materialize(con, cfg, clock, "2026-03-10");
  // The rows a re-tile writes, to be written bare.
  std::vector<std::vector<store::Param>> rows;
  // The filter matches the bare DELETE below, so what is removed there is what these rows put
  // back.
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind IN ('baseline', 'free') "
                                 "AND status = 'planned' ORDER BY start_at",
                                 {id})) {
    // The values must follow the column order of the bare INSERT, where priority comes after
    // consequence: the id, seven texts, the priority and four optional texts fill its 13
    // placeholders.
    std::vector<store::Param> row = {id};
    for (const char* c : {"start_at", "end_at", "title", "kind", "flexibility", "reason", "consequence"})
      row.emplace_back(r.get_text(c));
    row.emplace_back(r.get_int("priority"));
    for (const char* c : {"atom_kind", "layer", "evidence_json", "satisfies_json"}) row.emplace_back(r.opt_text(c));
    rows.push_back(std::move(row));
  }
  // Both values are dereferenced unchecked, so the strip must have been laid by now and have left
  // these keys behind.
  const std::string debt = *store::kv_get(con, "plan.debt.2026-03-10"),
                    spec = *store::kv_get(con, "plan.specificity.2026-03-10");
  std::vector<double> lay_ms, bare_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(agenda::baseline::materialize(con, cfg, clock, "2026-03-10"));
    lay_ms.push_back(agenda_ms(t0));
    t0 = std::chrono::steady_clock::now();
    // Delete, inserts and key writes share one transaction, so the bare side pays for a single
    // commit.
    con.begin_immediate();
    auto del = con.prepare("DELETE FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                           "AND kind IN ('baseline', 'free')");
    del.bind_all({id});
    del.run();
    auto ins = con.prepare("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, reason, "
                           "consequence, priority, atom_kind, layer, evidence_json, satisfies_json, status, revision) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'planned', 0)");
    for (const auto& row : rows) {
      ins.reset();
      ins.bind_all(row);
      ins.run();
    }
    // Both keys exist already, so the conflict branch does the write; a plain INSERT would fail on
    // them.
    auto kv = con.prepare("INSERT INTO sys_kv(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    for (const auto& [k, v] : {std::pair{std::string("plan.debt.2026-03-10"), debt},
                               std::pair{std::string("plan.specificity.2026-03-10"), spec}}) {
      kv.reset();
      kv.bind_all({k, v});
      kv.run();
    }
    // The strip is back as it was read, so the next iteration's timed call again starts from a
    // full one.
    con.commit();
    bare_ms.push_back(agenda_ms(t0));
  }
  const double lay = agenda_median(lay_ms), bare = agenda_median(bare_ms);
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["materialize_ms"] = lay;
  state.counters["bare_ms"] = bare;
  state.counters["ratio"] = lay / bare;
  state.counters["goal_ratio"] = 3.0;
}
BENCHMARK(BM_BaselineFortyAnchors)->Unit(benchmark::kMillisecond)->Iterations(30);

// One draft of n blocks: open time and anchors by turns, 10 minutes each,
// spread over the day from wake.
std::int64_t agenda_slot_day(store::Db& con, int n, const std::string& date) {
  con.begin_immediate();
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
           {date});
  const auto id = con.last_insert_rowid();
  const util::Instant start = *util::parse_iso_utc(date + "T07:00:00Z");
  // Splits the 16 hours from 07:00 to 23:00 evenly: 57,600 s over 60 blocks is 960 s each, over
  // 600 blocks 96 s. Both divide exactly, so the blocks meet end to end.
  const auto step = std::chrono::seconds(16 * 3600 / n);
  for (int i = 0; i < n; ++i) {
    const util::Instant s = start + step * i;
    // Even positions are open time and odd ones anchors, so a day of 600 has 300 of each and no
    // two open blocks touch.
    agenda::insert_block(con, id,
                          agenda::block_of(util::iso_utc(s), util::iso_utc(s + step), i % 2 ? "Call" : "Unassigned",
                                           i % 2 ? "anchor" : "free", "flexible", 20, "r", "c"));
  }
  con.commit();
  return id;
}

void BM_SlotsSixHundredBlocks(benchmark::State& state) {
  AgendaBenchDb db;
  auto& con = db.con;
  const ordered_json cfg = {{"timezone", "UTC"}};
  // Two dates give two separate agendas in one database, so both sizes are read from the same
  // tables.
  const auto small = agenda_slot_day(con, 60, "2026-03-10"), large = agenda_slot_day(con, 600, "2026-03-11");
  std::vector<double> small_ms, large_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(agenda::day_planner::day_slots(con, small, std::nullopt, 1, &cfg));
    small_ms.push_back(agenda_ms(t0));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(agenda::day_planner::day_slots(con, large, std::nullopt, 1, &cfg));
    large_ms.push_back(agenda_ms(t0));
  }
  const double s = agenda_median(small_ms), l = agenda_median(large_ms);
  state.counters["slots_60_ms"] = s;
  state.counters["slots_600_ms"] = l;
  // Ten times the blocks would give 10 if the cost grew in step with them and about 100 if it grew
  // with their square, so a goal of 12 tells the two apart.
  state.counters["ratio"] = l / s;
  state.counters["goal_ratio"] = 12.0;
}
BENCHMARK(BM_SlotsSixHundredBlocks)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
