// The calendar edit form through the real window server, writing to a
// radicale calendar: the form values, the refusals, one action per request
// id under concurrent submits, and the frame's cross-origin guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "accounts/source_permissions.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/native_mcp.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/mail_servers.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace peers = kavio::testing::peers;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

namespace ce = kavio::actions::executors::calendar;

// The CalDAV client the program installs at start, for the in-process server.
class DavAdapter final : public ce::CaldavClient {
 public:
  // The adapter owns one protocol client built from the login. Its methods only convert between
  // the executor's structs and the client's, so errors from the client pass through unchanged.
  explicit DavAdapter(const ce::CaldavLogin& l)
      : c_(kavio::calendar::caldav::ClientOptions{l.url, l.username, l.password, l.ca_file, 30.0}) {}
  std::vector<ce::CaldavCalendar> calendars() override {
    std::vector<ce::CaldavCalendar> out;
    for (const auto& c : c_.calendars()) out.push_back({c.url, c.display_name});
    return out;
  }
  std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& cal, kavio::util::Instant s,
                                         kavio::util::Instant e) override {
    std::vector<ce::CaldavResource> out;
    for (auto& r : c_.resources({cal.url, cal.display_name}, s, e)) out.push_back({r.href, r.data, r.etag});
    return out;
  }
  void save(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid,
            const std::string& ics) override {
    c_.put({cal.url, cal.display_name}, href, uid, ics);
  }
  void remove(const std::string& href) override { c_.remove(href); }

 private:
  kavio::calendar::caldav::CaldavClient c_;
};

// The server is started with this token and call() sends the same one as the session cookie; the
// two must match for requests to be let in.
constexpr const char* EDIT_TOKEN = "edittok";
// The lower-case spelling matters: a later case sends the same ID in capitals and expects it to be
// refused.
constexpr const char* EDIT_ID = "0b6a3f4e-9c1d-4e7a-8f20-5d3c2b1a0e9f";

