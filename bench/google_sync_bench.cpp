// The Google calendar read, as p50 of timed runs beside a floor from the
// same run: sync_calendar of two signed-in accounts and 2,000 events in the
// window, the Google fake answering at once, against the same
// google_list_calendars and google_list_events calls through one bare
// mcp-serve session plus the same number of rows inserted with a prepared
// statement in one transaction (goal: p50 <= 1.5 x the floor's p50). The
// mirror rows are removed before each run, outside the timing, so both sides
// write every row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "calendar/calendar_google.hpp"
#include "calendar/testing/google_testing.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;
namespace cg = kavio::calendar::calendar_google;

namespace {

constexpr const char* OWNER = "owner@example.org";
constexpr const char* SECOND = "second@example.org";
constexpr int EVENTS_PER_ACCOUNT = 1000;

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
  ::setenv("KAVIO_BUILD_DIR", KAVIO_BUILD_DIR, 1);   // the native server beside the bench
  kavio::calendar::testing::GoogleHome home({OWNER, SECOND});
  const kavio::util::SystemClock clock;
  const auto now = std::chrono::floor<std::chrono::minutes>(clock.now());
  // 1,000 events an account, ten minutes apart, inside the next seven days.
  // Filled over one kept-alive connection an account.
  for (const char* account : {OWNER, SECOND}) {
    httplib::SSLClient c("127.0.0.1", home.google().port());
    c.set_ca_cert_path(home.google().ca_file().c_str());
    c.enable_server_certificate_verification(true);
    c.set_tcp_nodelay(true);   // else each POST's body waits on the fake's delayed ACK
    const httplib::Headers auth = {
        {"Authorization", "Bearer " + home.key().mint(account, {"calendar.events", "calendar.calendarlist.readonly"})}};
    for (int i = 0; i < EVENTS_PER_ACCOUNT; ++i) {
      const auto at = now + std::chrono::hours(1) + std::chrono::minutes(10 * i);
      const ordered_json event{{"summary", std::string("Entry ") + std::to_string(i)},
                               {"location", "Room " + std::to_string(i % 40)},
                               {"start", {{"dateTime", iso(at)}}},
                               {"end", {{"dateTime", iso(at + std::chrono::minutes(5))}}}};
      auto res = c.Post("/calendar/v3/calendars/primary/events", auth, event.dump(), "application/json");
      if (!res || res->status != 200) {
        std::fprintf(stderr, "the fake refused an event\n");
        return 1;
      }
    }
  }
  const ordered_json cfg = home.cfg();
  kavio::store::Db con = kavio::store::Db::open(home.db_path());
  auto clear = [&] {
    con.exec("DELETE FROM events WHERE source = 'calendar'");
    if (con.in_transaction()) con.commit();
  };

  const int runs = 9;
  std::vector<double> sync_ms, floor_ms;
  long long synced = 0;
  for (int i = 0; i < runs + 1; ++i) {
    clear();
    const double ms = timed([&] { synced = cg::sync_calendar(con, cfg, clock); });
    if (i > 0) sync_ms.push_back(ms);   // the first run warms the caches
  }
  if (synced != 2 * EVENTS_PER_ACCOUNT) {
    std::fprintf(stderr, "sync_calendar read %lld entries, expected %d\n", synced, 2 * EVENTS_PER_ACCOUNT);
    return 1;
  }

  const ordered_json manifest = kavio::mcp::native_sources::manifest(cfg);
  const std::string tmin = iso(now - std::chrono::hours(24)), tmax = iso(now + std::chrono::hours(24 * 7));
  std::size_t floor_rows = 0;
  for (int i = 0; i < runs + 1; ++i) {
    clear();
    const double ms = timed([&] {
      std::vector<ordered_json> items;
      kavio::mcp::run(
          manifest,
          [&](kavio::mcp::ClientSession& s) {
            for (const char* account : {OWNER, SECOND}) {
              const auto list = s.call_tool("google_list_calendars", ordered_json{{"account", account}});
              for (const auto& c : list.structured.value("calendars", ordered_json::array())) {
                const auto ev = s.call_tool("google_list_events", ordered_json{{"account", account},
                                                                               {"calendar_id", c.value("id", "")},
                                                                               {"time_min", tmin},
                                                                               {"time_max", tmax}});
                for (auto& e : ev.structured.value("items", ordered_json::array())) items.push_back(std::move(e));
              }
            }
            return ordered_json::object();
          },
          kavio::platform::keychain::default_keychain_runner());
      con.exec("BEGIN IMMEDIATE");
      auto ins = con.prepare("INSERT INTO events (source, ts, ts_end, payload) VALUES ('calendar', ?1, ?2, ?3)");
      for (const auto& e : items) {
        ins.bind_all({e["start"].value("dateTime", ""), e["end"].value("dateTime", ""),
                      ordered_json{{"summary", e.value("summary", "")},
                                   {"source_record_id", e.value("id", "") + "@google.com"}}
                          .dump()});
        ins.step();
        ins.reset();
      }
      con.commit();
      floor_rows = items.size();
    });
    if (i > 0) floor_ms.push_back(ms);
  }
  if (floor_rows != static_cast<std::size_t>(2 * EVENTS_PER_ACCOUNT)) {
    std::fprintf(stderr, "the floor listed %zu events, expected %d\n", floor_rows, 2 * EVENTS_PER_ACCOUNT);
    return 1;
  }
  const double sync = median(sync_ms), floor = median(floor_ms);
  std::printf("%-52s p50 %8.2f ms\n", "sync_calendar, 2 accounts, 2,000 events", sync);
  std::printf("%-52s p50 %8.2f ms\n", "floor: one bare session's listings + inserts", floor);
  std::printf("sync_calendar <= 1.5 x floor: %s (%.2fx)\n", sync <= 1.5 * floor ? "met" : "MISSED", sync / floor);
  return 0;
}
