// GET /api/capabilities and GET /api/brains on a real window server, and
// the health check's Window row against a token-locked one.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "capabilities/commands.hpp"
#include "capabilities/doctor.hpp"
#include "connectors/messages/imap/login.hpp"
#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "testing/peers/mail_servers.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// The same value goes into the server's parameters and into the session cookie that get and post
// send, so those requests pass the token gate.
constexpr const char* CAP_TOKEN = "capabilities-route-token";

// Gives each test its own temporary home, database copy and stopped clock, and runs a real server
// on a second thread. A test prepares its config file and follow_ first, then calls start once and
// talks to the server over loopback HTTP.
class CapabilityRoutes : public ::testing::Test {
 protected:
  // The clock stands at noon UTC until a test advances it, so quiet hours, ages and computed_at
  // can be compared exactly. No server is started here, because the tests differ in configuration
  // and keychain runner.
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-caps-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
    clock_ = std::make_shared<kavio::util::FixedClock>(kavio::util::parse_iso_utc("2026-03-10T12:00:00Z").value());
  }
  // The server is stopped before its directory goes, since its thread may still have the database
  // or config file in use.
  void TearDown() override {
    stop();
    std::filesystem::remove_all(home_);
  }
  // Everything the server needs is copied into the parameters here, so follow_ has to be set
  // before this call; a later change has no effect on the running server.
  void start(ordered_json cfg, kavio::platform::keychain::KeychainRunner runner = {}) {
    ws::ServerParams p;
    // Port 0 lets the system pick a free port; the real number is read back from the server below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = CAP_TOKEN;
    p.clock = clock_;
    p.follow_cfg_file = follow_;
    // Without a runner of its own a test gets this one, which answers every command alike with
    // empty output and counts only the find-generic-password lookups. It captures this, so the
    // fixture must outlive the server.
    p.keychain_runner = runner ? runner : [this](const kavio::platform::keychain::KeychainCommand& c) {
      if (c.argv.size() > 1 && c.argv[1] == "find-generic-password") ++keychain_reads_;
      return kavio::platform::keychain::KeychainResult{44, ""};
    };
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    // serve_forever blocks, so it gets its own thread and the test body stays free to send
    // requests and wait for the answers.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // Does nothing when no server runs, so TearDown can call it after a test that never started one.
  // The order matters: shutdown lets serve_forever return, join waits for that, and only then is
  // the object the thread was using destroyed.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
    server_.reset();
  }
  // Opens a new connection for each call. The length is counted from the body as given, so
  // malformed JSON reaches the route unchanged.
  ws::testing::Response post(const std::string& target, const std::string& body) {
    Client c(port_);
    c.send(request("POST", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + CAP_TOKEN,
                    "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                   body));
    return c.read_response();
  }
  ws::testing::Response get(const std::string& target) {
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + CAP_TOKEN}));
    return c.read_response();
  }
  // Starts from the shipped defaults but points the local model at a loopback port where the tests
  // expect no answer, so no result depends on a model running on the machine.
  static ordered_json base_cfg() {
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["local_model"]["base_url"] = "http://127.0.0.1:9";
    return cfg;
  }

  std::filesystem::path home_;
  std::string db_;
  // Shared with the server, so advancing it in a test moves the server's time as well.
  std::shared_ptr<kavio::util::FixedClock> clock_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the runner counts while the server handles a request, and the test thread reads
  // the number.
  std::atomic<int> keychain_reads_{0};
  bool follow_ = false;
};

// serve follows config.yaml: an edit made beside the window takes effect on
// the next request, a file that does not parse keeps the running settings,
// and the window's own settings writes are not read back over themselves.
TEST_F(CapabilityRoutes, AnEditedConfigurationFileTakesEffectWithoutARestart) {
  const auto file = home_ / "config.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next request can look at it.
  const auto write = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  // Each call is a fresh request, which is the moment an edited file is picked up. The value is a
  // sentence while model work rests and null otherwise.
  const auto resting = [&] {
    const auto r = get("/api/model-activity");
    EXPECT_EQ(r.status, 200) << r.body;
    return ordered_json::parse(r.body)["resting"];
  };
  write("timezone: UTC\nquiet_hours: ['11:00', '13:00']\n");
  follow_ = true;
  start(kavio::config::load_config(file.string()));
  EXPECT_EQ(resting(), "model work rests until 13:00 (quiet hours)");
  write("timezone: UTC\nquiet_hours: ['11:30', '14:45']   # a later end\n");
  EXPECT_EQ(resting(), "model work rests until 14:45 (quiet hours)");
  // The list is never closed, so parsing fails; the expected 14:45 comes from the edit before this
  // one.
  write("timezone: UTC\nquiet_hours: [unclosed\n");
  EXPECT_EQ(resting(), "model work rests until 14:45 (quiet hours)");
  // Outside quiet hours the boot grace of the server's start is what rests.
  write("timezone: UTC\nquiet_hours: ['07:00', '07:00']\n");
  // Equal start and end leave no quiet hours, so the start grace shows: noon plus five minutes is
  // 12:05.
  EXPECT_EQ(resting(), "model work rests until 12:05 (just started)");
  // 301 seconds puts the clock at 12:05:01, one second past the grace, and nothing rests any more.
  clock_->advance({.seconds = 301});
  EXPECT_TRUE(resting().is_null());
}

