// The plan calendar's settings routes through the real window server, with
// the Google side played by the identity and Google fakes on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "accounts/google_auth.hpp"
#include "accounts/google_connect.hpp"
#include "accounts/source_permissions.hpp"
#include "actions/ledger.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "calendar/google_reader.hpp"
#include "keychain/keychain.hpp"
#include "mcp/native_sources.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/google_grant.hpp"
#include "testing/peers/peer_token.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"
#include "routes/accounts.hpp"
#include "routes/plan_calendar.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace ar = kavio::routes::accounts_routes;
namespace pc = kavio::routes::plan_calendar;
namespace peers = kavio::testing::peers;
namespace ga = kavio::accounts::google_auth;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

constexpr const char* PC_TOKEN = "tok123";
constexpr const char* PC_OWNER = "owner@example.org";

// Each test gets a fresh home directory, a stored Google grant for PC_OWNER, a second calendar
// named Work and its own database copy. SetUp does not start the server: a test first adjusts the
// config, the grant or the list function, then calls start once and talks to the routes through
// call.
class PlanCalendarRoutes : public ::testing::Test {
 protected:
  // The variables come first, because the keychain and config steps below, and any process started
  // later, should find paths inside the temporary home.
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
    // The Google reads run in the program's own native sources server.
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    // Ends SetUp here when the variable is missing, since building a std::string from a null
    // pointer is undefined. The test body is then skipped but TearDown still runs, with no server.
    ASSERT_NE(build, nullptr) << "KAVIO_BUILD_DIR is not set";
    kavio::mcp::native_sources::set_native_command(std::string(build) + "/core/kavio-core");
    // Both routes list through the calendar readers, as the program installs.
    pc::set_list_function(pc::native_list);
    identity_.client("google", "desktop-client", "s3cret");
    // The client must be registered before a grant can name it, and google_cfg repeats the same id
    // and secret so that the server can use the stored refresh token.
    const std::string refresh = peers::google_grant(identity_, PC_OWNER, "desktop-client", "s3cret", peers::GOOGLE_CALENDAR_SCOPES);
    ASSERT_FALSE(refresh.empty());
    ga::store_refresh_token(PC_OWNER, refresh, kavio::platform::keychain::default_keychain_runner());
    // The owner may write to Work, so it appears in the picker beside the account's own calendar.
    // That makes two entries, and the tests count on it.
    google_.control("calendar", {{"id", "work@group.calendar.google.com"}, {"summary", "Work"},
                                 {"roles", {{PC_OWNER, "writer"}}}});
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
  }
  // Hands the same config to the server object and to the file. The temporary stream is closed at
  // the end of its statement, so the file is complete before the server is made.
  void start(const ordered_json& cfg) {
    std::ofstream(home_ / "config.yaml") << cfg.dump(2) << "\n";   // the server process reads it
    ws::ServerParams p;
    // Port 0 asks the system for a free port, so tests can run side by side; the real number is
    // read back from the server once it exists.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(PC_TOKEN);
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    // serve_forever holds its thread until shutdown, so it gets one of its own and the test body
    // goes on.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // Clears the two process-wide settings even if no server was started. Then shutdown must come
  // before join, or join would wait for a loop that nobody ends. The early return matters too:
  // joining a thread that was never started throws.
  void TearDown() override {
    kavio::mcp::native_sources::set_native_command("");
    pc::set_list_function(nullptr);
    if (!server_) return;
    server_->shutdown();
    thread_.join();
  }
  // The include list names Work as a calendar to read appointments from, and this is what makes
  // the picker show it as blocked. The addresses come from the running fakes, so the config is
  // built anew for each call.
  ordered_json google_cfg() const {
    return {{"timezone", "UTC"},
            {"calendars",
             {{"write_provider", "google"},
              {"include", {"Work"}},
              {"google",
               {{"api_root", google_.api_root()},
                {"ca_file", google_.ca_file()},
                {"token_endpoint", identity_.url("/token")},
                {"client_id", "desktop-client"},
                {"client_secret", "s3cret"},
                {"accounts", {PC_OWNER}}}}}}};
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // Opens a new connection per call and reads only port_, so several threads may call it at once.
  // A POST sends its length even when the body is empty.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + PC_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    // With exceptions turned off, a reply that is not JSON becomes a discarded value, so a test
    // can still check the status alone.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Counts the rows whatever their status, so a proposal still waiting counts like an executed
  // one. A query without a value gives -1, which no test can mistake for zero rows.
  long long provisions() {
    kavio::store::Db con = kavio::store::Db::open(db_);
    return con.scalar_int("SELECT count(*) FROM action_outbox WHERE action_type = 'calendar.provision'").value_or(-1);
  }

  // The order of the members matters: key_ is built from home_, and both fakes are built from
  // key_. Members are destroyed in reverse, so the directory goes after everything that was built
  // from it.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  peers::TokenKey key_{home_.path()};
  peers::FakeIdentity identity_{key_};
  peers::FakeGoogle google_{key_};
  std::string db_;
  // Stays null until start runs; TearDown takes that as the sign that there is nothing to stop.
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Follows one owner through the whole flow on one server: list, create, create again, refused
// values and finally a blank value. Each step relies on the state the one before it left.
TEST_F(PlanCalendarRoutes, PickCreateAndSelect) {
  start(google_cfg());
  auto picker = call("GET", "/api/settings/plan-calendars");
  ASSERT_EQ(picker.status, 200);
  EXPECT_EQ(picker.body["mode"], "select") << picker.body.dump();
  EXPECT_TRUE(picker.body["reason"].is_null());
  ASSERT_EQ(picker.body["calendars"].size(), 2u) << picker.body.dump();
  // Keyed by id, so the checks do not depend on the order in which the calendars are listed.
  std::map<std::string, ordered_json> by_id;
  for (const auto& c : picker.body["calendars"]) by_id[c["id"].get<std::string>()] = c;
  // Whole objects are compared, so an extra field such as primary would fail the test. An empty
  // blocked text means the calendar may be chosen.
  EXPECT_EQ(by_id[PC_OWNER], (ordered_json{{"id", PC_OWNER}, {"name", PC_OWNER}, {"blocked", ""}}));
  EXPECT_EQ(by_id["work@group.calendar.google.com"],
            (ordered_json{{"id", "work@group.calendar.google.com"}, {"name", "Work"}, {"blocked", "Kavio reads appointments from it"}}));
  // The picker takes no query string; with one, the path counts as not found.
  EXPECT_EQ(call("GET", "/api/settings/plan-calendars?x=1").status, 404);

  auto made = call("POST", "/api/settings/plan-calendar/create", R"({"summary": "ignored"})");
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.body["ok"], true) << made.body.dump();
  EXPECT_EQ(made.body["state"], "ready");
  EXPECT_EQ(made.body["detail"], "Saved. The plan is written there on the next pass, within two minutes.");
  const std::string id = made.body["kavio_calendar"].get<std::string>();
  EXPECT_FALSE(id.empty());
  {
    // The outbox row must agree with the reply: its result is the very id the button returned. The
    // inner block closes this connection before the next request.
    kavio::store::Db con = kavio::store::Db::open(db_);
    auto row = con.query_one("SELECT status, result FROM action_outbox WHERE action_type = 'calendar.provision'");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get_text("status"), "executed");
    EXPECT_EQ(row->get_text("result"), id);
  }
  // Creating also selects: the picker already names the new calendar as current, with no separate
  // save. Pressing the button again then returns the same id and adds no row.
  EXPECT_EQ(call("GET", "/api/settings/plan-calendars").body["current"], id);
  auto again = call("POST", "/api/settings/plan-calendar/create", "");
  EXPECT_EQ(again.body["kavio_calendar"], id);
  EXPECT_EQ(provisions(), 1);

  // In the raw string the backslash and t reach the JSON parser as an escape, so the route sees a
  // real tab between a and b.
  auto tab = call("POST", "/api/settings", R"({"key": "calendars.kavio_calendar", "value": "a\tb"})");
  EXPECT_EQ(tab.status, 400);
  // Each value is spliced in as raw JSON, so a number and null can be sent as well as a string
  // with a line break in it.
  for (const char* bad : {R"(5)", R"(null)", "\"a\\nb\""}) {
    EXPECT_EQ(call("POST", "/api/settings", std::string(R"({"key": "calendars.kavio_calendar", "value": )") + bad + "}").status,
              400)
        << bad;
  }
  EXPECT_EQ(call("POST", "/api/settings", R"({"key": "calendars.kavio_calendar", "value": ")" + std::string(1025, 'a') + "\"}").status, 400);
  // None of the five refused values replaced the saved id.
  EXPECT_EQ(call("GET", "/api/settings/plan-calendars").body["current"], id);
  // Two spaces count as blank, which is a valid choice and not an error: it clears the selection
  // and the state becomes unconfigured.
  auto blank = call("POST", "/api/settings", R"({"key": "calendars.kavio_calendar", "value": "  "})");
  EXPECT_EQ(blank.body, (ordered_json{{"ok", true}, {"kavio_calendar", ""}, {"state", "unconfigured"},
                                      {"detail", "Saved. The plan stays in the app."}}));
  // start wrote a config without this key, so finding it in the file proves that the routes saved
  // to disk and not just in memory.
  std::ifstream file(home_ / "config.yaml");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("kavio_calendar"), std::string::npos);
}

