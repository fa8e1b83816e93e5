// The first scan's and the first-help intention's routes on a real window
// server: the fixture owner's introduction, the owner's decision kept across
// scans, the intention's save, repeat and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "onboarding/first_scan.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "routes/onboarding.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace scan = kavio::onboarding::first_scan;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// The server is started with this value and send() returns it in the session cookie, so the two
// must stay the same.
constexpr const char* ONBOARDING_TOKEN = "onboarding-route-token";

// Gives each test a temporary home with its own copy of a fresh database, and a real window server
// running in a second thread. Starting the server is left to the test, so rows can be seeded and
// settings chosen first, and a test that needs no server can do without. Tests look behind the
// routes through con(), a connection apart from the server's.
class onboarding_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both probes answer with nothing, so no fact about the machine running the tests can slip
    // into the scan's results.
    scan::set_probes_for_testing(scan::Probes{[] { return std::nullopt; }, [] { return std::nullopt; }});
    home_ = kavio::store::testing::make_temp_dir("kavio-onboarding-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
  }
  void start(const ordered_json& over) {
    ws::ServerParams p;
    // Port 0 lets the system pick a free one, which is read back below once the server is made.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = ONBOARDING_TOKEN;
    // Time stands still at noon, and the rows seeded with a real timestamp lie before it, so
    // results that depend on the hour come out the same on every run.
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    // Stands in for the real prompt work and only counts the calls, so tests can tell which
    // requests finalise the prompt.
    p.finalise_prompt = [this](kavio::store::Db&, const ordered_json&, const kavio::util::Clock&) { ++finalised_; };
    // The test's settings are laid over the defaults, so each test names only what differs.
    server_ = ws::make_server(kavio::config::deep_merge(kavio::config::DEFAULTS(), over), std::move(p));
    port_ = server_->port();
    // The thread works on this fixture's server, so it has to be joined before server_ is reset.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // The server is null when a test never started one or has already stopped it by hand.
    // Otherwise the order matters: shutdown lets serve_forever return, join waits for that, and
    // only then is the server destroyed. A thread still joinable when the fixture goes would end
    // the whole test program.
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
    // Removed after the server is gone, so nothing of the server's is still at work in the folder.
    std::filesystem::remove_all(home_);
    // The probes are set for the whole process, so the test pair is taken out again for whatever
    // runs next.
    scan::set_probes_for_testing(std::nullopt);
  }
  // The body is a discarded value when the answer was not JSON, so comparing it with an expected
  // value fails the test and does not throw.
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  // Opens a new client connection for each request, so no test depends on an earlier connection
  // staying open.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    Client c(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + ONBOARDING_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      // The length is in bytes, which is what size() gives, and it is sent for an empty body as
      // well, as 0.
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    c.send(request(method, target, headers, body));
    const auto r = c.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // What is written through this connection is seen by the server only after a commit.
  kavio::store::Db con() { return kavio::store::Db::open(db_); }
  // A file that does not exist yet reads as an empty string, so before and after can be compared
  // even when nothing has been saved.
  std::string cfg_text() const {
    std::ifstream in(home_ / "config.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // One line per row in key order, so comparing two dumps compares the whole table. A null value
  // reads the same as an empty one.
  std::string sys_kv_dump() {
    std::string out;
    auto c = con();
    auto st = c.prepare("SELECT key || '=' || coalesce(value, '') FROM sys_kv ORDER BY key");
    while (st.step()) out += st.get_text(0) + "\n";
    return out;
  }
  // Replaces an earlier row of the same key and commits at once, so the next request sees it.
  void kv(const std::string& key, const std::string& value) {
    auto c = con();
    c.exec("INSERT OR REPLACE INTO sys_kv (key, value) VALUES (?, ?)", {key, value});
    c.commit();
  }
  // The counter makes every source_record_id different (r1, r2 and so on) within a test. The
  // caller commits, so several messages can go in together.
  void msg(kavio::store::Db& c, const std::string& source, const std::string& chat, const std::string& sender,
           const std::string& name, const std::string& ts, const std::string& body, int from_me) {
    c.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me, "
           "conversation_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'direct')",
           {source, "r" + std::to_string(++seq_), chat, sender, name, ts, body, from_me});
  }

  std::filesystem::path home_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
  // Goes up by one on each call of the server's prompt hook.
  int finalised_ = 0;
  int seq_ = 0;
};