// An edit of the same size whose modification time reads as the one before
// (two writes within one coarse tick, or a stamp set back) still takes effect.
TEST_F(CapabilityRoutes, ASameSizeEditWithinOneTimestampTickTakesEffect) {
  const auto file = home_ / "config.yaml";
  const auto write = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  const auto resting = [&] {
    const auto r = get("/api/model-activity");
    EXPECT_EQ(r.status, 200) << r.body;
    return ordered_json::parse(r.body)["resting"];
  };
  write("timezone: UTC\nquiet_hours: ['11:00', '13:00']\n");
  follow_ = true;
  start(kavio::config::load_config(file.string()));
  EXPECT_EQ(resting(), "model work rests until 13:00 (quiet hours)");
  // The stamps are taken before the edit so that they can be put back after it.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Only one digit differs from the first text, 13:00 against 14:00, so the size stays the same.
  write("timezone: UTC\nquiet_hours: ['11:00', '14:00']\n");
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // These three assertions prove the setup: with size and modification time equal, the new end of
  // 14:00 can only be noticed by something other than those two values.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(resting(), "model work rests until 14:00 (quiet hours)");
}

TEST_F(CapabilityRoutes, CapabilitiesAnswersTheStoredSnapshotByteForByte) {
  start(base_cfg());
  const auto r = get("/api/capabilities");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // A second connection to the same file reads what the route stored, so the comparison covers the
  // stored text and not just an equal recomputation.
  auto con = kavio::store::Db::open(db_);
  EXPECT_EQ(kavio::capabilities::load_snapshot_text(con), r.body);
  const auto snap = ordered_json::parse(r.body);
  // Pins the number of rows; adding or removing a capability means changing this line.
  EXPECT_EQ(snap["capabilities"].size(), 24u);
  EXPECT_EQ(snap["computed_at"], "2026-03-10T12:00:00Z");
  // An unexpected query parameter is answered with 404 and is not ignored.
  EXPECT_EQ(get("/api/capabilities?x=1").status, 404);
}

// The strip's count and the terminal's crosses come from one stored
// snapshot: the route answers it as stored until it is ROUTE_FRESH_SECONDS
// old, the recheck always collects, and print_snapshot crosses exactly the
// rows problem_count counts.
TEST_F(CapabilityRoutes, TheStripAndTheTerminalCountOneStoredSnapshot) {
  ordered_json cfg = base_cfg();
  cfg["model"] = {{"provider", "anthropic"}, {"name", "claude-a"}, {"api_key_env", "KAVIO_TEST_UNSET_KEY"}};
  start(cfg);
  // The snapshot is stored at 12:00:00 through a connection that closes with the block, before the
  // route is asked.
  std::string stored;
  {
    auto con = kavio::store::Db::open(db_);
    kavio::capabilities::refresh_snapshot(con, cfg, *clock_);
    stored = *kavio::capabilities::load_snapshot_text(con);
  }
  // Two minutes on, a fresh collection would carry 12:02:00 as computed_at, so equal text shows
  // that the stored snapshot was used.
  clock_->advance({.seconds = 120});
  const auto r = get("/api/capabilities");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, stored);   // not collected again: the same text, computed_at and all
  const auto snap = ordered_json::parse(r.body);
  ASSERT_GE(snap["problem_count"].get<long long>(), 1);   // the local model on port 9 does not answer

  std::ostringstream terminal;
  kavio::capabilities::commands::print_snapshot(snap, false, terminal);
  const std::string lines = terminal.str();
  long long crosses = 0;
  std::istringstream rows(lines);
  // rfind with position 0 is a prefix test: a line counts only when it begins with the cross. The
  // closing sentence also contains one, but further in, so it is not counted.
  for (std::string line; std::getline(rows, line);)
    if (line.rfind("\xE2\x9D\x8C ", 0) == 0) ++crosses;
  EXPECT_EQ(crosses, snap["problem_count"].get<long long>()) << lines;
  // The sentence agrees in number: one row gives "1 needs attention", three give "3 need
  // attention".
  const std::string count = std::to_string(crosses) + (crosses == 1 ? " needs" : " need") + " attention";
  EXPECT_NE(lines.find("\n" + count + " \xE2\x80\x94 the \xE2\x9D\x8C lines above"), std::string::npos) << lines;

  // The owner's recheck collects afresh; so does a read once the stored one is old.
  const auto again = get("/api/capabilities?recheck=1");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(ordered_json::parse(again.body)["computed_at"], "2026-03-10T12:02:00Z");
  // The recheck stored 12:02:00. The expected 12:07:01 is that time plus a freshness limit of 300
  // seconds plus one, so changing the constant changes this literal too.
  clock_->advance({.seconds = kavio::capabilities::ROUTE_FRESH_SECONDS + 1});
  EXPECT_EQ(ordered_json::parse(get("/api/capabilities").body)["computed_at"], "2026-03-10T12:07:01Z");
}