// Taps at once create one calendar; a proposal left for the owner's
// approval is waiting, not a failure, and meanwhile nothing new is proposed.
TEST_F(PlanCalendarRoutes, CreateOnceAndWaitForTheOwnersApproval) {
  start(google_cfg());
  std::vector<std::thread> taps;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  // The index is captured by value because the loop goes on changing it.
  std::vector<Reply> replies(3);
  for (int i = 0; i < 3; ++i)
    taps.emplace_back([&, i] { replies[i] = call("POST", "/api/settings/plan-calendar/create", ""); });
  for (auto& t : taps) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.body["ok"], true) << r.body.dump();
    EXPECT_EQ(r.body["kavio_calendar"], replies[0].body["kavio_calendar"]);
  }
  EXPECT_EQ(provisions(), 1);

  {
    // The created calendar renamed away, and a proposal waiting for a tap.
    kavio::store::Db con = kavio::store::Db::open(db_);
    kavio::actions::ledger::Proposal p;
    p.action_type = "calendar.provision";
    p.params = {{"summary", "Kavio"}};
    p.proposed_by = "user";
    p.disposition = "notify_confirm";
    const kavio::util::SystemClock clock;
    kavio::actions::ledger::propose_action(con, clock, p);
    // The server works on connections of its own and sees the proposal only once it is committed.
    con.commit();
  }
  // The id stays and the name changes, so no calendar called Kavio is left to reuse and the button
  // has to deal with the waiting proposal.
  google_.control("calendar", {{"id", replies[0].body["kavio_calendar"]}, {"summary", "Renamed"},
                               {"roles", {{PC_OWNER, "owner"}}}});
  const ordered_json waiting = {{"ok", false},
                                {"reason", "waiting"},
                                {"detail", "Waiting for your OK: approve \"Create a calendar\" in Actions."}};
  // Pressed twice, to show that the answer is stable: status 200 with ok false both times, and no
  // further proposal.
  for (int i = 0; i < 2; ++i) {
    const auto r = call("POST", "/api/settings/plan-calendar/create", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, waiting);
  }
  EXPECT_EQ(provisions(), 2) << "the executed one and the waiting one, nothing new";
}

