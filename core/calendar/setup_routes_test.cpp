// The setup page's calendar routes through a real window server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "calendar/calendar_ics.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "net/http_client.hpp"
#include "testing/peers/https_file_server.hpp"
#include "util/testing.hpp"
#include "webserver/window_server.hpp"

namespace kavio::calendar {
namespace {

using nlohmann::ordered_json;
namespace ws = kavio::webserver;
namespace kc = platform::keychain;

// A file that can't be opened reads as an empty string, since the stream iterator is at its end
// from the start.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a real window server on its own thread over a temporary home, a fresh database and an
// in-memory keychain. A test calls start once, then talks to the server through call and looks at
// its effects through db and the config file. TearDown has to join the thread before the fixture
// is destroyed, because destroying a joinable std::thread ends the process.
class SetupRoutes : public ::testing::Test {
 protected:
  // The server gets cfg as its starting configuration, while yaml is only the text of the file it
  // saves to, so a test can let the two differ. An empty yaml leaves the file absent.
  void start(const ordered_json& cfg, const std::string& yaml) {
    cfg_path_ = home_.path() / "config.yaml";
    if (!yaml.empty()) std::ofstream(cfg_path_) << yaml;
    db_path_ = store::testing::fresh_db_copy(home_.path() / "data");
    ws::ServerParams p;
    // Port 0 lets the system pick a free port; call asks the running server which one it got.
    p.port = 0;
    p.db_path = db_path_;
    p.cfg_path = cfg_path_.string();
    p.keychain_runner = kc::security_compat_runner(keychain_);
    p.webui_dir = (home_.path() / "webui").string();
    server_ = ws::make_server(cfg, std::move(p));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // A test that never called start has no server and no thread to join. Otherwise shutdown comes
  // first, since join waits until serve_forever returns.
  void TearDown() override {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
  }
  net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    // The sync route answers with the result of its read, so the request has to outlast a whole
    // feed fetch.
    r.timeout_seconds = 60;
    return net::http_request(r);
  }
  // A separate connection to the server's database file, so it sees only what the server has
  // committed.
  store::Db db() { return store::Db::open(db_path_); }

  kavio::util::testing::TempDir home_;
  std::shared_ptr<kc::MemoryKeychain> keychain_ = std::make_shared<kc::MemoryKeychain>();
  std::filesystem::path cfg_path_;
  std::string db_path_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
};

// Covers unparsable JSON, a missing names key, a body that is not an object, wrong types and a
// custody name outside the list. After all of them the config file must be unchanged to the byte
// and the calendar permission still undecided.
TEST_F(SetupRoutes, BadBodiesAnswer400AndWriteNothing) {
  const std::string yaml = "calendars:\n  include: [Work]\n";
  start(ordered_json::object(), yaml);
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "expected JSON {names, custody}"},
      {R"({"custody": ""})", "expected JSON {names, custody}"},
      {R"([1])", "expected JSON {names, custody}"},
      {R"({"names": "Home"})", "names must be a list of strings"},
      {R"({"names": ["Home", 3]})", "names must be a list of strings"},
      {R"({"names": ["Home"], "custody": 5})", "custody must be a string"},
      {R"({"names": ["Home"], "custody": "Custody"})", "custody must be one of names, or empty"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/setup/calendars", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(read_file(cfg_path_), yaml);
  auto con = db();
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM source_permissions WHERE source = 'calendar'"));
}

// Follows the owner's path in order: a read refused while undecided, a save that also grants
// collection, a first read that succeeds, then the information reply. Each step relies on the
// state the one before it left.
TEST_F(SetupRoutes, SavedNamesFirstReadAndInfo) {
  kavio::testing::peers::HttpsFileServer feeds;
  // The daily rule has no COUNT or UNTIL, so any read window after its start holds occurrences and
  // the count check below doesn't depend on the day the test runs.
  feeds.put("home-secret.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:h\r\nSUMMARY:Swim\r\n"
            "DTSTART:20260302T170000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Only Home gets an address. Custody stays without one, which yields the failed feed entry
  // checked at the end.
  keychain_->store(ics::KEYCHAIN_SERVICE, "Home", feeds.url("/home-secret.ics"));
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"ntfy", {{"topic", "kavio-t"}}},
                            {"calendars", {{"ca_file", feeds.ca_file().string()}, {"custody_calendar", "Custody"}}}};
  start(cfg, "calendars:\n  include: [Work]\n  ca_file: " + feeds.ca_file().string() + "\nforeign: {a: 1}\n");