// Set up and the strip say one count: Set up's crossed rows are the checks
// and the capability rows at fault that the snapshot's attention_count counts.
TEST_F(CapabilityRoutes, SetUpAndTheStripCountTheSameRows) {
  ordered_json cfg = base_cfg();
  cfg["model"] = {{"provider", "anthropic"}, {"name", "claude-a"}, {"api_key_env", "KAVIO_TEST_UNSET_KEY"}};
  start(cfg);
  const auto board = get("/api/setup/status");
  ASSERT_EQ(board.status, 200) << board.body;
  const auto status = ordered_json::parse(board.body);
  const auto strip = ordered_json::parse(get("/api/capabilities").body);
  long long crossed = 0;
  std::set<std::string> names;
  // A row counts as crossed only when ok is exactly false; a null or missing-like value would not
  // count.
  for (const auto& c : status["checks"])
    if (c["ok"] == false) ++crossed, names.insert(c["name"].get<std::string>());
  ASSERT_GE(crossed, 2) << board.body;   // no local model answers, no cloud key is on file
  EXPECT_EQ(status["problems"], crossed);
  EXPECT_EQ(strip["attention_count"], crossed);
  // Equal counts could still hide different rows, so every label the strip reports must also be
  // the name of a crossed check.
  for (const auto& a : strip["attention"]) EXPECT_TRUE(names.count(a["label"].get<std::string>())) << a.dump();
}

// The keychain answer is kept per model name for about a minute. The counter shows it: the first
// request reads once, one 30 seconds later reads nothing, a new model name reads at the same clock
// time, and 61 seconds after that it reads again.
TEST_F(CapabilityRoutes, BrainsReadsTheKeychainOncePerMinuteAndModel) {
  ordered_json cfg = base_cfg();
  cfg["model"] = {{"provider", "anthropic"}, {"name", "claude-a"}, {"api_key_env", "KAVIO_TEST_UNSET_KEY"}};
  start(cfg);
  auto r = get("/api/brains");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = ordered_json::parse(r.body);
  EXPECT_EQ(body["cloud"]["state"], "unset");
  EXPECT_EQ(body["answering"], "local");
  EXPECT_TRUE(body.contains("usage"));
  EXPECT_TRUE(body.contains("egress"));
  EXPECT_EQ(keychain_reads_.load(), 1);
  clock_->advance({.seconds = 30});
  ASSERT_EQ(get("/api/brains").status, 200);
  EXPECT_EQ(keychain_reads_.load(), 1);
  cfg["model"]["name"] = "claude-b";
  // The clock does not move between the last request and this change, so the second read can only
  // come from the new name.
  server_->set_cfg(cfg);
  ASSERT_EQ(get("/api/brains").status, 200);
  EXPECT_EQ(keychain_reads_.load(), 2);
  clock_->advance({.seconds = 61});
  ASSERT_EQ(get("/api/brains").status, 200);
  EXPECT_EQ(keychain_reads_.load(), 3);
  EXPECT_EQ(get("/api/brains?x=1").status, 404);
}

// With no model section there is no key to look up, so the state is unset and the keychain is
// never read.
TEST_F(CapabilityRoutes, BrainsWithoutAModelSectionDoesNotProbe) {
  ordered_json cfg = base_cfg();
  cfg.erase("model");
  start(cfg);
  const auto r = get("/api/brains");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ordered_json::parse(r.body)["cloud"]["state"], "unset");
  EXPECT_EQ(keychain_reads_.load(), 0);
}

