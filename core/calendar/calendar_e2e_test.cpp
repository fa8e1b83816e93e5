// The calendar mirror end to end: `kavio-core sync calendar` against a real
// radicale and HTTPS feeds, every fetch through the native sources server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "calendar/testing/caldav_testing.hpp"
#include "config/config.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/configured.hpp"
#include "accounts/source_permissions.hpp"
#include "calendar/feed_status.hpp"
#include "net/http_client.hpp"
#include "context/heartbeats.hpp"
#include "mcp/native_sources.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"
#include "webserver/window_server.hpp"

namespace kavio::calendar {
namespace {

using nlohmann::ordered_json;
using kavio::testing::peers::HttpsFileServer;
using kavio::testing::peers::Radicale;

std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

std::string ymd(std::chrono::sys_days d, bool compact) {
  const std::chrono::year_month_day v{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, compact ? "%04d%02u%02u" : "%04d-%02u-%02u", static_cast<int>(v.year()),
                static_cast<unsigned>(v.month()), static_cast<unsigned>(v.day()));
  return buf;
}

std::string vcal(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + body + "END:VCALENDAR\r\n";
}

class CalendarEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
    today_ = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    db_path_ = store::testing::fresh_db_copy(home_.path() / "data");
    {
      auto con = store::Db::open(db_path_);
      accounts::grant_if_undecided(con, "calendar");
      con.commit();
    }
    env_ = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + home_.str(),
            "LANG=C.UTF-8",
            "QUENDO_DB=" + db_path_,
            "QUENDO_CONFIG=" + (home_.path() / "config.yaml").string(),
            "KAVIO_KEYCHAIN=file",
            "KAVIO_KEYCHAIN_FILE=" + (home_.path() / "keychain.json").string(),
            "QUENDO_CALDAV_PW=" + radicale_->login().password};
    for (const auto& kv : env_) scoped_.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    mcp::native_sources::set_native_command(core_program());
  }
  void TearDown() override { mcp::native_sources::set_native_command(""); }

  void write_config() {
    std::ofstream(home_.path() / "config.yaml")
        << "timezone: Europe/London\n"
        << "calendars:\n"
        << "  caldav_url: " << radicale_url_ << "/\n"
        << "  username: " << radicale_->login().user << "\n"
        << "  include: [Work]\n"
        << "  custody_calendar: Custody\n"
        << "  ics: [Home, Custody, School]\n"
        << "  ca_file: " << feeds_.ca_file().string() << "\n";
  }

  static ordered_json config_of() { return config::load_config(); }

  kavio::testing::peers::ProgramResult sync() {
    return kavio::testing::peers::run_program({core_program(), "sync", "calendar"}, "", std::chrono::seconds(120), env_);
  }

  std::map<std::string, std::int64_t> ids_by_uid(store::Db& con) {
    std::map<std::string, std::int64_t> out;
    for (const auto& r : testing::mirror_rows(con)) out[r.uid] = r.id;
    return out;
  }

  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv scoped_;
  std::unique_ptr<Radicale> radicale_ = std::make_unique<Radicale>();
  std::string radicale_url_ = radicale_->base_url();
  HttpsFileServer feeds_;
  std::chrono::sys_days today_;
  std::string db_path_;
  std::vector<std::string> env_;
};

