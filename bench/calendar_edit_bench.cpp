// The owner's calendar form and the owner-correction check, as p50/p95 of
// timed runs in one process beside floors measured in the same run:
// - POST /api/calendar/edit (create) through the window server, executed
//   against radicale, against one GET /api/product round trip on the same
//   server + the same CalDAV PUT sent bare to the same radicale + the outbox
//   insert and its two status updates as bare committed transactions
//   (goal: p50 <= 2 x the floor's p50);
// - the corrections stage over 200 open watch rows and 2,000 mirror rows,
//   against its reads and writes done bare: the outbox select, one mirror
//   lookup per watch row and the updates in one transaction (goal: p50 <=
//   3 x the floor's p50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "actions/executors/native_mcp.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "calendar/corrections.hpp"
#include "app/wiring.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/mail_servers.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"
#include "routes/calendar.hpp"
#include "webserver/window_server.hpp"

using nlohmann::ordered_json;
namespace peers = kavio::testing::peers;
namespace ws = kavio::webserver;

namespace {

// The server is started with this token and call() sends it back as the session cookie, so the two
// must stay the same.
constexpr const char* TOKEN = "benchtok";

struct Stats {
  double p50, p95;
};

// Needs at least one sample, since the indexes are taken without an empty case. With the 15
// samples used here, p50 is index 7 and p95 is index 14 (15 * 0.95 = 14.25, cut to 14), which is
// the slowest run.
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* name, const Stats& s) { std::printf("%-52s p50 %8.3f ms  p95 %8.3f ms\n", name, s.p50, s.p95); }

// Pads to two digits for the date and time strings below: 7 becomes "07" and 12 stays "12". Inputs
// are expected to lie between 0 and 99.
std::string two(int n) { return std::string(n < 10 ? "0" : "").append(std::to_string(n)); }

// A canonical request id, distinct per run.
std::string request_id(int i) {
  // The prefix has 24 characters and the number is padded to 12, so the id is 36 long and fits
  // with its terminator. For i = 3 it ends in 000000000003.
  char buf[40];
  std::snprintf(buf, sizeof buf, "0b6a3f4e-9c1d-4e7a-8f20-%012d", i);
  return buf;
}

kavio::net::HttpResponse call(int port, const std::string& method, const std::string& path, const std::string& body) {
  kavio::net::HttpRequest q;
  q.method = method;
  q.url = "http://127.0.0.1:" + std::to_string(port) + path;
  q.headers = {{"Cookie", std::string("kavio_session=") + TOKEN}};
  if (method == "POST") q.headers.push_back({"Content-Type", "application/json"});
  q.body = body;
  q.timeout_seconds = 60;
  return kavio::net::http_request(q);
}