  // Collection is undecided: the first read says so.
  auto off = call("POST", "/api/setup/sync-calendar", "{}");
  // Equality of ordered_json also compares key order, so the reply must put ok before error.
  EXPECT_EQ(ordered_json::parse(off.body),
            ordered_json({{"ok", false}, {"error", "Calendar reading is off. Enable it in Sources to sync."}}));

  // The padded names come back trimmed and the empty one is gone. Custody is trimmed too,
  // otherwise it would not match an entry of names.
  auto saved = call("POST", "/api/setup/calendars", R"({"names": [" Home ", "", "Custody"], "custody": " Custody "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(ordered_json::parse(saved.body), ordered_json({{"ok", true}}));
  const std::string file = read_file(cfg_path_);
  EXPECT_NE(file.find("include"), std::string::npos) << file;
  // A key the setup page knows nothing about must survive the save.
  EXPECT_NE(file.find("foreign"), std::string::npos) << file;
  EXPECT_NE(file.find("Custody"), std::string::npos) << file;
  // The first and last positions differ if the save wrote the key twice.
  EXPECT_EQ(file.find("custody_calendar:"), file.rfind("custody_calendar:"));

  // The body is not JSON and the read still runs. Custody has no address, yet the reply is ok
  // because Home was read.
  auto first = call("POST", "/api/setup/sync-calendar", "ignored");
  const auto body = ordered_json::parse(first.body);
  EXPECT_EQ(body["ok"], true) << first.body;
  EXPECT_TRUE(body["synced"].is_number_integer());
  EXPECT_GT(body["synced"].get<int>(), 0);

  auto info = ordered_json::parse(call("GET", "/api/setup/info").body);
  EXPECT_EQ(info["ntfy_topic"], "kavio-t");
  EXPECT_EQ(info["serve_port"], server_->port());
  EXPECT_EQ(info["calendars"], ordered_json({"Home", "Custody"}));
  EXPECT_EQ(info["custody_calendar"], "Custody");
  // The feeds are not listed in the configured order: Custody comes before Home here, although
  // calendars gives Home first.
  ASSERT_EQ(info["calendar_feeds"].size(), 2u);
  EXPECT_EQ(info["calendar_feeds"][0],
            ordered_json({{"name", "Custody"}, {"ok", false}, {"reason", "no_keychain_entry"},
                          {"why", "no address saved for it yet"},
                          {"next_step", "paste its secret address in Set up → Calendars"}, {"last_ok", nullptr}}));
  EXPECT_EQ(info["calendar_feeds"][1]["why"], "");
  // The configuration sets neither the mail backfill nor the listener, so these are the values
  // reported without settings.
  EXPECT_EQ(info["mail_backfill_days"], 3);
  EXPECT_EQ(info["phone_senses"]["health"]["count"], 0);
  EXPECT_EQ(info["phone_senses"]["listener"]["port"], 8477);
  EXPECT_EQ(info["phone_senses"]["listener"]["owntracks_address"], "");
  // Searches the whole reply, not one field, because the feed address is a secret and must not
  // turn up anywhere in it.
  EXPECT_EQ(info.dump().find("home-secret"), std::string::npos);
}

// An empty list is a valid save, but it must not decide the permission for the owner.
TEST_F(SetupRoutes, EmptyListGrantsNothingAndReadsNothing) {
  start(ordered_json{{"calendars", {{"ics", {"Old"}}}}}, "");
  auto saved = call("POST", "/api/setup/calendars", R"({"names": [], "custody": ""})");
  ASSERT_EQ(saved.status, 200);
  // An empty custody is written out as an explicit empty value rather than left out of the file.
  EXPECT_NE(read_file(cfg_path_).find("custody_calendar: \"\""), std::string::npos) << read_file(cfg_path_);
  auto con = db();
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM source_permissions WHERE source = 'calendar'"));
  // Granted by hand, or the next call would stop at the permission and never reach the feed list.
  // The commit makes the row visible to the server's own connection.
  accounts::grant_if_undecided(con, "calendar");
  con.commit();
  auto r = ordered_json::parse(call("POST", "/api/setup/sync-calendar", "").body);
  // The server started with Old in its list, so this error shows that the save replaced the list
  // in the running server too.
  EXPECT_EQ(r, ordered_json({{"ok", false}, {"error", "ics calendar fetch failed: no ICS calendars configured"}}));
}

}  // namespace
}  // namespace kavio::calendar