TEST_F(CalendarEndToEnd, MirrorsCaldavAndFeedsAndSurvivesAnOutage) {
  ASSERT_EQ(radicale_->ca_file(), feeds_.ca_file()) << "one test CA serves both peers";
  ASSERT_EQ(testing::make_calendar(*radicale_, "work", "Work"), 201);
  const auto day = [&](int n) { return today_ + std::chrono::days(n); };
  auto daily = [&](const std::string& extra) {
    return vcal("BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Standup\r\n"
                "DTSTART;TZID=Europe/Berlin:" + ymd(day(-2), true) + "T090000\r\n"
                "DTEND;TZID=Europe/Berlin:" + ymd(day(-2), true) + "T091500\r\nRRULE:FREQ=DAILY;COUNT=14\r\n"
                "EXDATE;TZID=Europe/Berlin:" + ymd(day(1), true) + "T090000\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Standup (late)\r\n"
                "RECURRENCE-ID;TZID=Europe/Berlin:" + ymd(day(2), true) + "T090000\r\n"
                "DTSTART;TZID=Europe/Berlin:" + ymd(day(2), true) + "T110000\r\n"
                "DTEND;TZID=Europe/Berlin:" + ymd(day(2), true) + "T111500\r\nEND:VEVENT\r\n" + extra);
  };
  ASSERT_EQ(testing::put_event(*radicale_, "work", "daily.ics", daily("")), 201);
  ASSERT_EQ(testing::put_event(*radicale_, "work", "allday.ics",
                               vcal("BEGIN:VEVENT\r\nUID:allday\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Fair\r\n"
                                    "DTSTART;VALUE=DATE:" + ymd(day(3), true) + "\r\nDTEND;VALUE=DATE:" +
                                    ymd(day(4), true) + "\r\nEND:VEVENT\r\n")),
            201);
  const std::string weekly = vcal("BEGIN:VEVENT\r\nUID:swim\r\nSUMMARY:Swim\r\nDTSTART:" + ymd(day(-14), true) +
                                  "T170000Z\r\nDTEND:" + ymd(day(-14), true) + "T180000Z\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n");
  feeds_.put("s/home-secret-address.ics", weekly);
  feeds_.put("s/custody-secret-address.ics", weekly);
  {
    platform::keychain::FileKeychain kc((home_.path() / "keychain.json").string());
    kc.store(ics::KEYCHAIN_SERVICE, "Home", feeds_.url("/s/home-secret-address.ics"));
    kc.store(ics::KEYCHAIN_SERVICE, "Custody", feeds_.url("/s/custody-secret-address.ics"));
  }
  write_config();

  auto first = sync();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto con = store::Db::open(db_path_);
  const auto rows = testing::mirror_rows(con);
  EXPECT_EQ(first.out, "synced " + std::to_string(rows.size()) + " calendar event(s)\n");
  const auto ids = ids_by_uid(con);
  auto has_prefix = [&](const std::string& p) {
    for (const auto& [uid, id] : ids)
      if (uid.rfind(p, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has_prefix("daily:" + ymd(day(0), false) + "T09:00:00+0")) << "zoned wall time with its offset";
  EXPECT_FALSE(has_prefix("daily:" + ymd(day(1), false))) << "the EXDATE";
  EXPECT_TRUE(has_prefix("daily:" + ymd(day(2), false) + "T11:00:00+0")) << "the moved instance";
  EXPECT_FALSE(has_prefix("daily:" + ymd(day(2), false) + "T09:00:00"));
  ASSERT_TRUE(ids.count("allday:" + ymd(day(3), false)));
  const auto allday = con.query_one("SELECT ts, ts_end, payload FROM events WHERE id = ?", {ids.at("allday:" + ymd(day(3), false))});
  EXPECT_EQ(allday->get_text("ts"), util::iso_utc(util::local_day_bounds(std::chrono::year_month_day{day(3)}, "Europe/London").first));
  EXPECT_EQ(ordered_json::parse(allday->get_text("payload"))["all_day"], true);
  EXPECT_TRUE(has_prefix("swim:"));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mcp_connections WHERE id = 'native-calendar-caldav' OR id LIKE 'native-calendar-ics-%'"),
            4)
      << "every read went through the native sources server";
  EXPECT_TRUE(store::kv_get(con, "arrival_state.calendar")) << "the all-transport read seeds the arrival state";
  EXPECT_FALSE(store::kv_get(con, "arrival.calendar")) << "a first observation marks nothing";
  const auto feeds = feed_status::read(con);
  ASSERT_EQ(feeds.size(), 4u);
  for (const auto& f : feeds) {
    if (f.name == "School") {
      EXPECT_EQ(f.reason, "no_keychain_entry");
      EXPECT_EQ(f.next_step(), "paste its secret address in Set up → Calendars");
    } else {
      EXPECT_TRUE(f.ok) << f.name;
    }
  }

  // A rerun keeps every id; a newly moved instance gets an id above the high water.
  const auto hw = std::stoll(*store::kv_get(con, HIGH_WATER_KEY));
  const std::string moved3 = "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Standup\r\n"
                             "RECURRENCE-ID;TZID=Europe/Berlin:" + ymd(day(3), true) + "T090000\r\n"
                             "DTSTART;TZID=Europe/Berlin:" + ymd(day(3), true) + "T100000\r\n"
                             "DTEND;TZID=Europe/Berlin:" + ymd(day(3), true) + "T101500\r\nEND:VEVENT\r\n";
  const int put = testing::put_event(*radicale_, "work", "daily.ics", daily(moved3));
  ASSERT_TRUE(put == 201 || put == 204) << put;
  ASSERT_EQ(sync().exit_code, 0);
  const auto again = ids_by_uid(con);
  for (const auto& [uid, id] : ids) {
    if (uid.rfind("daily:" + ymd(day(3), false), 0) == 0) {
      EXPECT_FALSE(again.count(uid)) << "the old instance left";
      continue;
    }
    ASSERT_TRUE(again.count(uid)) << uid;
    EXPECT_EQ(again.at(uid), id) << uid;
  }
  bool found = false;
  for (const auto& [uid, id] : again)
    if (uid.rfind("daily:" + ymd(day(3), false) + "T10:00:00", 0) == 0) {
      found = true;
      EXPECT_GT(id, hw);
    }
  EXPECT_TRUE(found);

  // The first read from the setup page, through a window server on this profile.
  {
    webserver::ServerParams p;
    p.port = 0;
    p.db_path = db_path_;
    p.cfg_path = (home_.path() / "config.yaml").string();
    auto server = webserver::make_server(config_of(), std::move(p));
    std::thread t([&] { server->serve_forever(); });
    net::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/setup/sync-calendar";
    r.body = "{}";
    r.timeout_seconds = 120;
    const auto reply = ordered_json::parse(net::http_request(r).body);
    server->shutdown();
    t.join();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(reply["synced"].is_number_integer());
  }

  // Radicale stopped: the feeds still mirror, CalDAV fails, its rows stay.
  std::map<std::string, std::int64_t> work_before;
  for (const auto& r : testing::mirror_rows(con))
    if (r.calendar == "Work") work_before[r.uid] = r.id;
  radicale_.reset();
  con.exec("DELETE FROM events WHERE json_extract(payload, '$.calendar') = 'Home'");
  con.commit();
  auto down = sync();
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err.rfind("quendo: calendar fetch failed: ", 0), 0u) << down.err;
  std::map<std::string, std::int64_t> work_after, home_after;
  for (const auto& r : testing::mirror_rows(con)) {
    if (r.calendar == "Work") work_after[r.uid] = r.id;
    if (r.calendar == "Home") home_after[r.uid] = r.id;
  }
  EXPECT_EQ(work_after, work_before);
  EXPECT_FALSE(home_after.empty()) << "the feeds still mirror";
  const auto hb = context::heartbeats::get(con, HEARTBEAT);
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->last_error && !hb->last_error->empty());
  {
    webserver::ServerParams p;
    p.port = 0;
    p.db_path = db_path_;
    p.cfg_path = (home_.path() / "config.yaml").string();
    auto server = webserver::make_server(config_of(), std::move(p));
    std::thread t([&] { server->serve_forever(); });
    net::HttpRequest r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/setup/info";
    const auto info = ordered_json::parse(net::http_request(r).body);
    server->shutdown();
    t.join();
    bool work_line = false;
    for (const auto& f : info["calendar_feeds"])
      if (f["name"] == "Work") {
        work_line = true;
        EXPECT_EQ(f["why"], "its calendar server could not be reached");
      }
    EXPECT_TRUE(work_line) << info.dump();
  }

  // No secret address in any output, heartbeat, sys_kv value or row.
  for (const auto& text : {first.out, first.err, down.out, down.err})
    EXPECT_EQ(text.find("secret-address"), std::string::npos) << text;
  for (const auto& r : con.query("SELECT payload AS t FROM events UNION ALL SELECT COALESCE(value, '') FROM sys_kv "
                                 "UNION ALL SELECT COALESCE(last_error, '') || COALESCE(last_ok, '') FROM heartbeats"))
    EXPECT_EQ(r.get_text("t").find("secret-address"), std::string::npos) << r.get_text("t");
}

