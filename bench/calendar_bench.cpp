// The calendar mirror's costs: reconciling a 2,000-occurrence window over a
// 100,000-row history (goal 250 ms), its arrival fingerprint (goal 50 ms),
// and reading a 5 MB feed of 5,000 events (300 repeating) expanded for 8
// days (goal 1.5 s and 150 MB, within 3x of a bare libical parse); the
// ICS sync of the busy owner's feeds with 100 events that repeat every
// second since 2020 added, within 1.2x of the same sync without them; and
// 1,000 ordinary weekly events expanded with every rule costed against its
// work budget, within 1.2x of the same expansion uncosted.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/ical_expand.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/clock.hpp"

namespace {

using namespace kavio;

util::Instant at(const char* iso) { return *util::parse_iso_utc(iso); }

struct MirrorFixture {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-calendar-bench");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  std::vector<calendar::RawOccurrence> raws;
  MirrorFixture() {
    // History: 100,000 rows in the two years before the window.
    con.begin();
    auto ins = con.prepare("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)");
    const auto base = at("2024-01-01T00:00:00Z");
    for (int i = 0; i < 100000; ++i) {
      const auto s = base + std::chrono::minutes(10 * i);
      nlohmann::ordered_json p = {{"source_record_id", "h" + std::to_string(i)}, {"summary", "Old"}, {"calendar", "Work"}};
      ins.reset();
      ins.bind(1, util::iso_utc(s)).bind(2, util::iso_utc(s + std::chrono::minutes(30))).bind(3, p.dump());
      ins.run();
    }
    con.commit();
    const auto w = at("2026-03-02T00:00:00Z");
    for (int i = 0; i < 2000; ++i) {
      calendar::RawOccurrence r;
      const auto s = w + std::chrono::minutes(5 * i);
      r.start = util::iso_utc(s).substr(0, 19) + "+00:00";
      r.end = util::iso_utc(s + std::chrono::minutes(30)).substr(0, 19) + "+00:00";
      r.uid = "u" + std::to_string(i) + ":" + r.start;
      r.summary = "Meeting " + std::to_string(i);
      r.calendar_name = "Work";
      raws.push_back(r);
    }
    calendar::mirror_window(con, {"Work"}, w, w + std::chrono::hours(24 * 8), raws, "UTC");
    con.commit();
  }
  ~MirrorFixture() {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

MirrorFixture& mirror() {
  static MirrorFixture f;
  return f;
}

void BM_ReconcileWindow(benchmark::State& state) {
  auto& f = mirror();
  const auto w = at("2026-03-02T00:00:00Z");
  for (auto _ : state) {
    const auto n = calendar::mirror_window(f.con, {"Work"}, w, w + std::chrono::hours(24 * 8), f.raws, "UTC");
    f.con.commit();
    benchmark::DoNotOptimize(n);
  }
  state.counters["goal_ms"] = 250;
}
BENCHMARK(BM_ReconcileWindow)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Fingerprint(benchmark::State& state) {
  auto& f = mirror();
  for (auto _ : state) benchmark::DoNotOptimize(calendar::mirror_fingerprint(f.con, "2026-03-01T00:00:00Z", "2026-03-09T00:00:00Z"));
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->Iterations(20);

const std::string& feed() {
  static const std::string text = [] {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    const std::string filler(880, 'x');
    for (int i = 0; i < 5000; ++i) {
      char when[32];
      const int day = i % 365, hour = 8 + i % 10;
      const auto d = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::days(day);
      const std::chrono::year_month_day ymd{d};
      std::snprintf(when, sizeof when, "%04d%02u%02uT%02d0000", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hour);
      out += "BEGIN:VEVENT\r\nUID:ev" + std::to_string(i) + "@bench\r\nSUMMARY:Event " + std::to_string(i) +
             "\r\nDTSTART;TZID=Europe/Berlin:" + when + "\r\nDURATION:PT1H\r\n";
      if (i % 17 == 0 && i / 17 < 300) out += i % 2 ? "RRULE:FREQ=WEEKLY\r\n" : "RRULE:FREQ=DAILY;INTERVAL=3\r\n";
      out += "DESCRIPTION:";
      for (std::size_t k = 0; k < filler.size(); k += 70) out += filler.substr(k, 70) + "\r\n ";
      out += "\r\nEND:VEVENT\r\n";
    }
    out += "END:VCALENDAR\r\n";
    return out;
  }();
  return text;
}

long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void BM_FeedBareParse(benchmark::State& state) {
  const auto& text = feed();
  for (auto _ : state) calendar::parse_ics_only(text);
  state.counters["feed_mb"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_FeedBareParse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FeedParseAndExpand(benchmark::State& state) {
  const auto& text = feed();
  calendar::ExpandOptions o;
  o.zone = "Europe/London";
  o.calendar_name = "Feed";
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = calendar::expand_ics(text, at("2026-06-01T00:00:00Z"), at("2026-06-09T00:00:00Z"), o);
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["occurrences"] = static_cast<double>(n);
  state.counters["peak_rss_mb"] = static_cast<double>(max_rss_mb());
  state.counters["goal_ms"] = 1500;
}
BENCHMARK(BM_FeedParseAndExpand)->Unit(benchmark::kMillisecond)->Iterations(3);

// The busy owner's database and two feeds: the 5 MB feed above and a
// small family one.
struct SyncFixture {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-calendar-sync-bench");
  std::string path = (dir / "quendo.db").string();
  nlohmann::ordered_json cfg = {{"timezone", "Europe/London"}, {"calendars", {{"ics", {"Home", "Family"}}}}};
  util::FixedClock clock{at("2026-06-02T00:00:00Z")};
  std::string family;
  SyncFixture() {
    testing::peers::write_busy_owner(path, 7, 1.0);
    auto con = store::Db::open(path);
    accounts::grant_if_undecided(con, "calendar");
    con.commit();
    family = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (int i = 0; i < 40; ++i)
      family += "BEGIN:VEVENT\r\nUID:fam" + std::to_string(i) + "\r\nSUMMARY:Family " + std::to_string(i) +
                "\r\nDTSTART:2026060" + std::to_string(1 + i % 8) + "T1" + std::to_string(i % 10) +
                "0000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n";
    family += "END:VCALENDAR\r\n";
  }
  ~SyncFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The feed with `hostile` events repeating every second since 2020.
  static std::string with_hostile(const std::string& feed, int hostile) {
    std::string extra;
    for (int i = 0; i < hostile; ++i)
      extra += "BEGIN:VEVENT\r\nUID:flood" + std::to_string(i) + "@bench\r\nSUMMARY:Flood\r\n"
               "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n";
    std::string out = feed;
    out.insert(out.rfind("END:VCALENDAR"), extra);
    return out;
  }
  double sync_ms(const std::string& home) {
    auto con = store::Db::open(path);
    const calendar::ics::Runner runner = [](const platform::keychain::KeychainCommand& c) {
      return platform::keychain::KeychainResult{0, "https://feeds.example/" + c.argv[5]};
    };
    const calendar::ics::HttpGetter getter = [&](const std::string& url) {
      return calendar::ics::HttpReply{200, url.ends_with("Home") ? home : family};
    };
    // The left-out lines are the sync's own; the bench keeps its output to its table.
    std::ostringstream lines;
    auto* was = std::cerr.rdbuf(lines.rdbuf());
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(calendar::ics::sync_calendar(con, cfg, clock, runner, getter));
    const auto t1 = std::chrono::steady_clock::now();
    std::cerr.rdbuf(was);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
};

void BM_SyncWithHostileRecurrences(benchmark::State& state) {
  static SyncFixture f;
  const std::string plain = feed();
  const std::string hostile = SyncFixture::with_hostile(plain, 100);
  f.sync_ms(plain);   // the first sync inserts the window's rows; the timed ones update them
  double plain_ms = 0, hostile_ms = 0;
  bool hostile_first = false;   // alternated, so that neither side always follows the other
  for (auto _ : state) {
    if (hostile_first) hostile_ms += f.sync_ms(hostile);
    plain_ms += f.sync_ms(plain);
    if (!hostile_first) hostile_ms += f.sync_ms(hostile);
    hostile_first = !hostile_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["hostile_ms"] = hostile_ms / n;
  state.counters["ratio"] = hostile_ms / plain_ms;
  state.counters["goal_ratio"] = 1.2;
}
BENCHMARK(BM_SyncWithHostileRecurrences)->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000 ordinary weekly events (some with BYDAY) expanded for 8 days, each
// rule costed before it is walked, against the same expansion walking them
// uncosted: the budget should cost nothing on an ordinary feed.
const std::string& weekly_feed() {
  static const std::string text = [] {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    const char* days[] = {"", ";BYDAY=MO,WE", ";BYDAY=TU,TH;BYHOUR=9,17", ";INTERVAL=2;BYDAY=FR"};
    for (int i = 0; i < 1000; ++i) {
      char when[32];
      std::snprintf(when, sizeof when, "2025%02d%02dT%02d%02d00", 1 + i % 12, 1 + i % 28, 7 + i % 12, (i * 5) % 60);
      out += "BEGIN:VEVENT\r\nUID:wk" + std::to_string(i) + "@bench\r\nSUMMARY:Weekly " + std::to_string(i) +
             "\r\nDTSTART;TZID=Europe/Berlin:" + when + "\r\nDURATION:PT45M\r\nRRULE:FREQ=WEEKLY" + days[i % 4] +
             "\r\nEND:VEVENT\r\n";
    }
    out += "END:VCALENDAR\r\n";
    return out;
  }();
  return text;
}

double expand_ms(bool count_work, std::size_t& occurrences) {
  calendar::ExpandOptions o;
  o.zone = "Europe/London";
  o.calendar_name = "Weekly";
  o.count_work = count_work;
  o.max_occurrences = 100000;   // the feed's window holds more than a calendar's usual room
  std::size_t left_out = 0;
  o.left_out = &left_out;
  const auto t0 = std::chrono::steady_clock::now();
  auto v = calendar::expand_ics(weekly_feed(), at("2026-06-01T00:00:00Z"), at("2026-06-09T00:00:00Z"), o);
  const auto t1 = std::chrono::steady_clock::now();
  occurrences = left_out ? 0 : v.size();
  benchmark::DoNotOptimize(v);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void BM_ExpandOrdinaryWeeklyFeed(benchmark::State& state) {
  std::size_t n = 0, floor_n = 0;
  expand_ms(true, n);   // zone data and the feed are loaded outside the timing
  double costed_ms = 0, floor_ms = 0;
  bool floor_first = false;   // alternated, so that neither side always follows the other
  for (auto _ : state) {
    if (floor_first) floor_ms += expand_ms(false, floor_n);
    costed_ms += expand_ms(true, n);
    if (!floor_first) floor_ms += expand_ms(false, floor_n);
    floor_first = !floor_first;
  }
  if (n == 0 || n != floor_n) state.SkipWithError("the costed expansion left out an ordinary event");
  const double k = static_cast<double>(state.iterations());
  state.counters["occurrences"] = static_cast<double>(n);
  state.counters["costed_ms"] = costed_ms / k;
  state.counters["uncosted_ms"] = floor_ms / k;
  state.counters["ratio"] = costed_ms / floor_ms;
  state.counters["goal_ratio"] = 1.2;
}
BENCHMARK(BM_ExpandOrdinaryWeeklyFeed)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