TEST_F(CapabilityRoutes, DoctorCountsATokenLockedWindowAsRunning) {
  start(base_cfg());
  ordered_json cfg = base_cfg();
  // The doctor gets a configuration of its own, and it has to name the port the system picked for
  // the running server.
  cfg["serve"]["port"] = port_;
  auto con = kavio::store::Db::open(db_);
  kavio::capabilities::doctor::DoctorOptions options;
  // Names a file that was never created in the test's home, so the expected row carries the plain
  // address.
  options.window_link = (home_ / "no-window-link").string();
  const auto checks = kavio::capabilities::doctor::run_doctor(con, cfg, *clock_, options);
  const std::string report = kavio::capabilities::doctor::format_report(checks);
  EXPECT_NE(report.find("\xE2\x9C\x85 Window: open http://127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos)
      << report;
  // The health route itself is behind the token gate.
  Client c(port_);
  // Sent without the session cookie, unlike the get helper. The 401 shows that the doctor's tick
  // above was given to a window that refuses open requests.
  c.send(request("GET", "/api/health", {"Host: 127.0.0.1:" + std::to_string(port_)}));
  EXPECT_EQ(c.read_response().status, 401);
}

// Walks the refused bodies first, then a save, a replacement and a failing store, and compares
// whole answers so that no extra text can slip into one.
TEST_F(CapabilityRoutes, ACalendarFeedAddressGoesToTheSecretStoreAndNeverBack) {
  namespace kc = kavio::platform::keychain;
  auto store = std::make_shared<kc::MemoryKeychain>();
  start(base_cfg(), kc::security_compat_runner(store));
  const std::string secret = "https://calendar.example/private-4f2a/basic.ics";
  // One character above the limit of 100.
  const std::string long_name(101, 'a');
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"[1]", 400, R"({"error": "expected JSON {account, secret}"})"},
      {R"({"account": "Family"})", 400, R"({"error": "expected JSON {account, secret}"})"},
      {R"({"account": 7, "secret": ")" + secret + R"("})", 400, R"({"error": "expected JSON {account, secret}"})"},
      {R"({"account": "   ", "secret": ")" + secret + R"("})", 400, R"({"error": "account must be 1-100 chars"})"},
      {R"({"account": ")" + long_name + R"(", "secret": ")" + secret + R"("})", 400,
       R"({"error": "account must be 1-100 chars"})"},
      {R"({"account": "Family", "secret": "http://calendar.example/basic.ics"})", 400,
       R"({"error": "secret must be a https:// address"})"},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/setup/keychain", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // None of the refused bodies left anything behind, not even those with a valid account and a bad
  // address.
  EXPECT_FALSE(store->find("quendo-ics", std::nullopt).has_value());

  // The account is trimmed before it is stored: "  Family " is found again under "Family".
  auto r = post("/api/setup/keychain", R"({"account": "  Family ", "secret": ")" + secret + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(store->find("quendo-ics", std::string("Family")), secret);
  // A second address replaces the first.
  r = post("/api/setup/keychain", R"({"account": "Family", "secret": ")" + secret + R"(2"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(store->find("quendo-ics", std::string("Family")), secret + "2");

  store->fail_all(true);
  r = post("/api/setup/keychain", R"({"account": "Family", "secret": ")" + secret + R"("})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error": "keychain write failed for Family"})");
  // The failure answer names the account but must not repeat the address.
  EXPECT_EQ(r.body.find("calendar.example"), std::string::npos);
}

// A server signed by the owner's own authority: refused as untrusted until
// the body names its CA file, which the save then keeps; a CA path that is
// not a PEM file is refused with its field named.
TEST_F(CapabilityRoutes, MailSetupTrustsTheCaFileTyped) {
  kavio::testing::peers::Dovecot d;
  const std::string host = "127.0.0.1:" + std::to_string(d.port());
  auto store = std::make_shared<kavio::platform::keychain::MemoryKeychain>();
  ordered_json cfg = base_cfg();
  // Names a variable expected to be unset, so the environment supplies no password.
  cfg["messages"]["imap"]["app_password_env"] = "KAVIO_TEST_NO_SUCH_VARIABLE";
  start(cfg, kavio::platform::keychain::security_compat_runner(store));
  auto body = [&](const std::string& ca) {
    return ordered_json{{"host", host}, {"username", d.login().user}, {"password", d.login().password}, {"ca_file", ca}}
        .dump();
  };
  // An empty ca_file counts as none given: the request is accepted and the login itself ends in
  // tls_error, because the test server's authority is not known.
  auto r = post("/api/setup/mail/test", body(""));
  EXPECT_EQ(ordered_json::parse(r.body)["status"], "tls_error") << r.body;
  r = post("/api/setup/mail/test", body("relative.pem"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ordered_json::parse(r.body)["field"], "ca_file");
  r = post("/api/setup/mail/test", body(d.ca_file().string()));
  EXPECT_EQ(r.body, R"({"ok": true, "status": "ok", "message": "Login succeeded."})");
  r = post("/api/setup/mail/save", body(d.ca_file().string()));
  EXPECT_EQ(r.status, 200);
  // Read back from the file on disk, so this checks what a restart would load.
  EXPECT_EQ(kavio::config::load_config((home_ / "config.yaml").string())["messages"]["imap"]["ca_file"],
            d.ca_file().string());
}

// The mail account's setup routes against a real dovecot: the check answers
// its code with 200, the save stores the password only in the secret store,
// writes the account and drops the mail proof; no answer names the password.
TEST_F(CapabilityRoutes, MailSetupChecksAndSavesTheAccount) {
  kavio::testing::peers::Dovecot d;
  const std::string host = "127.0.0.1:" + std::to_string(d.port());
  auto store = std::make_shared<kavio::platform::keychain::MemoryKeychain>();
  ordered_json cfg = base_cfg();
  // Here the CA file comes from the running configuration, so the posted bodies need not name one.
  cfg["messages"]["imap"]["ca_file"] = d.ca_file().string();
  cfg["messages"]["imap"]["app_password_env"] = "KAVIO_TEST_NO_SUCH_VARIABLE";
  start(cfg, kavio::platform::keychain::security_compat_runner(store));
  auto body = [&](const std::string& pw) {
    return R"({"host": ")" + host + R"(", "username": ")" + d.login().user + R"(", "password": ")" + pw + R"("})";
  };
  auto r = post("/api/setup/mail/test", body(d.login().password));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true, "status": "ok", "message": "Login succeeded."})");
  // A rejected login is still a 200, since the check itself ran; the outcome is in the body.
  r = post("/api/setup/mail/test", body("wrong-pw-51"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": false, "status": "auth_failed", "message": "The mail server rejected the username or password."})");
  r = post("/api/setup/mail/save", body(""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error": "password must be 1-200 chars"})");

  {
    auto con = kavio::store::Db::open(db_);
    // Plants the proof of an earlier working login, so that its removal by the save can be seen.
    // The commit makes it visible to the server's own connection.
    con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mail', '2026-03-10T11:00:00Z', NULL)");
    con.commit();
  }
  // With the secret store failing, no config file may appear. Otherwise the settings would claim a
  // stored password that is not there.
  store->fail_all(true);
  r = post("/api/setup/mail/save", body(d.login().password));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error": "could not store the app password for fixture"})");
  EXPECT_FALSE(std::filesystem::exists(home_ / "config.yaml"));
  store->fail_all(false);
  r = post("/api/setup/mail/save", body(d.login().password));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(store->find("quendo-mail", d.login().user), d.login().password);
  const ordered_json saved = kavio::config::load_config((home_ / "config.yaml").string());
  EXPECT_EQ(saved["messages"]["imap"]["host"], host);
  EXPECT_EQ(saved["messages"]["imap"]["username"], d.login().user);
  EXPECT_EQ(saved["messages"]["imap"]["keychain_password"], true);
  {
    auto con = kavio::store::Db::open(db_);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM heartbeats WHERE connector = 'mail'"), 0);
  }
  // The saved account logs in with the stored password alone.
  ordered_json live = saved;
  // The check runs outside the server, so it is given the CA file directly.
  live["messages"]["imap"]["ca_file"] = d.ca_file().string();
  std::ostringstream out, err;
  EXPECT_EQ(kavio::connectors::messages::imap::mail_test_login_command(
                kavio::connectors::messages::read_imap_settings(live), kavio::platform::keychain::security_compat_runner(store), {}, out, err),
            0)
      << err.str();
  EXPECT_EQ(out.str(), "ok: Login succeeded.\n");
  // Searches the raw text of the file, so the password would be found in any field or comment.
  std::ifstream file(home_ / "config.yaml");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find(d.login().password), std::string::npos);
}

}  // namespace
