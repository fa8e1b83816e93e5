// The plan-calendar pass with nothing to change, as p50 of timed runs
// beside a floor from the same run: a week of 200 plan entries (the seven
// days after today) already written to the Google fake's plan calendar, the
// pass reading it back and finding every entry as written, against the one listing of that week
// through a bare mcp-serve session plus the map and block selects done bare
// (goal: p50 <= 1.5 x the floor's p50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/executors/native_mcp.hpp"
#include "agenda/plan_calendar.hpp"
#include "calendar/testing/google_testing.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;
namespace pm = kavio::agenda::plan_mirror;

namespace {

constexpr const char* OWNER = "owner@example.org";
constexpr const char* PLAN_ID = "plan@group.calendar.google.com";
constexpr int DAYS = 7;
constexpr int ENTRIES = 200;

double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string iso(kavio::util::Instant t) { return kavio::util::iso_utc(t); }

}  // namespace

int main() {
  ::setenv("KAVIO_BUILD_DIR", KAVIO_BUILD_DIR, 1);   // the native servers beside the bench
  kavio::calendar::testing::GoogleHome home({OWNER});
  kavio::actions::executors::native_mcp::set_server_command(std::string(KAVIO_CORE_EXE));
  home.calendar(PLAN_ID, "Kavio plan", OWNER);
  home.cfg()["timezone"] = "UTC";
  home.cfg()["calendars"]["kavio_calendar"] = "Kavio plan";
  home.cfg()["calendars"]["google"]["names"] = {{"Kavio plan", PLAN_ID}};
  home.cfg()["plan_calendar"] = {{"max_writes_per_pass", ENTRIES + 50}, {"days", DAYS + 1}};
  home.write_config();
  const ordered_json cfg = home.cfg();
  const kavio::util::SystemClock clock;
  const auto now = clock.now();
  const auto today = std::chrono::floor<std::chrono::days>(now);

  kavio::store::Db con = kavio::store::Db::open(home.db_path());
  {
    const std::string stamp = iso(now);
    for (const char* scope : {"calendar.create", "calendar.update", "calendar.cancel"})
      con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?, 'auto', ?)", {scope, stamp});
    // The seven days after today, 200 blocks of 15 minutes, 20 minutes
    // apart from each day's start (today stays empty, so the hour of the run
    // does not matter).
    int made = 0;
    for (int d = 1; d <= DAYS; ++d) {
      const auto day = today + std::chrono::days(d);
      con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', ?, ?)",
               {iso(day).substr(0, 10), stamp, stamp});
      const auto agenda = con.last_insert_rowid();
      const int count = ENTRIES / DAYS + (d <= ENTRIES % DAYS ? 1 : 0);
      for (int i = 0; i < count; ++i, ++made) {
        const auto at = day + std::chrono::hours(6) + std::chrono::minutes(20 * i);
        con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status, reason) "
                 "VALUES (?, ?, ?, ?, 'suggestion', 'planned', 'A good moment.')",
                 {agenda, iso(at), iso(at + std::chrono::minutes(15)), "Block " + std::to_string(made)});
      }
    }
    con.commit();
  }
  // Write the week, then one quiet pass to settle.
  const auto written = pm::run(con, cfg, clock);
  if (written.state != "ok" || written.writes != ENTRIES) {
    std::fprintf(stderr, "the first pass: %s with %d write(s)\n", written.state.c_str(), written.writes);
    return 1;
  }

  const int runs = 9;
  std::vector<double> pass_ms, floor_ms;
  for (int i = 0; i < runs + 1; ++i) {
    pm::PassResult r;
    const double ms = timed([&] { r = pm::run(con, cfg, clock); });
    if (r.state != "ok" || r.writes != 0 || r.edits != 0) {
      std::fprintf(stderr, "a quiet pass: %s, %d edit(s), %d write(s)\n", r.state.c_str(), r.edits, r.writes);
      return 1;
    }
    if (i > 0) pass_ms.push_back(ms);
  }

  const ordered_json manifest = kavio::mcp::native_sources::manifest(cfg);
  const std::string lo = iso(today), hi = iso(today + std::chrono::days(DAYS + 1));
  std::vector<std::string> dates;
  for (int d = 0; d <= DAYS; ++d) dates.push_back(iso(today + std::chrono::days(d)).substr(0, 10));
  std::size_t listed = 0;
  for (int i = 0; i < runs + 1; ++i) {
    const double ms = timed([&] {
      kavio::mcp::run(
          manifest,
          [&](kavio::mcp::ClientSession& s) {
            const auto ev = s.call_tool("google_list_events", ordered_json{{"account", OWNER},
                                                                           {"calendar_id", PLAN_ID},
                                                                           {"time_min", lo},
                                                                           {"time_max", hi}});
            listed = ev.structured.value("items", ordered_json::array()).size();
            return ordered_json::object();
          },
          kavio::platform::keychain::default_keychain_runner());
      auto map = con.prepare("SELECT * FROM plan_calendar_events WHERE local_date = ? AND status = 'live'");
      auto blocks = con.prepare(
          "SELECT b.* FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE a.local_date = ? ORDER BY b.start_at");
      for (const auto& date : dates) {
        map.bind_all({date});
        while (map.step()) {
        }
        map.reset();
        blocks.bind_all({date});
        while (blocks.step()) {
        }
        blocks.reset();
      }
    });
    if (i > 0) floor_ms.push_back(ms);
  }
  if (listed < static_cast<std::size_t>(ENTRIES)) {
    std::fprintf(stderr, "the floor listed %zu entries, expected %d\n", listed, ENTRIES);
    return 1;
  }
  const double pass = median(pass_ms), floor = median(floor_ms);
  std::printf("%-52s p50 %8.2f ms\n", "plan-calendar pass, 200 entries, nothing to change", pass);
  std::printf("%-52s p50 %8.2f ms\n", "floor: one bare listing + map and block selects", floor);
  std::printf("plan-calendar pass <= 1.5 x floor: %s (%.2fx)\n", pass <= 1.5 * floor ? "met" : "MISSED", pass / floor);
  return 0;
}
