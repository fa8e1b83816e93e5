// The day agenda's costs: composing a day of 40 calendar events with stored
// roles (goal: within 3x of inserting the same blocks with bare prepared
// statements in one transaction, same run; composing the day again, which
// also deletes the draft it replaces, is shown beside it) and the live
// placements over 30,000 blocks (goal 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;
using nlohmann::ordered_json;

struct AgendaBenchDb {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-agenda-bench");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  ~AgendaBenchDb() {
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
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

void BM_ComposeFortyEvents(benchmark::State& state) {
  AgendaBenchDb db;
  auto& con = db.con;
  const util::Instant base = *util::parse_iso_utc("2026-03-10T07:00:00Z");
  for (int i = 0; i < 40; ++i) {
    const util::Instant s = base + std::chrono::minutes(20 * i);
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(i)}, {"summary", "Event " + std::to_string(i)},
                      {"location", ""}, {"calendar", "Home"}, {"all_day", false}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {util::iso_utc(s), util::iso_utc(s + std::chrono::minutes(15)), p.dump()});
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, judged_at) VALUES (?, 'attend', 'owner', 'x')",
             {"event:" + std::to_string(con.last_insert_rowid())});
  }
  con.commit();
  const ordered_json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
  std::vector<agenda::Block> blocks;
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
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2030-01-01', 'UTC', 'draft', 'x', 'x')");
    const auto bare = con.last_insert_rowid();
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
    con.exec("DELETE FROM agendas WHERE id = ?", {bare});
    con.commit();
  }
  const double compose = agenda_median(compose_ms), recompose = agenda_median(recompose_ms),
               bare = agenda_median(bare_ms);
  state.counters["compose_ms"] = compose;
  state.counters["recompose_ms"] = recompose;
  state.counters["bare_ms"] = bare;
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
    std::snprintf(date, sizeof date, "2026-03-%02d", d + 1);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', 'x', 'x')",
             {std::string(date)});
    agendas.push_back(con.last_insert_rowid());
  }
  auto st = con.prepare("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, status) "
                        "VALUES (?, ?, ?, 'T', ?, ?, 'planned')");
  for (int i = 0; i < 30000; ++i) {
    const int d = i % 30;
    char s[32];
    std::snprintf(s, sizeof s, "2026-03-%02dT%02d:00:00Z", d + 1, (i / 30) % 24);
    st.reset();
    st.bind_all({agendas[d], std::string(s), std::string(s), i % 3 ? "suggestion" : "intention", "task:" + std::to_string(i)});
    st.run();
  }
  con.commit();
  util::FixedClock clock(*util::parse_iso_utc("2026-03-15T12:00:00Z"));
  for (auto _ : state) benchmark::DoNotOptimize(agenda::plan_records::live_placements(con, clock, agendas[14], "UTC"));
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_LivePlacements30k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