// Each test gets its own home directory, database copy, calendar server and window server.
// Requests go over real HTTP, while the helpers look into the database through connections of
// their own, so they see only what has been committed.
class CalendarEditRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and the config path point into the temporary directory, which keeps the test away from
    // the real user's files. The password variable is the one that app_password_env names in the
    // configuration below.
    env_.set("HOME", home_.str());
    env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
    env_.set("QUENDO_CALDAV_PW", radicale_.login().password);
    // This factory is global to the process, so TearDown has to clear it again.
    ce::set_default_client_factory([](const ce::CaldavLogin& l) { return std::make_unique<DavAdapter>(l); });
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs, with
    // server_ unset.
    ASSERT_NE(build, nullptr) << "KAVIO_BUILD_DIR is not set";
    kavio::actions::executors::native_mcp::set_server_command(std::string(build) + "/core/kavio-core");
    ASSERT_LT(kavio::calendar::testing::make_calendar(radicale_, "family", "Family"), 300);
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    // The server opens the database for itself, so the calendar grant must be committed before it
    // can be seen there.
    auto con = kavio::store::Db::open(db_);
    kavio::accounts::grant_if_undecided(con, "calendar");
    con.commit();
    // Family is the one writable calendar. The feed's name is what marks events as read-only later
    // on, when their payload carries "School feed"; its host lies under the reserved .invalid
    // domain and cannot resolve.
    cfg_ = {{"timezone", "Europe/Berlin"},
            {"calendars",
             {{"caldav_url", radicale_.base_url() + "/"},
              {"username", radicale_.login().user},
              {"app_password_env", "QUENDO_CALDAV_PW"},
              {"ca_file", radicale_.ca_file().string()},
              {"include", {"Family"}},
              {"ics", {{{"name", "School feed"}, {"url", "https://feeds.invalid/school.ics"}}}}}}};
    // JSON is also readable as YAML, so the dump can serve as config.yaml. The temporary stream
    // closes at the end of the statement, so the file is complete before the server is made.
    std::ofstream(home_ / "config.yaml") << cfg_.dump(2) << "\n";
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, which is read back from the server below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(EDIT_TOKEN);
    server_ = ws::make_server(cfg_, std::move(p));
    port_ = server_->port();
    // serve_forever blocks, so it needs a thread of its own. The port is already known by then,
    // and the test can go on at once.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    ce::set_default_client_factory({});
    kavio::actions::executors::native_mcp::set_server_command("");
    // This covers a SetUp that stopped early: there is then no server to shut down and no thread
    // to join.
    if (!server_) return;
    // Shutdown has to come first, because join waits for serve_forever to return. The join cannot
    // be left out either: destroying a thread that is still joinable ends the process.
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // Sends one request as the window's own page would, unless an origin is given. Each call opens
  // its own client and touches no changing fixture state, so two threads may call it together.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& origin = "") {
    Client cl(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + EDIT_TOKEN};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing,
    // and the caller's own expectations then report the failure.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  long long rows() {
    auto con = kavio::store::Db::open(db_);
    // The fallback of -1 matches no expected count, so a query without a value cannot pass as zero
    // rows.
    return con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type LIKE 'calendar.%'").value_or(-1);
  }
  // Puts an event straight into the table, as though a calendar read had stored it. Times are in
  // UTC, and the returned row ID is the number used in "event:<id>".
  std::int64_t event(const ordered_json& payload, const std::string& ts = "2027-01-12T09:00:00Z",
                     const std::string& ts_end = "2027-01-12T10:00:00Z") {
    auto con = kavio::store::Db::open(db_);
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {ts, ts_end, payload.dump()});
    // The row ID belongs to this connection, so it is taken here before the connection goes away.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Start and end are local times without an offset, as the form sends them; the server reads them
  // in the configured time zone.
  static ordered_json create(const std::string& title, const std::string& id = EDIT_ID) {
    return {{"operation", "create"},
            {"request_id", id},
            {"title", title},
            {"start", "2027-01-15T18:00"},
            {"end", "2027-01-15T19:30"}};
  }

  // Members are destroyed in reverse order, so the thread and the server go before the calendar
  // server, the environment and the directory they rely on.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  peers::Radicale radicale_;
  ordered_json cfg_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(CalendarEditRoutes, FormValuesAndTheirReasons) {
  // Without an event_ref the form is blank but writable, with the calendar already chosen. The
  // whole body is compared, so an added or missing key fails too.
  const auto fresh = call("GET", "/api/calendar/edit");
  ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_EQ(fresh.body, (ordered_json{{"event_ref", nullptr},
                                      {"timezone", "Europe/Berlin"},
                                      {"writable", true},
                                      {"reason", ""},
                                      {"stale_token", nullptr},
                                      {"calendar", "Family"},
                                      {"fields", {{"title", ""}, {"start", ""}, {"end", ""}, {"location", ""}}}}));
  const auto all_day = event({{"summary", "Holiday"}, {"calendar", "Family"}, {"all_day", true},
                              {"source_record_id", "h1"}});
  // The second event_ref is malformed; the 200 answer shows that only the first is read.
  auto r = call("GET", "/api/calendar/edit?event_ref=event:" + std::to_string(all_day) + "&event_ref=event:abc");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["writable"], false);
  EXPECT_EQ(r.body["reason"], "All-day events cannot be edited in this time form");
  // An event that cannot be edited still comes with a stale token.
  EXPECT_TRUE(r.body["stale_token"].is_string());
  const auto feed = event({{"summary", "Sports day"}, {"calendar", "School feed"}, {"source_record_id", "s1"}});
  r = call("GET", "/api/calendar/edit?event_ref=event:" + std::to_string(feed));
  EXPECT_EQ(r.body["reason"], "This calendar is a read-only feed");
  const auto open = event({{"summary", "Dentist"}, {"calendar", "Family"}, {"source_record_id", "d1"},
                           {"location", "Main St"}});
  r = call("GET", "/api/calendar/edit?event_ref=event:" + std::to_string(open));
  EXPECT_EQ(r.body["writable"], true) << r.body.dump();
  // The stored 09:00Z to 10:00Z shows as 10:00 to 11:00, since Berlin is one hour ahead of UTC in
  // January.
  EXPECT_EQ(r.body["fields"], (ordered_json{{"title", "Dentist"}, {"start", "2027-01-12T10:00"},
                                            {"end", "2027-01-12T11:00"}, {"location", "Main St"}}));
  // A reference that is not a plain number, or has a leading zero as in 012, counts as no
  // selection. A well-formed one without a matching event gets the other message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"event:abc", "Select a calendar event first"},
      {"event:012", "Select a calendar event first"},
      {"event:999999", "That calendar event is no longer available"},
      {"plan:gone-1", "That calendar event is no longer available"},
  };
  for (const auto& [ref, text] : refused) {
    r = call("GET", "/api/calendar/edit?event_ref=" + ref);
    EXPECT_EQ(r.status, 409) << ref;
    EXPECT_EQ(r.body, (ordered_json{{"error", text}})) << ref;
  }
  // A submit for the read-only feed's entry answers the same reason.
  r = call("POST", "/api/calendar/edit",
           ordered_json{{"operation", "cancel"}, {"request_id", EDIT_ID}, {"event_ref", "event:" + std::to_string(feed)},
                        {"stale_token", "x"}}
               .dump());
  EXPECT_EQ(r.status, 409);
  // The token "x" is wrong as well, yet the feed's reason comes back, so the read-only check is
  // answered before the token is compared.
  EXPECT_EQ(r.body["error"], "This calendar is a read-only feed");
  EXPECT_EQ(rows(), 0);
}