TEST_F(onboarding_routes, FirstScanIntroducesTheFixtureOwner) {
  {
    auto c = con();
    // Two chats are seeded. The owner's "yes" comes five minutes after "see you", so the first is
    // answered; in the mail chat the other side wrote last, so that one waits. This gives the 2
    // people and 1 waiting chat expected below.
    msg(c, "whatsapp", "447700900123@s.whatsapp.net", "447700900123@s.whatsapp.net", "Sam", "2026-03-09T18:00:00Z",
        "see you", 0);
    msg(c, "whatsapp", "447700900123@s.whatsapp.net", "me@s.whatsapp.net", "Robin", "2026-03-09T18:05:00Z", "yes", 1);
    msg(c, "mail", "anna@mail.example.net", "robin@example.org", "Robin", "2026-03-05T09:00:00Z", "Hello", 1);
    msg(c, "mail", "anna@mail.example.net", "anna@mail.example.net", "Anna", "2026-03-10T02:00:00Z",
        "Can we meet Tuesday?", 0);
    c.commit();
  }
  // The alias supplies the full name and with it the first name, and the mail username supplies
  // the possible work domain.
  start({{"timezone", "Europe/London"},
         {"calendars", {{"owner_aliases", {"Robin Example"}}}},
         {"messages", {{"imap", {{"username", "robin@example.org"}}}}}});
  const auto r = send("GET", "/api/first-scan?ignored=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["introduction"],
            "Hi Robin. I'm Kavio.\nI can see your mail and WhatsApp, 2 people you talk to most, and 1 chat waiting on a "
            "reply.");
  EXPECT_EQ(r.body["awaiting_reply"], 1);
  EXPECT_EQ(r.body["people"], 2);
  EXPECT_EQ(r.body["sources"], ordered_json({"mail", "whatsapp"}));
  // The decidable scan facts stand in the profile list as tentative entries.
  const ordered_json& profile = r.body["profile"];
  ASSERT_EQ(profile.size(), 2u) << profile.dump();
  // The whole entry is compared, and ordered JSON objects are equal only when their keys stand in
  // the same order too.
  EXPECT_EQ(profile[0], ordered_json::parse(R"({"kind": "scan", "id": "name.first", "key": "name.first",
      "label": "Name", "value": "Robin", "confirmed": false, "evidence": [],
      "basis": "Based on config, own display name"})"));
  EXPECT_EQ(profile[1]["key"], "work.domain");
  EXPECT_EQ(profile[1]["label"], "Possible work email domain");
  EXPECT_EQ(profile[1]["value"], "example.org");
  // The keys are gathered in the order sent: the scan's own come first, then the introduction and
  // the profile that the route adds.
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"facts", "assistant", "name", "people", "awaiting_reply", "sources",
                                            "introduction", "profile"}));
  EXPECT_EQ(r.body["facts"]["name.full"]["value"], "Robin Example");
  EXPECT_EQ(r.body["facts"]["work.domain"]["value"], "example.org");
  EXPECT_EQ(r.body["facts"]["locale.timezone"]["value"], "Europe/London");
  // One scan, one finalised prompt.
  EXPECT_EQ(finalised_, 1);

  {
    auto c = con();
    // Plays the owner's correction straight in the table. Values are stored as JSON text, hence
    // the quotes inside the string.
    c.exec("UPDATE owner_facts SET value = '\"Bobby\"', confidence = 1, user_confirmed = 1 WHERE key = 'name.first'");
    c.commit();
  }
  // Four more scans run, these three and the one below, and none may write the scanned name back
  // over the owner's.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", "/api/first-scan").status, 200);
  const auto again = send("GET", "/api/first-scan");
  // The first 20 characters are exactly the greeting, so the sentence about sources and people is
  // left out of this check.
  EXPECT_EQ(again.body["introduction"].get<std::string>().substr(0, 20), "Hi Bobby. I'm Kavio.");
  EXPECT_EQ(again.body["facts"]["name.first"]["user_confirmed"], true);
  // Read from the table as well, since the answer alone would not show that the stored row is
  // untouched.
  EXPECT_EQ(con().scalar_text("SELECT value FROM owner_facts WHERE key = 'name.first'"), "\"Bobby\"");
  EXPECT_EQ(again.body["profile"][0]["value"], "Bobby");
  EXPECT_EQ(again.body["profile"][0]["confirmed"], true);

  // Once decided through the arrival sheet, the canonical fact replaces the scan entry.
  const auto decided = send("POST", "/api/arrival-profile/decide", R"({"key": "work.domain", "action": "confirm"})");
  ASSERT_EQ(decided.status, 200) << decided.body.dump();
  const auto after = send("GET", "/api/first-scan");
  const ordered_json& listed = after.body["profile"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // The decided fact now leads the list. It has no kind and carries a number as its id, whereas a
  // scan entry's id is its key as text.
  EXPECT_EQ(listed[0]["key"], "work.domain");
  EXPECT_FALSE(listed[0].contains("kind"));
  EXPECT_EQ(listed[0]["value"], "example.org");
  EXPECT_EQ(listed[0]["confirmed"], true);
  EXPECT_TRUE(listed[0]["id"].is_number_integer());
  // The name was confirmed in the table but not decided through the arrival route, so it stays
  // listed as a scan entry.
  EXPECT_EQ(listed[1]["kind"], "scan");
  EXPECT_EQ(listed[1]["key"], "name.first");
}

