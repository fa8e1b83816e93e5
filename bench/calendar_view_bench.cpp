// The Calendar page's month view over 2,000 calendar rows and 200 plan
// entries (goal: within 2x of its floor), the floor being the page's row
// and plan-entry selects done bare with each payload parsed once and the
// same amount of JSON written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/calendar_view.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;
using Json = nlohmann::ordered_json;

// Holds one temporary database that both benchmarks read. The members are initialised from top to
// bottom and depend on it: path needs dir, and con needs path. The fixed clock keeps the page on
// March 2026 whenever the run is made.
struct ViewFixture {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-calendar-view-bench");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  util::FixedClock clock{*util::parse_iso_utc("2026-03-15T12:00:00Z")};
  Json cfg = {{"timezone", "Europe/London"}};
  std::size_t page_bytes = 0;
  ViewFixture() {
    con.begin();
    auto ins = con.prepare("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)");
    const auto base = *util::parse_iso_utc("2026-02-23T06:00:00Z");
    const char* names[] = {"Work", "Home", "Family", "School"};
    for (int i = 0; i < 2000; ++i) {
      // Starts are 21 minutes apart, so row 1999 begins 41,979 minutes after the base, on 24 March
      // at 09:39. All 2,000 rows therefore fall inside the date range the floor selects.
      const auto s = base + std::chrono::minutes(21 * i);
      Json p = {{"source_record_id", "r" + std::to_string(i) + ":x"}, {"summary", "Entry " + std::to_string(i)},
                {"calendar", names[i % 4]}, {"location", "Room"}, {"all_day", false}};
      ins.reset();
      ins.bind(1, util::iso_utc(s)).bind(2, util::iso_utc(s + std::chrono::minutes(45))).bind(3, p.dump());
      ins.run();
    }
    auto plan = con.prepare("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, "
                            "end_at, created_at, updated_at) VALUES (?, 'plan@x', '2026-03-01', 'kavio', 'Block', ?, ?, ?, ?)");
    for (int i = 0; i < 200; ++i) {
      const auto s = base + std::chrono::minutes(197 * i);
      plan.reset();
      plan.bind(1, "p" + std::to_string(i)).bind(2, util::iso_utc(s)).bind(3, util::iso_utc(s + std::chrono::minutes(30)))
          .bind(4, "2026-03-01T00:00:00Z").bind(5, "2026-03-01T00:00:00Z");
      plan.run();
    }
    con.commit();
    accounts::grant_if_undecided(con, "calendar");
    con.commit();
    // Rendered last, once the rows and the grant are committed, and with the same arguments as the
    // timed view, so the size matches the page being measured.
    page_bytes = calendar::calendar_view::view(con, cfg, clock, "2026-03-15", "month").dump().size();
  }
  // The connection is closed before its directory goes, and the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~ViewFixture() {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and kept for the process. Both benchmarks call it ahead of their loops,
// so filling the tables is not timed.
ViewFixture& fixture() {
  static ViewFixture f;
  return f;
}

void BM_MonthView(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = calendar::calendar_view::view(f.con, f.cfg, f.clock, "2026-03-15", "month");
    benchmark::DoNotOptimize(page.dump());
  }
}
BENCHMARK(BM_MonthView)->Unit(benchmark::kMillisecond);

void BM_MonthViewFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    Json out = Json::array();
    // The bounds span 42 days, six whole weeks from Monday 23 February up to Monday 6 April, the
    // end excluded. A row without ts_end counts as ending at its start.
    for (const auto& r : f.con.query("SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ? "
                                     "AND COALESCE(ts_end, ts) >= ? ORDER BY id DESC",
                                     {std::string("2026-04-06T00:00:00Z"), std::string("2026-02-23T00:00:00Z")}))
      out.push_back(Json{{"id", r.get_int("id")}, {"p", Json::parse(r.get_text("payload"))}});
    for (const auto& r : f.con.query("SELECT event_id, summary, start_at, end_at FROM plan_calendar_events WHERE status = 'live' "
                                     "AND start_at < ? AND end_at > ? ORDER BY start_at, id",
                                     {std::string("2026-04-06T00:00:00Z"), std::string("2026-02-23T00:00:00Z")}))
      out.push_back(Json{{"id", r.get_text("event_id")}, {"s", r.get_text("summary")}});
    std::string text = out.dump();
    // The floor's objects carry few fields, so the text is padded with spaces to the real page's
    // size. Taking the larger size means a longer text is not cut.
    text.resize(std::max(text.size(), f.page_bytes), ' ');
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MonthViewFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