TEST_F(PlanCalendarRoutes, ThePickerSaysWhyItShowsAnIdField) {
  ordered_json cfg = google_cfg();
  // Capitals and a trailing space still select CalDAV. No CalDAV address is configured, so the
  // reason is not_connected, although the Google account in the same config would work.
  cfg["calendars"]["write_provider"] = "CalDAV ";
  start(cfg);
  auto r = call("GET", "/api/settings/plan-calendars");
  EXPECT_EQ(r.body["mode"], "text");
  EXPECT_EQ(r.body["reason"], "not_connected");
  EXPECT_EQ(r.body["help"],
            "Set up your CalDAV calendar under Sources to choose from its calendars, or type a calendar's name here.");
  EXPECT_EQ(r.body["calendars"], ordered_json::array());
}

// With no calendar list installed the picker falls back to its id field.
TEST_F(PlanCalendarRoutes, WithNoListInstalledThePickerShowsItsIdField) {
  // Takes back what SetUp installed. The picker then answers as it does when Google is silent:
  // status 200, a text field and an empty array.
  pc::set_list_function(nullptr);
  start(google_cfg());
  auto r = call("GET", "/api/settings/plan-calendars");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["mode"], "text");
  EXPECT_EQ(r.body["reason"], "unreachable");
  EXPECT_EQ(r.body["help"], "Google did not answer, so paste the calendar id from its Google settings, or reload later.");
  EXPECT_EQ(r.body["calendars"], ordered_json::array());
}