// With no messages and no settings the greeting leaves the name out, and the profile is an empty
// list and not null.
TEST_F(onboarding_routes, FirstScanOfAnEmptyProfile) {
  start(ordered_json::object());
  const auto r = send("GET", "/api/first-scan");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["introduction"], "Hi. I'm Kavio.\nNothing is connected yet, so I'm starting fresh.");
  EXPECT_EQ(r.body["profile"], ordered_json::array());
}

TEST_F(onboarding_routes, FirstHelpSaveRepeatAndRefusals) {
  start(ordered_json::object());
  const auto none = send("GET", "/api/onboarding/first-help");
  ASSERT_EQ(none.status, 200);
  // Before anything is saved the route still gives a full answer, with a state to show and the
  // areas to choose from.
  EXPECT_EQ(none.body["work"]["state"], "none");
  EXPECT_EQ(none.body["work"]["detail"], "Start with one thing you want help with.");
  EXPECT_EQ(none.body["modules"][0]["id"], "admin") << "catalogue order";
  const std::string body =
      R"({"text": "Sort out the car insurance renewal", "module": "admin", "request_key": "first-help-0001"})";
  const auto saved = send("POST", "/api/onboarding/first-help", body);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["work"]["state"], "queued");
  EXPECT_EQ(saved.body["work"]["detail"], "Your intention is saved and waiting for consideration.");
  EXPECT_EQ(saved.body["instruction"]["module"], "admin");
  // Counted after the first save and not assumed to be 1, so the checks below hold whatever else
  // the table contains.
  const auto rows = con().scalar_int("SELECT count(*) FROM thread_instructions");
  // The same body with the same request key is a repeat: it returns the instruction already saved
  // and adds no row.
  const auto repeat = send("POST", "/api/onboarding/first-help", body);
  EXPECT_EQ(repeat.body["instruction"], saved.body["instruction"]);
  EXPECT_EQ(con().scalar_int("SELECT count(*) FROM thread_instructions"), rows);
  // One payload for each refusal: unreadable JSON, a key too many, a malformed request key, an
  // unknown area, a used request key with other words, and empty text. The fifth takes up the key
  // saved above on purpose; the others that have a well-formed key use a new one, so that the key
  // is not what gets them refused.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{not json", "Write an intention to save"},
      {R"({"text": "x", "module": "admin", "request_key": "first-help-0002", "x": 1})",
       "Write one intention and choose its area"},
      {R"({"text": "x", "module": "admin", "request_key": "bad key!"})", "This intention needs a request identity"},
      {R"({"text": "x", "module": "nosuch", "request_key": "first-help-0002"})", "Choose an available area"},
      {R"({"text": "Other", "module": "admin", "request_key": "first-help-0001"})",
       "The intention changed; save it with a new request identity"},
      {R"({"text": "", "module": "admin", "request_key": "first-help-0002"})",
       "Write an instruction of up to 4000 characters"},
  };
  for (const auto& [payload, message] : refusals) {
    const auto r = send("POST", "/api/onboarding/first-help", payload);
    EXPECT_EQ(r.status, 400) << payload;
    EXPECT_EQ(r.body["error"], message) << payload;
  }
  // Six refusals later the table has as many rows as after the first save, and the saved
  // instruction is still the one shown.
  EXPECT_EQ(con().scalar_int("SELECT count(*) FROM thread_instructions"), rows);
  EXPECT_EQ(send("GET", "/api/onboarding/first-help").body["instruction"], saved.body["instruction"]);
}