// A calendar written only in config.yaml, as the README shows it: no row in
// Sources, read on the next `run calendar-read`, named by doctor with its
// count, and dropped with its grant when the file stops naming it.
TEST_F(CalendarEndToEnd, ACalendarNamedOnlyInTheConfigurationIsGrantedReadAndNamed) {
  {
    auto con = store::Db::open(db_path_);
    con.exec("DELETE FROM source_permissions WHERE source = 'calendar'");
    con.commit();
  }
  ASSERT_EQ(testing::make_calendar(*radicale_, "work", "Work"), 201);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string start = date::format("%Y%m%dT%H%M%SZ", now + std::chrono::hours(2));
  const std::string end = date::format("%Y%m%dT%H%M%SZ", now + std::chrono::hours(3));
  ASSERT_EQ(testing::put_event(*radicale_, "work", "dentist.ics",
                               vcal("BEGIN:VEVENT\r\nUID:dentist\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Dentist\r\n"
                                    "DTSTART:" + start + "\r\nDTEND:" + end + "\r\nEND:VEVENT\r\n")),
            201);
  // A zone where it is mid-afternoon now, so the event two hours on stands
  // within today's waking hours and the planner lays the day.
  int offset = 0;
  for (int k = -12; k <= 14; ++k) {
    const int local = (static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() % 24) + k + 24) % 24;
    if (local >= 15 && local < 17) {
      offset = k;
      break;
    }
  }
  const std::string zone = offset == 0 ? "Etc/UTC" : offset > 0 ? "Etc/GMT-" + std::to_string(offset) : "Etc/GMT+" + std::to_string(-offset);
  auto write = [&](bool named) {
    std::ofstream out(home_.path() / "config.yaml");
    out << "timezone: " << zone << "\ncalendars:\n  custody_calendar: Work\n  ca_file: " << feeds_.ca_file().string() << "\n";
    if (named)
      out << "  caldav_url: " << radicale_url_ << "/\n  username: " << radicale_->login().user << "\n  include: [Work]\n";
  };
  write(true);
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), core_program());
    return kavio::testing::peers::run_program(argv, "", std::chrono::seconds(180), env_);
  };

  const auto read = run({"run", "calendar-read"});
  ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
  EXPECT_EQ(read.out, "calendar-read: 1 entry in the window\n") << read.err;
  {
    auto con = store::Db::open(db_path_);
    EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'calendar'"), 1);
    EXPECT_EQ(accounts::grant_source(con, "calendar"), "configuration");
    const auto rows = testing::mirror_rows(con);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].calendar, "Work");
    EXPECT_EQ(rows[0].ts, util::iso_utc(now + std::chrono::hours(2)));
  }
  const auto doctor = run({"doctor"});
  EXPECT_NE(doctor.out.find("Calendar 'Work'"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("read 1 event, "), std::string::npos) << doctor.out;
  // Its event stands on the day line, as the window's day page reads it once
  // the worker's planning upkeep has laid the day.
  const auto worker = run({"run", "worker"});
  ASSERT_EQ(worker.exit_code, 0) << worker.out << worker.err;
  {
    webserver::ServerParams p;
    p.port = 0;
    p.db_path = db_path_;
    p.cfg_path = (home_.path() / "config.yaml").string();
    auto server = webserver::make_server(config::load_config(p.cfg_path), std::move(p));
    std::thread t([&] { server->serve_forever(); });
    net::HttpRequest r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/day";
    r.timeout_seconds = 60;
    const auto reply = net::http_request(r);
    server->shutdown();
    t.join();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const ordered_json day = ordered_json::parse(reply.body);
    const std::string date =
        date::format("%Y-%m-%d", std::chrono::floor<std::chrono::days>(now + std::chrono::hours(offset + 2)));
    const ordered_json& side = day["today"];
    ASSERT_EQ(side["date"], date) << day.dump();
    bool on_line = false;
    for (const char* part : {"blocks", "context"})
      for (const auto& item : side[part])
        on_line = on_line || (item.is_object() && item.value("title", std::string()) == "Dentist");
    EXPECT_TRUE(on_line) << side.dump();
  }

  // The wrong password: named with the server's answer and what to do.
  std::vector<std::string> wrong_env = env_;
  for (auto& kv : wrong_env)
    if (kv.rfind("QUENDO_CALDAV_PW=", 0) == 0) kv = "QUENDO_CALDAV_PW=not-the-password";
  const auto refused = kavio::testing::peers::run_program({core_program(), "run", "calendar-read"}, "",
                                                          std::chrono::seconds(180), wrong_env);
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  {
    auto con = store::Db::open(db_path_);
    const auto states = configured::states(con, read_calendar_settings(config::load_config()));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].read);
    EXPECT_EQ(states[0].words,
              "not read: the server answered 401 \xE2\x80\x94 save its password on Set up \xE2\x86\x92 Calendars");
  }

  // Out of the file: the grant it made goes, and doctor names it no more.
  write(false);
  const auto after = run({"run", "calendar-read"});
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  {
    auto con = store::Db::open(db_path_);
    EXPECT_FALSE(con.scalar_int("SELECT 1 FROM source_permissions WHERE source = 'calendar'"));
    EXPECT_FALSE(accounts::grant_source(con, "calendar"));
    EXPECT_TRUE(feed_status::read(con).empty());
  }
  EXPECT_EQ(run({"doctor"}).out.find("Calendar 'Work'"), std::string::npos);
}