TEST_F(CalendarEditRoutes, OneRequestIdMakesOneActionUnderConcurrentSubmits) {
  // Both threads send the very same bytes, so the request ID and the content agree and the second
  // submit counts as a repeat, not as a different edit.
  const std::string body = create("Dinner with Ana").dump();
  Reply a, b;
  std::thread t1([&] { a = call("POST", "/api/calendar/edit", body); });
  std::thread t2([&] { b = call("POST", "/api/calendar/edit", body); });
  // Both joins come before the first assertion, since a and b are written by the threads and a
  // failed ASSERT would leave the test while they were still running.
  t1.join();
  t2.join();
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(a.body["action_id"], b.body["action_id"]);
  EXPECT_EQ(rows(), 1);
  // Either submit may claim the request first; the other meets its action
  // done or still on its way (approved, not yet claimed, or executing),
  // never a second one.
  if (a.body["status"] != "executed") std::swap(a, b);
  EXPECT_TRUE(b.body["status"] == "executed" ||
              ((b.body["status"] == "approved" || b.body["status"] == "executing") &&
               b.body["result"] == "Calendar change is being processed"))
      << b.body.dump();
  // After the swap a holds an executed reply if there was one. The lambda runs only when the
  // expectation fails, and then prints the failure and result stored with the action.
  EXPECT_EQ(a.body["status"], "executed") << [&] {
    auto con = kavio::store::Db::open(db_);
    return con.scalar_text("SELECT COALESCE(failure, '') || ' | ' || COALESCE(result, '') FROM action_outbox").value_or("");
  }();
  EXPECT_EQ(a.body["result"], "Calendar change saved");
  EXPECT_EQ(a.body["mirror_state"], "awaiting_sync");
  EXPECT_EQ(a.body["operation"], "create");
  EXPECT_TRUE(a.body["review_url"].is_null());
  {
    auto con = kavio::store::Db::open(db_);
    const auto row = con.query_one("SELECT params, reason_codes, proposed_by FROM action_outbox LIMIT 1");
    const auto params = ordered_json::parse(row->get_text("params"));
    EXPECT_EQ(params["editor_request_id"], EDIT_ID);
    // 18:00 in Berlin is 17:00Z in January, and 19:30 is 18:30Z: the action stores UTC, not the
    // local text from the form.
    EXPECT_EQ(params["start"], "2027-01-15T17:00:00Z");
    EXPECT_EQ(params["end"], "2027-01-15T18:30:00Z");
    EXPECT_EQ(params["calendar"], "Family");
    EXPECT_NE(row->get_text("reason_codes").find("owner_calendar_editor"), std::string::npos);
    EXPECT_EQ(row->get_text("proposed_by"), "user");
  }
  // One VEVENT landed on the server.
  const auto held = kavio::calendar::testing::dav(
      radicale_, "REPORT", "/" + radicale_.login().user + "/family/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  std::size_t vevents = 0;
  // Each search starts one character past the last match, so every VEVENT is counted once. A count
  // of two would mean that both submits had written to the calendar.
  for (auto at = held.body.find("BEGIN:VEVENT"); at != std::string::npos; at = held.body.find("BEGIN:VEVENT", at + 1))
    ++vevents;
  EXPECT_EQ(vevents, 1u) << held.body;
  EXPECT_NE(held.body.find("SUMMARY:Dinner with Ana"), std::string::npos);

  // The first case reuses the ID with another title. The second is the same UUID in capitals,
  // which is refused as it stands and not matched to the existing action.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {create("Dinner with Bo").dump(), "That request ID belongs to a different edit"},
      {create("Dinner", "0B6A3F4E-9C1D-4E7A-8F20-5D3C2B1A0E9F").dump(), "This edit needs a canonical request ID"},
  };
  for (const auto& [b2, text] : refused) {
    const auto r = call("POST", "/api/calendar/edit", b2);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], text);
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(CalendarEditRoutes, RefusalsProposeNothing) {
  const std::string other = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
  // Adds a valid request ID, so that a case fails for the reason it names and not for want of an
  // ID.
  auto with = [&](ordered_json b) {
    b["request_id"] = other;
    return b.dump();
  };
  ordered_json base = create("Dinner", other);
  // Each pair is a body and its expected refusal; an empty text means the wording is the JSON
  // parser's. 2027-02-30 has the right form but is no real day. In Berlin 02:30 is skipped on
  // 2027-03-28, when clocks jump from 02:00 to 03:00, and happens twice on 2027-10-31, when they
  // go back. An end equal to the start is refused too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{not json", ""},
      {"[1, 2]", "Expected calendar fields."},
      {with({{"operation", "move"}}), "Choose create, update, or delete"},
      {ordered_json{{"operation", "create"}, {"request_id", "abc"}}.dump(), "This edit needs a new request ID"},
      {with({{"operation", "create"}, {"title", 5}, {"start", "2027-01-15T18:00"}, {"end", "2027-01-15T19:00"}}),
       "Title is invalid"},
      {with({{"operation", "create"}, {"title", std::string(241, 'a')}, {"start", "2027-01-15T18:00"},
             {"end", "2027-01-15T19:00"}}),
       "Title is invalid"},
      {with({{"operation", "create"}, {"title", "  "}, {"start", "2027-01-15T18:00"}, {"end", "2027-01-15T19:00"}}),
       "Title is required"},
      {with({{"operation", "create"}, {"title", "x"}, {"location", std::string(501, 'l')},
             {"start", "2027-01-15T18:00"}, {"end", "2027-01-15T19:00"}}),
       "Location is invalid"},
      {with({{"operation", "create"}, {"title", "x"}, {"start", "2027-01-15 18:00"}, {"end", "2027-01-15T19:00"}}),
       "Use a local date and time, including minutes"},
      {with({{"operation", "create"}, {"title", "x"}, {"start", "2027-02-30T18:00"}, {"end", "2027-01-15T19:00"}}),
       "That calendar time is invalid"},
      {with({{"operation", "create"}, {"title", "x"}, {"start", "2027-03-28T02:30"}, {"end", "2027-03-28T04:00"}}),
       "That local time is missing or repeats at a clock change"},
      {with({{"operation", "create"}, {"title", "x"}, {"start", "2027-10-31T02:30"}, {"end", "2027-10-31T04:00"}}),
       "That local time is missing or repeats at a clock change"},
      {with({{"operation", "create"}, {"title", "x"}, {"start", "2027-01-15T19:00"}, {"end", "2027-01-15T19:00"}}),
       "End must be after start"},
      {with({{"operation", "update"}, {"event_ref", "event:abc"}, {"stale_token", "t"}}),
       "Select a calendar event first"},
  };
  // Nearly all cases share one request ID and still get their own messages, so a refused edit does
  // not claim its ID.
  for (const auto& [b, text] : cases) {
    const auto r = call("POST", "/api/calendar/edit", b);
    EXPECT_EQ(r.status, 409) << b;
    if (!text.empty()) EXPECT_EQ(r.body["error"], text) << b;
    else EXPECT_TRUE(r.body["error"].is_string()) << b;
  }
  // A stale form and an update with nothing changed.
  const auto id = event({{"summary", "Dentist"}, {"calendar", "Family"}, {"source_record_id", "d1"}});
  const std::string ref = "event:" + std::to_string(id);
  const auto form = call("GET", "/api/calendar/edit?event_ref=" + ref).body;
  // The times are copied from the form, so the token is the only thing wrong at first. Once it is
  // corrected, the same body holds no change and is refused for that instead.
  ordered_json upd = {{"operation", "update"}, {"request_id", other}, {"event_ref", ref},
                      {"stale_token", "stale"}, {"title", "Dentist"}, {"start", form["fields"]["start"]},
                      {"end", form["fields"]["end"]}};
  auto r = call("POST", "/api/calendar/edit", upd.dump());
  EXPECT_EQ(r.body["error"], "That event changed; refresh it before editing");
  upd["stale_token"] = form["stale_token"];
  r = call("POST", "/api/calendar/edit", upd.dump());
  EXPECT_EQ(r.body["error"], "There are no changes to save");
  // Not the window's own page: the frame answers 403 and nothing is written.
  r = call("POST", "/api/calendar/edit", create("Dinner", other).dump(), "http://evil.example");
  // The cookie and the body are both valid here; the foreign Origin alone causes the refusal.
  EXPECT_EQ(r.status, 403);
  // This one count covers every refusal above: none of them may leave an action behind.
  EXPECT_EQ(rows(), 0);
}

}  // namespace