TEST_F(onboarding_routes, TimeZoneStepStartsTheFirstUseOfAFreshProfile) {
  start(ordered_json::object());
  const auto fresh = send("GET", "/api/onboarding/status");
  ASSERT_EQ(fresh.status, 200);
  // Compared as text, which fixes the order of the keys along with their values.
  EXPECT_EQ(fresh.body.dump(),
            R"({"first_run":true,"demo":false,"first_use_started":false,"first_use_complete":false})");

  // Both places the route can write to are recorded here and compared again after the refusals.
  const std::string cfg_before = cfg_text(), kv_before = sys_kv_dump();
  // The first three have the right shape and fail as zones, among them a path that climbs out of
  // the zone folder and a name of blanks only. The other four fail on the shape, so their message
  // differs.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"timezone": "Mars/Olympus"})", "unknown timezone"},
      {R"({"timezone": "../../etc/passwd"})", "unknown timezone"},
      {R"({"timezone": "   "})", "unknown timezone"},
      {R"({"zone": "Europe/Berlin"})", "expected JSON {timezone}"},
      {R"({"timezone": 5})", "expected JSON {timezone}"},
      {R"(["Europe/Berlin"])", "expected JSON {timezone}"},
      {"not json", "expected JSON {timezone}"},
  };
  for (const auto& [body, message] : refusals) {
    const auto r = send("POST", "/api/onboarding/timezone", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], message) << body;
  }
  EXPECT_EQ(cfg_text(), cfg_before);
  EXPECT_EQ(sys_kv_dump(), kv_before);

  // The blanks around the name are there on purpose: the route trims them, and the saved setting
  // must not have them.
  const auto ok = send("POST", "/api/onboarding/timezone", R"({"timezone": " Europe/Berlin "})");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body.dump(), R"({"ok":true})");
  EXPECT_NE(cfg_text().find("timezone: Europe/Berlin"), std::string::npos) << cfg_text();
  // Both markers are expected, because this was a first run up to the moment of confirming.
  EXPECT_EQ(con().scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.first_use_started'"), "1");
  EXPECT_EQ(con().scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.tz_confirmed'"), "1");
  const auto after = send("GET", "/api/onboarding/status");
  // The zone marker alone ends the first run; the profile still has no source and no content.
  EXPECT_EQ(after.body["first_run"], false);
  EXPECT_EQ(after.body["first_use_started"], true);

  const auto tz = send("GET", "/api/onboarding/timezone");
  ASSERT_EQ(tz.status, 200);
  std::vector<std::string> keys;
  for (auto it = tz.body.begin(); it != tz.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "current", "zones"}));
  EXPECT_EQ(tz.body["current"], "Europe/Berlin");
  const auto zones = tz.body["zones"].get<std::vector<std::string>>();
  // Sortedness is tested first because the binary searches below rely on it.
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
  EXPECT_TRUE(std::binary_search(zones.begin(), zones.end(), "Europe/Berlin"));
  EXPECT_TRUE(std::binary_search(zones.begin(), zones.end(), "UTC"));
  // The zone folder's second copies and its link to the local zone are not choices for an owner,
  // so they must not be offered.
  EXPECT_FALSE(std::binary_search(zones.begin(), zones.end(), "posix/Europe/Berlin"));
  EXPECT_FALSE(std::binary_search(zones.begin(), zones.end(), "localtime"));
  // In a sorted list equal names stand side by side, so finding no equal neighbours means there is
  // no duplicate at all.
  EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
}