TEST_F(CalendarEndToEnd, APlainHttpNameThatOnlyLooksLocalIsRefusedBeforeAnyConnection) {
  // A listener on loopback that would see any connection made.
  const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sink, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  radicale_url_ = "http://127.x.test:" + std::to_string(ntohs(addr.sin_port));
  write_config();

  const auto r = sync();
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("calendar fetch failed: caldav_url must be https (http only to a loopback host)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find(radicale_->login().password), std::string::npos);
  EXPECT_LT(::accept(sink, nullptr, nullptr), 0);
  ::close(sink);
  auto con = store::Db::open(db_path_);
  EXPECT_TRUE(testing::mirror_rows(con).empty());
}

TEST_F(CalendarEndToEnd, EventsThatRepeatEverySecondAreLeftOutAndTheOrdinaryOneIsStored) {
  // They start inside the window: the server answers the range query by
  // expanding them itself, and one from years back would time it out.
  ASSERT_EQ(testing::make_calendar(*radicale_, "work", "Work"), 201);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(testing::put_event(*radicale_, "work", "flood" + std::to_string(i) + ".ics",
                                 vcal("BEGIN:VEVENT\r\nUID:flood" + std::to_string(i) +
                                      "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Flood text\r\n"
                                      "DTSTART:" + ymd(today_, true) +
                                      "T000000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n")),
              201);
  ASSERT_EQ(testing::put_event(*radicale_, "work", "dentist.ics",
                               vcal("BEGIN:VEVENT\r\nUID:dentist\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Dentist\r\n"
                                    "DTSTART:" + ymd(today_ + std::chrono::days(1), true) + "T090000Z\r\nEND:VEVENT\r\n")),
            201);
  write_config();
  const auto r = sync();
  auto con = store::Db::open(db_path_);
  const auto rows = testing::mirror_rows(con);
  ASSERT_EQ(rows.size(), 1u) << r.out << r.err;
  EXPECT_EQ(rows[0].uid, "dentist:" + ymd(today_ + std::chrono::days(1), false) + "T09:00:00+00:00");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = r.err.find("quendo: calendar 'Work': an event was left out", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 100u) << r.err;
  EXPECT_EQ(r.err.find("Flood text"), std::string::npos);
  for (const auto& f : feed_status::read(con))
    if (f.name == "Work") {
      EXPECT_TRUE(f.ok);
      EXPECT_EQ(f.left_out, 100u);
    }
}

TEST_F(CalendarEndToEnd, AFeedOfEventsThatExpandThroughByPartsStoresItsOrdinaryEvent) {
  // 1,700 rules that pick one of a day's every second, through the native
  // sources server: each is left out before it is walked, well inside the
  // server call's deadline, and the ordinary event is stored.
  auto numbers = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
  };
  const std::string rule = "FREQ=DAILY;BYHOUR=" + numbers(0, 23) + ";BYMINUTE=" + numbers(0, 59) +
                           ";BYSECOND=" + numbers(0, 59) + ";BYSETPOS=-1";
  std::string body;
  for (int i = 0; i < 1700; ++i)
    body += "BEGIN:VEVENT\r\nUID:set" + std::to_string(i) + "\r\nSUMMARY:Set text\r\nDTSTART:" +
            ymd(today_ - std::chrono::days(30), true) + "T000000Z\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n";
  body += "BEGIN:VEVENT\r\nUID:dentist\r\nSUMMARY:Dentist\r\nDTSTART:" + ymd(today_ + std::chrono::days(1), true) +
          "T090000Z\r\nEND:VEVENT\r\n";
  feeds_.put("s/home-secret-address.ics", vcal(body));
  {
    platform::keychain::FileKeychain kc((home_.path() / "keychain.json").string());
    kc.store(ics::KEYCHAIN_SERVICE, "Home", feeds_.url("/s/home-secret-address.ics"));
  }
  write_config();
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = sync();
  RecordProperty("sync_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count()));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto con = store::Db::open(db_path_);
  std::vector<std::string> home;
  for (const auto& row : testing::mirror_rows(con))
    if (row.calendar == "Home") home.push_back(row.uid);
  EXPECT_EQ(home, std::vector<std::string>{"dentist:" + ymd(today_ + std::chrono::days(1), false) + "T09:00:00+00:00"});
  EXPECT_EQ(r.err.find("Set text"), std::string::npos);
  bool seen = false;
  for (const auto& f : feed_status::read(con))
    if (f.name == "Home") {
      seen = true;
      EXPECT_TRUE(f.ok);
      EXPECT_EQ(f.left_out, 1700u);
    }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kavio::calendar