// A CalDAV owner picks the plan calendar from his own server's calendars;
// the one Kavio reads appointments from is offered but blocked.
TEST_F(PlanCalendarRoutes, ACaldavOwnerPicksFromTheServersCalendars) {
  peers::Radicale radicale;
  ASSERT_LT(kavio::calendar::testing::make_calendar(radicale, "work", "Work"), 300);
  ASSERT_LT(kavio::calendar::testing::make_calendar(radicale, "plan", "Kavio plan"), 300);
  env_.set("QUENDO_CALDAV_PW", radicale.login().password);
  // There is no write_provider here, yet the picker lists the CalDAV server's calendars. The
  // password is not in the config; it was put in the environment just before.
  start({{"timezone", "UTC"},
         {"calendars",
          {{"caldav_url", radicale.base_url() + "/"},
           {"username", radicale.login().user},
           {"ca_file", radicale.ca_file().string()},
           {"include", {"Work"}}}}});
  const auto picker = call("GET", "/api/settings/plan-calendars");
  ASSERT_EQ(picker.status, 200);
  EXPECT_EQ(picker.body["mode"], "select") << picker.body.dump();
  std::map<std::string, std::string> blocked;
  for (const auto& c : picker.body["calendars"]) {
    // A CalDAV calendar is identified by its display name, which is why the save below posts Kavio
    // plan as the value.
    EXPECT_EQ(c["id"], c["name"]) << c.dump();
    blocked[c["name"].get<std::string>()] = c["blocked"].get<std::string>();
  }
  // Both names must be present before the lookups below, because operator[] on a missing name
  // would insert an empty string, and that is just what an unblocked calendar shows.
  ASSERT_TRUE(blocked.count("Work") && blocked.count("Kavio plan")) << picker.body.dump();
  EXPECT_EQ(blocked["Work"], "Kavio reads appointments from it");
  EXPECT_EQ(blocked["Kavio plan"], "");
  const auto saved = call("POST", "/api/settings", R"({"key": "calendars.kavio_calendar", "value": "Kavio plan"})");
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["state"], "ready") << saved.body.dump();
  EXPECT_EQ(call("GET", "/api/settings/plan-calendars").body["current"], "Kavio plan");
}