// A mail host is already configured, so this is not a first run: the zone is confirmed, but no
// first use starts.
TEST_F(onboarding_routes, ConfirmedZoneOnAConfiguredProfileStartsNoFirstUse) {
  start({{"messages", {{"imap", {{"host", "imap.example.org"}}}}}});
  ASSERT_EQ(send("POST", "/api/onboarding/timezone", R"({"timezone": "Europe/Berlin"})").status, 200);
  EXPECT_EQ(con().scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.tz_confirmed'"), "1");
  EXPECT_FALSE(con().scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.first_use_started'"));
}

TEST_F(onboarding_routes, FirstRunDetection) {
  // One profile to judge: settings laid over the defaults, statements run on a fresh database, and
  // the verdict expected.
  struct Case {
    const char* name;
    ordered_json cfg;
    std::vector<std::string> sql;
    bool first_run;
  };
  // The first five must still count as first runs, among them a blank host and a missing table.
  // Each of the other eight adds a single sign of use, which alone has to be enough. The confirmed
  // zone is stored with an empty value, to show that its presence decides.
  const std::vector<Case> cases = {
      {"fresh", ordered_json::object(), {}, true},
      {"only the owner's own node",
       ordered_json::object(),
       {"INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('person', 'owner', 'Me', 'x', 'x')"},
       true},
      {"a missing content table counts as empty", ordered_json::object(), {"DROP TABLE chat_turns"}, true},
      {"blank mail host", {{"messages", {{"imap", {{"host", "  "}}}}}}, {}, true},
      {"whatsapp off", {{"messages", {{"whatsapp", {{"enabled", false}}}}}}, {}, true},
      {"another node",
       ordered_json::object(),
       {"INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('person', 'sam', 'Sam', 'x', 'x')"},
       false},
      {"a message",
       ordered_json::object(),
       {"INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body) VALUES "
        "('mail', 'r1', 'c', 's', '2026-03-10T10:00:00Z', 'hi')"},
       false},
      {"a confirmed zone", ordered_json::object(), {"INSERT INTO sys_kv (key, value) VALUES ('onboarding.tz_confirmed', '')"},
       false},
      {"mail host", {{"messages", {{"imap", {{"host", "imap.example.org"}}}}}}, {}, false},
      {"signal account", {{"messages", {{"signal", {{"account", "+447700900123"}}}}}}, {}, false},
      {"whatsapp on", {{"messages", {{"whatsapp", {{"enabled", true}}}}}}, {}, false},
      {"caldav", {{"calendars", {{"caldav_url", "https://dav.example.org/"}}}}, {}, false},
      {"ics feed", {{"calendars", {{"ics", {"https://example.org/a.ics"}}}}}, {}, false},
  };
  for (const auto& c : cases) {
    const auto copy = home_ / "case.db";
    // Every case begins from a new copy of the fresh database, so no case sees the rows or the
    // dropped table of another. The connection of the case before is closed at the end of its loop
    // pass, ahead of this overwrite.
    std::filesystem::copy_file(db_, copy, std::filesystem::copy_options::overwrite_existing);
    auto db = kavio::store::Db::open(copy.string());
    for (const auto& sql : c.sql) db.exec(sql);
    db.commit();
    const auto cfg = kavio::config::deep_merge(kavio::config::DEFAULTS(), c.cfg);
    // Calls the function itself with no server in between, so a whole table of settings can be
    // tried quickly.
    EXPECT_EQ(kavio::routes::onboarding_routes::onboarding_status(db, cfg)["first_run"], c.first_run) << c.name;
  }
}

TEST_F(onboarding_routes, SetupGuideProgress) {
  start(ordered_json::object());
  // Nothing is stored yet and this is a first run, so the default guide is open.
  EXPECT_EQ(send("GET", "/api/onboarding/welcome").body.dump(), R"({"step":0,"hidden":false,"completed":false})");
  // Old step 5 becomes 5 / 2 = 2 and old step 3 becomes 1, its extra key being tolerated. Step 6
  // was outside the older guide, so that row is passed over and the default comes back.
  const std::vector<std::pair<std::string, std::string>> carried = {
      {R"({"step": 5, "hidden": false, "completed": true})", R"({"step":2,"hidden":false,"completed":true})"},
      {R"({"step": 3, "hidden": true, "completed": false, "seen": 1})", R"({"step":1,"hidden":true,"completed":false})"},
      {R"({"step": 6, "hidden": true, "completed": false})", R"({"step":0,"hidden":false,"completed":false})"},
  };
  for (const auto& [v1, shown] : carried) {
    // Each row replaces the one before, and with no newer marker stored the older one is what gets
    // read.
    kv("onboarding.welcome_v1", v1);
    EXPECT_EQ(send("GET", "/api/onboarding/welcome").body.dump(), shown) << v1;
  }
  // Each body breaks one rule: completed at step 0, a boolean step, a fractional number, a step
  // above 2, a hidden that is text, a key missing, a key too many, a list, and text that is not
  // JSON.
  for (const char* body : {R"({"step": 0, "hidden": false, "completed": true})",
                           R"({"step": true, "hidden": false, "completed": false})",
                           R"({"step": 1.0, "hidden": false, "completed": false})",
                           R"({"step": 3, "hidden": false, "completed": false})",
                           R"({"step": 1, "hidden": "no", "completed": false})",
                           R"({"step": 1, "hidden": false})",
                           R"({"step": 1, "hidden": false, "completed": false, "extra": 1})", "[]", "nope"}) {
    const auto r = send("POST", "/api/onboarding/welcome", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], "expected closed welcome progress") << body;
  }
  // The refused bodies have left no marker, and none of them reached the prompt.
  EXPECT_FALSE(con().scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.welcome_v2'"));
  EXPECT_EQ(finalised_, 0);

  // The keys are sent in another order than they come back in, since the route rebuilds the object
  // before storing and answering.
  const auto open = send("POST", "/api/onboarding/welcome", R"({"completed": false, "step": 1, "hidden": false})");
  EXPECT_EQ(open.body.dump(), R"({"step":1,"hidden":false,"completed":false})");
  EXPECT_EQ(finalised_, 0) << "only a completed guide saves the prompt";
  const auto done = send("POST", "/api/onboarding/welcome", R"({"step": 2, "hidden": true, "completed": true})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body.dump(), R"({"step":2,"hidden":true,"completed":true})");
  EXPECT_EQ(finalised_, 1);
  // The older marker is still in the table, but the newer one is read first and wins.
  EXPECT_EQ(send("GET", "/api/onboarding/welcome").body.dump(), R"({"step":2,"hidden":true,"completed":true})");
}

// The owner database's own files (its -shm index aside, which readers touch) as bytes.
std::map<std::string, std::string> owner_files(const std::filesystem::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    // Folders are skipped, so the demo's own folder never counts as a change to the owner's files.
    if (!e.is_regular_file() || name.ends_with("-shm")) continue;
    // Binary mode keeps the bytes as they are, so the comparison is exact.
    std::ifstream in(e.path(), std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(onboarding_routes, TheDemoOpensApartAndLeavingItLeavesTheOwnersFileAsItWas) {
  {
    auto c = con();
    msg(c, "mail", "anna@mail.example.net", "anna@mail.example.net", "Anna", "2026-03-10T02:00:00Z", "Hi", 0);
    // Together with the message this makes the owner's profile one already in use, which is why
    // the guide is hidden by default after the demo is left.
    kavio::store::kv_set(c, "onboarding.tz_confirmed", "1");
    c.commit();
  }
  // A demo left by a window that stopped while showing it goes at the next start.
  const auto demo_dir = home_ / "demo-profile";
  std::filesystem::create_directory(demo_dir);
  // The leftover is not a real database, so a start that tried to open it and not clear it away
  // would be noticed.
  std::ofstream(demo_dir / "quendo.db") << "left behind";
  start(ordered_json::object());
  EXPECT_FALSE(std::filesystem::exists(demo_dir));
  ASSERT_EQ(send("GET", "/api/onboarding/status").body["demo"], false);
  // Taken after the server has started and answered once, so whatever the start itself writes is
  // already part of the picture.
  const auto before = owner_files(home_);
  ASSERT_TRUE(before.count("quendo.db"));

  const auto opened = send("POST", "/api/onboarding/demo", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body.dump();
  EXPECT_EQ(opened.body.dump(), R"({"ok":true})");
  EXPECT_TRUE(server_->demo_shown());
  const auto shown = send("GET", "/api/onboarding/status");
  EXPECT_EQ(shown.body["demo"], true);
  // The demo's database has content of its own, so it is not taken for a first run either.
  EXPECT_EQ(shown.body["first_run"], false);
  // The window reads and writes the demo's database now; its scan names no source.
  const auto scanned = send("GET", "/api/first-scan");
  ASSERT_EQ(scanned.status, 200) << scanned.body.dump();
  EXPECT_EQ(scanned.body["sources"], ordered_json::array());
  // The introduction speaks of sources as "your mail" and the like, so with the sources emptied
  // the word must not appear.
  EXPECT_EQ(scanned.body["introduction"].get<std::string>().find("your "), std::string::npos)
      << scanned.body["introduction"];
  // Completes the guide while the demo shows. The marker has to land in the demo's database, which
  // is checked below, and not in the owner's.
  EXPECT_EQ(send("POST", "/api/onboarding/welcome", R"({"step": 2, "hidden": true, "completed": true})").status, 200);
  // A second "Try the demo" while it is shown seeds nothing more.
  EXPECT_EQ(send("POST", "/api/onboarding/demo", "").status, 200);
  {
    auto demo = kavio::store::Db::open((demo_dir / "quendo.db").string());
    // Still 40 after the second request, so the demo was filled once.
    EXPECT_EQ(demo.scalar_int("SELECT count(*) FROM messages"), 40);
    // Timestamps of one fixed format sort as text in order of time, so this finds any demo message
    // later than the stopped clock.
    EXPECT_EQ(demo.scalar_int("SELECT count(*) FROM messages WHERE ts > '2026-03-10T12:00:00Z'"), 0);
    EXPECT_TRUE(demo.scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.welcome_v2'"));
  }
  // Opening, scanning and writing in the demo has left every one of the owner's files the same,
  // byte for byte.
  EXPECT_EQ(owner_files(home_), before);

  const auto left = send("POST", "/api/onboarding/demo/leave", "{}");
  ASSERT_EQ(left.status, 200) << left.body.dump();
  EXPECT_EQ(left.body.dump(), R"({"ok":true})");
  EXPECT_FALSE(server_->demo_shown());
  EXPECT_FALSE(std::filesystem::exists(demo_dir));
  EXPECT_EQ(send("GET", "/api/onboarding/status").body["demo"], false);
  // The guide completed in the demo is gone with it. The owner has no stored progress and is past
  // the first run, so the default is step 0, hidden and not completed.
  EXPECT_EQ(send("GET", "/api/onboarding/welcome").body.dump(), R"({"step":0,"hidden":true,"completed":false})");
  EXPECT_EQ(owner_files(home_), before);
  // Leaving again is harmless.
  EXPECT_EQ(send("POST", "/api/onboarding/demo/leave", "").status, 200);

  // Stopped by hand so that the last look at the database happens with no server running. TearDown
  // finds a null server and does not stop it twice.
  server_->shutdown();
  thread_.join();
  server_.reset();
  auto c = con();
  // The one message seeded at the top is all there is; the tables below would hold rows if the
  // demo had been written here.
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM entities"), 0);
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM promises"), 0);
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM chat_turns"), 0);
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM events"), 0);
  // Neither the demo's mark nor the guide completed during the demo may be found in the owner's
  // own database.
  EXPECT_FALSE(c.scalar_text("SELECT value FROM sys_kv WHERE key = 'demo.profile'"));
  EXPECT_FALSE(c.scalar_text("SELECT value FROM sys_kv WHERE key = 'onboarding.welcome_v2'"));
}

}  // namespace