// Builds a half-hour UTC event in January 2027: day 1 and hour 20 give 20270101T200000Z to
// 20270101T203000Z. Lines end in CRLF, as iCalendar requires.
std::string ics(const std::string& uid, int day, int hour) {
  const std::string d = "202701" + two(day), h = two(hour);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + d + "T" + h + "0000Z\r\nDTEND:" + d + "T" + h +
         "3000Z\r\nSUMMARY:Floor\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Sets up the calendar, the permission, the config file and the routes before the server starts,
// then times the form and its floor against that one server and that one radicale. Returns 1 when
// the calendar cannot be made or a create does not execute. A missed goal is only printed.
int form_bench(const peers::PeerDir& dir) {
  peers::Radicale radicale;
  ::setenv("QUENDO_CALDAV_PW", radicale.login().password.c_str(), 1);
  kavio::app::wiring::calendar_writes();
  kavio::actions::executors::native_mcp::set_server_command(std::string(KAVIO_CORE_EXE));
  if (kavio::calendar::testing::make_calendar(radicale, "family", "Family") >= 300) {
    std::fprintf(stderr, "radicale refused the calendar\n");
    return 1;
  }
  const std::string db = kavio::store::testing::fresh_db_copy(dir / "form");
  {
    // The grant is committed and this connection leaves its scope before the server is given the
    // same database.
    auto con = kavio::store::Db::open(db);
    kavio::accounts::grant_if_undecided(con, "calendar");
    con.commit();
  }
  // The config carries only the name of the environment variable that holds the password, not the
  // password itself.
  const ordered_json cfg{{"timezone", "UTC"},
                         {"calendars",
                          {{"caldav_url", radicale.base_url() + "/"},
                           {"username", radicale.login().user},
                           {"app_password_env", "QUENDO_CALDAV_PW"},
                           {"ca_file", radicale.ca_file().string()},
                           {"include", {"Family"}}}}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server gets its path. It is the same path that main puts in QUENDO_CONFIG.
  std::ofstream(dir / "config.yaml") << cfg.dump(2) << "\n";
  kavio::routes::calendar_routes::register_calendar_routes();
  ws::ServerParams p;
  // Port 0 lets the system pick a free port. The real number is read back from the server below,
  // before any request is built.
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (dir / "config.yaml").string();
  p.token = std::string(TOKEN);
  auto server = ws::make_server(cfg, std::move(p));
  const int port = server->port();
  std::thread serving([&] { server->serve_forever(); });

  const int runs = 15;
  std::vector<double> form_ms, floor_ms;
  int failures = 0;
  // The first two passes warm things up: they are sent and checked like the others, but their
  // times are dropped, which leaves 15 samples of 17 requests.
  for (int i = 0; i < runs + 2; ++i) {
    // Gives each create a slot of its own. Days run from 1 to 28 and then the hour moves on, so i
    // = 16 is day 17 at 06:00 and i = 28 would be day 1 at 07:00.
    const int day = 1 + i % 28, hour = 6 + i / 28;
    const ordered_json body{{"operation", "create"},
                            {"request_id", request_id(i)},
                            {"title", "Bench " + std::to_string(i)},
                            {"start", "2027-02-" + two(day) + "T" + two(hour) + ":00"},
                            {"end", "2027-02-" + two(day) + "T" + two(hour) + ":30"}};
    kavio::net::HttpResponse r;
    const double ms = timed([&] { r = call(port, "POST", "/api/calendar/edit", body.dump()); });
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // is_object() rejects, so a bad reply counts as a failure and does not end the process while
    // the server thread runs.
    const auto reply = ordered_json::parse(r.body, nullptr, false);
    if (r.status != 200 || !reply.is_object() || reply.value("status", "") != "executed") {
      std::fprintf(stderr, "create %d: HTTP %d %s\n", i, r.status, r.body.substr(0, 300).c_str());
      // The loop goes on after a failure so that each failed create is printed and the server is
      // still shut down in order. The function then returns 1 before any figures are reported.
      ++failures;
    }
    if (i >= 2) form_ms.push_back(ms);
  }
  // The floor runs while the server is still up, because its GET goes through the same server. Its
  // outbox writes use this separate connection.
  auto con = kavio::store::Db::open(db);
  for (int i = 0; i < runs + 2; ++i) {
    const double ms = timed([&] {
      (void)call(port, "GET", "/api/product", "");
      (void)kavio::calendar::testing::put_event(radicale, "family", "floor" + std::to_string(i) + ".ics",
                                                ics("floor" + std::to_string(i), 1 + i % 28, 20));
      const std::string now = kavio::util::iso_utc(kavio::util::SystemClock().now());
      // The insert and both status updates are committed one by one, so the floor pays for three
      // transactions, not one.
      con.exec("BEGIN IMMEDIATE");
      con.exec("INSERT INTO action_outbox (action_type, status, disposition, params, source_refs, reason_codes, "
               "features_used, goal_refs, proposed_by, created_at, updated_at) VALUES ('calendar.create', 'approved', "
               "'auto', ?1, '[]', '[]', '[]', '[]', 'user', ?2, ?2)",
               {ordered_json{{"summary", "Floor"}, {"start", "2027-03-01T10:00:00Z"}}.dump(), now});
      // Both updates below address the row by this id, so it is read right after the insert,
      // before another insert on this connection could change it.
      const auto id = con.last_insert_rowid();
      con.commit();
      con.exec("BEGIN IMMEDIATE");
      con.exec("UPDATE action_outbox SET status = 'executing', updated_at = ? WHERE id = ?", {now, id});
      con.commit();
      con.exec("BEGIN IMMEDIATE");
      con.exec("UPDATE action_outbox SET status = 'executed', result = '{}', updated_at = ? WHERE id = ?", {now, id});
      con.commit();
    });
    if (i >= 2) floor_ms.push_back(ms);
  }
  con.close();
  // Shutdown has to come before the join, since the thread sits in serve_forever() until then. The
  // join has to come before this function returns, because the thread uses the local server by
  // reference and destroying a joinable std::thread ends the process.
  server->shutdown();
  serving.join();
  kavio::actions::executors::native_mcp::set_server_command("");
  if (failures) return 1;
  const Stats form = stats_of(form_ms), floor = stats_of(floor_ms);
  report("POST /api/calendar/edit create (radicale)", form);
  report("floor: GET /api/product + bare PUT + 3 tx", floor);
  std::printf("form create <= 2 x floor: %s (%.2fx)\n", form.p50 <= 2 * floor.p50 ? "met" : "MISSED",
              form.p50 / floor.p50);
  return 0;
}

// Seeds one database, then times the real check and a bare version of its work on the same
// connection. Both loops reopen the watches before each pass, outside the timing, so each pass
// meets the same 200 open rows.
int corrections_bench(const peers::PeerDir& dir) {
  const std::string db = kavio::store::testing::fresh_db_copy(dir / "corrections");
  auto con = kavio::store::Db::open(db);
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2027-01-10T12:00:00Z"));
  const ordered_json cfg = ordered_json::object();
  // 200 executed creates of the assistant, each watched and seen in the
  // mirror; half are still there, half were removed after the last sync.
  con.exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    // Spreads the starts over days 10 to 16 and hours 06 to 19. For i = 45 the day is 10 + 3, the
    // hour 6 + 6 and the minute 45, giving 2027-01-13T12:45:00Z.
    const std::string start = "2027-01-" + two(10 + i % 7) + "T" + two(6 + (i / 7) % 14) + ":" + two(i % 60) + ":00Z";
    const std::string summary = "Entry " + std::to_string(i);
    con.exec("INSERT INTO action_outbox (action_type, status, disposition, params, source_refs, reason_codes, "
             "features_used, goal_refs, proposed_by, created_at, updated_at) VALUES ('calendar.create', 'executed', "
             "'auto', ?1, '[]', '[]', '[]', '[]', 'kavio', '2027-01-09T08:00:00Z', '2027-01-09T08:00:00Z')",
             {ordered_json{{"summary", summary}, {"start", start}}.dump()});
    // This insert must directly follow the outbox insert, because last_insert_rowid() ties the
    // watch to that action.
    con.exec("INSERT INTO calendar_write_watch(action_id, summary, start_ts, shape, created_at, seen_at) "
             "VALUES (?, ?, ?, 'calendar.create:whatsapp', '2027-01-09T08:00:00Z', '2027-01-09T09:00:00Z')",
             {con.last_insert_rowid(), summary, start});
    // Even entries get a mirror row with the same start and summary, so 100 watches find their
    // event and the 100 odd ones do not. This is the count the check is held to below.
    if (i % 2 == 0)
      con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
               {start, start, ordered_json{{"summary", summary}}.dump()});
  }
  // Brings the mirror to 2,000 rows together with the 100 above. The "Mirror" summaries never
  // equal an "Entry" summary, so none of these rows can stand in for a removed event.
  for (int i = 0; i < 1900; ++i) {
    const std::string ts = "2027-01-" + two(1 + i % 28) + "T" + two(i % 24) + ":" + two((i * 7) % 60) + ":00Z";
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {ts, ts, ordered_json{{"summary", "Mirror " + std::to_string(i)}}.dump()});
  }
  // The last good sync, at 11:00, lies after the 09:00 at which the watches were seen and before
  // the fixed clock's 12:00. The upsert also covers a database that already has a heartbeat for
  // this connector.
  con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES ('calendar', '2027-01-10T11:00:00Z') "
           "ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok");
  con.commit();
  // Undoes what a pass leaves behind. Without it the second pass would find the removed entries
  // already resolved and have less to do.
  auto reopen = [&] {
    con.exec("UPDATE calendar_write_watch SET resolved_at = NULL, outcome = NULL");
    con.exec("DELETE FROM learning_questions WHERE source_ref LIKE 'correction:%'");
    con.commit();
  };
  const int runs = 15;
  std::vector<double> stage_ms, floor_ms;
  for (int i = 0; i < runs + 2; ++i) {
    reopen();
    long long n = 0;
    const double ms = timed([&] { n = kavio::calendar::corrections::check(con, cfg, clock); });
    // A different count means that the stage did other work than the floor imitates, so the
    // timings would not be comparable and the run stops.
    if (n != 100) {
      std::fprintf(stderr, "corrections counted %lld, not 100\n", n);
      return 1;
    }
    if (i >= 2) stage_ms.push_back(ms);
  }
  for (int i = 0; i < runs + 2; ++i) {
    reopen();
    const double ms = timed([&] {
      // Each seeded outbox row has a watch, so this select returns none of them. What it adds to
      // the floor is the cost of the search.
      for (const auto& r : con.query("SELECT o.id, o.params, o.source_refs FROM action_outbox o "
                                     "WHERE o.action_type = 'calendar.create' AND o.status = 'executed' "
                                     "AND COALESCE(o.proposed_by, '') != 'user' "
                                     "AND NOT EXISTS (SELECT 1 FROM calendar_write_watch w WHERE w.action_id = o.id)"))
        (void)r;
      std::vector<std::int64_t> gone;
      for (const auto& w :
           con.query("SELECT id, summary, start_ts FROM calendar_write_watch WHERE resolved_at IS NULL ORDER BY id")) {
        // A watch counts as present when a calendar row has exactly its start and its summary. The
        // json_valid and json_type conditions keep out payloads that are not JSON or whose summary
        // is not text.
        const bool present =
            con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar' AND ts = ? AND json_valid(payload) "
                           "AND json_type(payload, '$.summary') = 'text' AND json_extract(payload, '$.summary') = ?",
                           {w.get_text("start_ts"), w.get_text("summary")})
                .value_or(0) > 0;
        if (!present) gone.push_back(w.get_int("id"));
      }
      // The missing ids are gathered first and updated together, so the floor commits once for its
      // 100 updates.
      con.exec("BEGIN IMMEDIATE");
      for (auto id : gone)
        con.exec("UPDATE calendar_write_watch SET resolved_at = ?, outcome = 'removed_by_owner' WHERE id = ?",
                 {std::string("2027-01-10T12:00:00Z"), id});
      con.commit();
    });
    if (i >= 2) floor_ms.push_back(ms);
  }
  const Stats stage = stats_of(stage_ms), floor = stats_of(floor_ms);
  report("corrections check, 200 watches, 2,000 mirror rows", stage);
  report("floor: outbox select + lookups + 1 tx of updates", floor);
  std::printf("corrections <= 3 x floor: %s (%.2fx)\n", stage.p50 <= 3 * floor.p50 ? "met" : "MISSED",
              stage.p50 / floor.p50);
  return 0;
}

}  // namespace

// HOME and QUENDO_CONFIG point into the temp directory before either bench starts, so that lookups
// through them stay inside it. Both benches run even if the first fails, and the exit code is 1 if
// either did.
int main() {
  peers::PeerDir dir("kavio-calendar-edit-bench-");
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("QUENDO_CONFIG", (dir / "config.yaml").c_str(), 1);
  const int corrections = corrections_bench(dir);
  const int form = form_bench(dir);
  return corrections || form;
}