// The core's Google reader through the program's native sources server:
// the six steps of a name's resolution, and a grant that may not list.
TEST_F(PlanCalendarRoutes, CalendarNamesResolveThroughTheNativeReads) {
  namespace gr = kavio::calendar::google_reader;
  ordered_json cfg = google_cfg();
  cfg["calendars"]["google"]["names"] = {{"Home", "home@group.calendar.google.com"}};
  // Written by hand because start comes only at the end of this test, while the native sources
  // server already needs the file for the reads before it.
  std::ofstream(home_ / "config.yaml") << cfg.dump(2) << "\n";
  kavio::store::Db con = kavio::store::Db::open(db_);
  const kavio::util::SystemClock clock;
  // Team has a learned id. Blank has one made of a single space, which must count as no id at all.
  kavio::store::kv_set(con, gr::LEARNED_IDS_KEY, R"({"Team": "team@group.calendar.google.com", "Blank": " "})");
  con.commit();
  // An empty name means the primary calendar. Home comes from the configured names, the account's
  // own address matches despite spaces and capitals, Team comes from the learned ids, and Work,
  // trimmed, is found in Google's list.
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {{"", "primary"},
               {"Home", "home@group.calendar.google.com"},
               {" OWNER@example.org ", "primary"},
               {"Team", "team@group.calendar.google.com"},
               {" Work ", "work@group.calendar.google.com"}};
  for (const auto& c : cases) EXPECT_EQ(gr::calendar_id_for_name(con, cfg, clock, PC_OWNER, c.name), c.id) << c.name;
  try {
    gr::calendar_id_for_name(con, cfg, clock, PC_OWNER, " Blank ");
    ADD_FAILURE() << "an unknown calendar resolved";
  } catch (const gr::UnknownCalendar& e) {
    EXPECT_STREQ(e.what(), "I can't change entries on Blank.");
  }
  const auto listed = gr::list_calendars(con, cfg, clock, PC_OWNER);
  EXPECT_TRUE(listed.complete);
  EXPECT_EQ(listed.calendars.size(), 2u);

  // A grant that may write events but not read the list.
  const std::string narrow = peers::google_grant(identity_, PC_OWNER, "desktop-client", "s3cret",
                                                 "https://www.googleapis.com/auth/calendar.events");
  ASSERT_FALSE(narrow.empty());
  // Replaces the stored grant of the same account, so the reads that follow run with the narrow
  // one.
  ga::store_refresh_token(PC_OWNER, narrow, kavio::platform::keychain::default_keychain_runner());
  EXPECT_THROW(gr::list_calendars(con, cfg, clock, PC_OWNER), gr::PermissionUnavailable);
  // Work had its own id a moment ago. Now that the list may not be read, the name falls back to
  // primary instead of failing.
  EXPECT_EQ(gr::calendar_id_for_name(con, cfg, clock, PC_OWNER, "Work"), "primary");   // the default
  start(cfg);
  const auto picker = call("GET", "/api/settings/plan-calendars");
  EXPECT_EQ(picker.body["reason"], "scope") << picker.body.dump();
}


// A grant without the permission to create calendars: the tap starts a fresh
// consent for that account, mail included when mail signs in through Google.
TEST_F(PlanCalendarRoutes, CreatingWithoutThePermissionAsksForItInAFreshConsent) {
  const std::string narrow = peers::google_grant(identity_, PC_OWNER, "desktop-client", "s3cret",
                                                 "https://www.googleapis.com/auth/calendar.events");
  ASSERT_FALSE(narrow.empty());
  ga::store_refresh_token(PC_OWNER, narrow, kavio::platform::keychain::default_keychain_runner());
  ordered_json cfg = google_cfg();
  // Mail signs in through Google with the same account, so the consent is expected to ask for mail
  // too.
  cfg["messages"] = {{"imap", {{"auth", "google"}, {"username", PC_OWNER}}}};
  start(cfg);
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> consents;
  // Stands in for the browser consent and records what it was asked for. It belongs to this
  // server's state, so it is set after start and before the button is pressed.
  ar::accounts_state(*server_).google_connect_fn = [&](const ordered_json&, const std::optional<std::string>&,
                                                     const std::string& account, bool mail,
                                                     const kavio::accounts::google_connect::Calls&) {
    std::lock_guard lock(mu);
    consents.emplace_back(account, mail);
    return kavio::accounts::google_connect::Recorded{"", account, ordered_json::object()};
  };
  const auto r = call("POST", "/api/settings/plan-calendar/create", "");
  EXPECT_EQ(r.body, (ordered_json{{"ok", false},
                                  {"reason", "scope"},
                                  {"detail", "Google needs one more permission. Approve it in the browser, then press "
                                             "this again."}}));
  // The reply does not wait for the consent, so the test must. The callback also uses the local
  // mutex and vector, which have to outlive it.
  ASSERT_TRUE(peers::wait_until([&] { return ar::accounts_state(*server_).google_running == 0; },
                                std::chrono::seconds(60)))
      << "the consent never ended";
  std::lock_guard lock(mu);
  EXPECT_EQ(consents, (std::vector<std::pair<std::string, bool>>{{PC_OWNER, true}}));
}

// The Calendar page's routes: the date rule, and "Read now" through the
// native Google reads.
TEST_F(PlanCalendarRoutes, CalendarViewAndReadNow) {
  {
    kavio::store::Db con = kavio::store::Db::open(db_);
    kavio::accounts::grant_if_undecided(con, "calendar");
    con.commit();
  }
  start(google_cfg());
  // An unknown view gets the same message as a bad date. 2026-02-30 does not exist, 10000-01-01
  // has a five-digit year, and 0001-01-01 is refused although it is well formed.
  for (const char* bad : {"/api/calendar/view?view=year", "/api/calendar/view?date=2026-02-30",
                          "/api/calendar/week?date=10000-01-01", "/api/calendar/view?date=0001-01-01"}) {
    auto r = call("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "Choose a calendar date in YYYY-MM-DD format.") << bad;
  }
  auto week = call("GET", "/api/calendar/view?view=week&hidden=Work&hidden=Home");
  ASSERT_EQ(week.status, 200) << week.body.dump();
  EXPECT_EQ(week.body["view"], "week");
  EXPECT_EQ(week.body["days"].size(), 7u);

  auto first = call("POST", "/api/calendar/refresh", "{}");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  // read and changed are separate answers: the calendars were read, but held nothing new.
  EXPECT_EQ(first.body["read"], true) << first.body.dump();
  EXPECT_EQ(first.body["changed"], false);
  // A new event at Google, then Read now.
  const auto tomorrow = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(1);
  // Nine and ten o'clock are counted from tomorrow's midnight in UTC, the configured timezone, so
  // the event falls on one day whenever the test runs. The first ten characters of s are that
  // day's date.
  const std::string s = kavio::util::iso_utc(kavio::util::Instant(tomorrow + std::chrono::hours(9)));
  const std::string e = kavio::util::iso_utc(kavio::util::Instant(tomorrow + std::chrono::hours(10)));
  // The event goes straight to the fake's API, so the program can learn of it only by reading
  // again.
  kavio::net::HttpRequest q;
  q.method = "POST";
  q.url = google_.api_root() + "/calendars/owner%40example.org/events";
  q.headers = {{"Authorization", "Bearer " + key_.mint(PC_OWNER, {"calendar.events"})}, {"Content-Type", "application/json"}};
  q.body = ordered_json{{"summary", "Optician"}, {"start", {{"dateTime", s}}}, {"end", {{"dateTime", e}}}}.dump();
  q.ca_file = google_.ca_file();
  ASSERT_EQ(kavio::net::http_request(q).status, 200);
  auto second = call("POST", "/api/calendar/refresh", "");
  EXPECT_EQ(second.body["read"], true) << second.body.dump();
  EXPECT_EQ(second.body["changed"], true);
  EXPECT_TRUE(second.body["read_at"].is_string());
  auto again = call("GET", "/api/calendar/view?date=" + s.substr(0, 10) + "&view=day");
  ASSERT_EQ(again.body["days"][0]["events"].size(), 1u) << again.body.dump();
  EXPECT_EQ(again.body["days"][0]["events"][0]["title"], "Optician");
}

}  // namespace
