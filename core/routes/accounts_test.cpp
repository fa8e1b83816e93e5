// The sign-in routes on a real window server: the Google consent through
// the setup routes and the accounts page against the identity and Google
// fakes (the browser played by the test), and the accounts page's rows and
// bad bodies.
#include "routes/accounts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "accounts/microsoft_signin.hpp"
#include "mcp/native_sources.hpp"
#include "config/config.hpp"
#include "connectors/mac/mac_testing.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/json_values.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace accounts_routes_test {

namespace fs = std::filesystem;
namespace ws = kavio::webserver;
namespace ar = kavio::routes::accounts_routes;
namespace ga = kavio::accounts::google_auth;
namespace kc = kavio::platform::keychain;
namespace peers = kavio::testing::peers;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

constexpr const char* ACCOUNTS_TOKEN = "accounts-route-token";

class AccountsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new peers::PeerDir("kavio-accounts-fakes-");
    key_ = new peers::TokenKey(dir_->path());
    id_ = new peers::FakeIdentity(*key_);
    google_ = new peers::FakeGoogle(*key_);
    id_->client("google", "desktop-client", "s3cret");
  }
  static void TearDownTestSuite() {
    delete google_;
    delete id_;
    delete key_;
    delete dir_;
  }
  void SetUp() override {
    fs::create_directories(app_ / "app");
    db_ = kavio::store::testing::fresh_db_copy(app_ / "app");
    cfg_path_ = (app_ / "app" / "config.yaml").string();
    id_->consent(ordered_json{{"face", "google"}, {"allow", true}});
    store_->store(ga::CLIENT_SERVICE, "client", "s3cret");
  }
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
  }
  ordered_json google_cfg() const {
    ordered_json cfg = kavio::config::DEFAULTS();
    cfg["calendars"]["google"] = {{"client_id", "desktop-client"},
                                  {"auth_endpoint", id_->url("/o/oauth2/v2/auth")},
                                  {"token_endpoint", id_->url("/token")},
                                  {"api_root", google_->api_root()},
                                  {"ca_file", id_->ca_file()}};
    return cfg;
  }
  void start(const ordered_json& cfg, const std::string& file_text = "") {
    if (!file_text.empty()) std::ofstream(cfg_path_) << file_text;
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = cfg_path_;
    p.token = ACCOUNTS_TOKEN;
    p.keychain_runner = runner_;
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    // The browser: follows the consent's redirect to the loopback callback.
    ar::accounts_state(*server_).opener = [this](const std::string& url) {
      net_get_follow(url);
      return std::string();
    };
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void net_get_follow(const std::string& url) {
    kavio::net::HttpRequest consent;
    consent.method = "GET";
    consent.url = url;
    consent.ca_file = id_->ca_file();
    consent.timeout_seconds = 10;
    std::string location = kavio::net::http_request(consent).header("Location");
    if (alter_state_) location = location.substr(0, location.find("state=")) + "state=forged";
    kavio::net::HttpRequest visit;
    visit.method = "GET";
    visit.url = location;
    visit.timeout_seconds = 10;
    kavio::net::http_request(visit);
  }
  ws::testing::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    Client c(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + ACCOUNTS_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    c.send(request(method, target, headers, body));
    return c.read_response();
  }
  ordered_json json_of(const ws::testing::Response& r) { return ordered_json::parse(r.body, nullptr, false); }
  ordered_json settled_status() {
    ordered_json s;
    peers::wait_until([&] {
      s = json_of(call("GET", "/api/setup/google-calendar/status"));
      return s["pending_url"].is_null() && ar::accounts_state(*server_).google_running.load() == 0;
    }, std::chrono::seconds(60));
    return json_of(call("GET", "/api/setup/google-calendar/status"));
  }

  static peers::PeerDir* dir_;
  static peers::TokenKey* key_;
  static peers::FakeIdentity* id_;
  static peers::FakeGoogle* google_;
  peers::PeerDir app_{"kavio-accounts-routes-"};
  std::string db_, cfg_path_;
  std::shared_ptr<kc::MemoryKeychain> store_ = std::make_shared<kc::MemoryKeychain>();
  kc::KeychainRunner runner_ = kc::security_compat_runner(store_);
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
  bool alter_state_ = false;
};
peers::PeerDir* AccountsRoutes::dir_ = nullptr;
peers::TokenKey* AccountsRoutes::key_ = nullptr;
peers::FakeIdentity* AccountsRoutes::id_ = nullptr;
peers::FakeGoogle* AccountsRoutes::google_ = nullptr;

TEST_F(AccountsRoutes, TheGoogleConnectRoutesRunTheConsentAndRecordIt) {
  start(google_cfg(), "owner_key: kept\n");
  {
    kavio::store::Db con = kavio::store::open_db(db_);
    con.exec("INSERT INTO sys_kv(key, value) VALUES ('calendar_google.first_read', 'x')");
    con.commit();
  }
  struct Case {
    const char* body;
    int status;
    const char* error;
  } bad[] = {
      {"not json", 400, "invalid json"},
      {R"({"account": "  "})", 400, "an account address is required"},
      {R"({"mail": true})", 400, "an account address is required"},
  };
  for (const auto& c : bad) {
    const auto r = call("POST", "/api/setup/google-calendar/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
  }
  const auto none = call("POST", "/api/setup/google-calendar/open");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(json_of(none)["error"], "no sign-in is waiting; press Connect first");

  const auto started = call("POST", "/api/setup/google-calendar/connect", R"({"account": " owner@example.org ", "mail": 1})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"started": true, "account": "owner@example.org", "mail": false})");
  ordered_json s = settled_status();
  EXPECT_EQ(s["last_error"], nullptr) << s.dump();
  EXPECT_EQ(s["provider"], "google");
  EXPECT_EQ(s["client"], "config");
  EXPECT_EQ(s["can_connect"], true);
  EXPECT_EQ(s["accounts"].dump(), R"([{"account":"owner@example.org","connected":true}])");
  EXPECT_EQ(s["mail_connected"], false);
  const std::string refresh = ga::read_refresh_token("owner@example.org", runner_);
  EXPECT_FALSE(refresh.empty());
  const ordered_json file = kavio::config::load_config(cfg_path_);
  EXPECT_EQ(file["owner_key"], "kept");
  EXPECT_EQ(file["calendars"]["write_provider"], "google");
  {
    kavio::store::Db con = kavio::store::open_db(db_);
    EXPECT_FALSE(kavio::store::kv_get(con, "calendar_google.first_read"));
    EXPECT_EQ(con.scalar_int("SELECT collect + derive + proactive FROM source_permissions WHERE source = 'calendar'"), 3);
  }
  std::ifstream in(cfg_path_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(refresh), std::string::npos);

  // The redirect's state altered: nothing of second@example.org is kept.
  alter_state_ = true;
  ASSERT_EQ(call("POST", "/api/setup/google-calendar/connect", R"({"account": "second@example.org"})").status, 200);
  s = settled_status();
  EXPECT_EQ(s["last_error"], "state did not match");
  EXPECT_EQ(s["pending_url"], nullptr);
  EXPECT_EQ(ga::read_refresh_token("second@example.org", runner_), "");
  EXPECT_EQ(s["accounts"].size(), 1u);
  const ordered_json rows = json_of(call("GET", "/api/accounts"))["providers"];
  EXPECT_EQ(rows[0]["state"], "error");
  EXPECT_EQ(rows[0]["detail"], "Sign-in did not finish. Try again");
  EXPECT_EQ(rows[0]["account"], "owner@example.org");
}

TEST_F(AccountsRoutes, TheAccountsPageLearnsTheAddressAndDisconnects) {
  ordered_json cfg = google_cfg();
  cfg["calendars"]["write_provider"] = "google";
  cfg["calendars"]["google"]["accounts"] = {"owner@example.org"};
  ga::store_refresh_token("owner@example.org", "1//owner", runner_);
  start(cfg, "calendars:\n  write_provider: google\n  google:\n    accounts: [owner@example.org]\n");
  id_->consent(ordered_json{{"face", "google"}, {"allow", true}, {"account", "learned@example.org"}});
  const auto r = call("POST", "/api/accounts", R"({"provider": "google", "operation": "connect"})");
  ASSERT_EQ(r.status, 200) << r.body;
  settled_status();
  ordered_json rows = json_of(call("GET", "/api/accounts"))["providers"];
  ASSERT_EQ(rows.size(), 8u);
  const ordered_json& g = rows[0];
  EXPECT_EQ(g["state"], "on") << g.dump();
  EXPECT_EQ(g["account"], "owner@example.org +1");
  EXPECT_EQ(g["brings"], (ordered_json{"Mail", "Calendar"})) << g.dump();
  EXPECT_FALSE(ga::read_refresh_token("learned@example.org", runner_).empty());
  ordered_json file = kavio::config::load_config(cfg_path_);
  EXPECT_EQ(file["calendars"]["google"]["accounts"], (ordered_json{"owner@example.org", "learned@example.org"}));
  EXPECT_EQ(file["messages"]["imap"]["username"], "learned@example.org");

  // Disconnecting the account that serves IMAP empties messages.imap.
  const auto off = call("POST", "/api/accounts",
                        R"({"provider": "google", "operation": "disconnect", "account": "learned@example.org"})");
  EXPECT_EQ(json_of(off)["provider"]["account"], "owner@example.org");
  EXPECT_EQ(json_of(off)["provider"]["brings"], ordered_json{"Calendar"});
  file = kavio::config::load_config(cfg_path_);
  EXPECT_EQ(file["calendars"]["google"]["accounts"], ordered_json{"owner@example.org"});
  // The loaded file shows the defaults under the emptied section.
  EXPECT_EQ(file["messages"]["imap"]["username"], "");
  EXPECT_EQ(file["messages"]["imap"]["host"], "");
  EXPECT_EQ(ga::read_refresh_token("learned@example.org", runner_), "");
}

TEST_F(AccountsRoutes, SignalRowReadsItsSettings) {
  ordered_json cfg = kavio::config::DEFAULTS();
  cfg["messages"]["signal"] = {{"signal_cli_path", "/usr/bin/signal-cli"}, {"account", "+4912345"}};
  start(cfg);
  const ordered_json row = json_of(call("GET", "/api/accounts"))["providers"][7];
  EXPECT_EQ(row["id"], "signal");
  EXPECT_EQ(row["state"], "on");
  EXPECT_EQ(row["control"], "none");
  EXPECT_EQ(row["account"], "+4912345");
  EXPECT_EQ(row["brings"], ordered_json{"Messages"});
  EXPECT_EQ(row["detail"], kavio::accounts::SIGNAL_READING);
  // The accounts page has no control for it: Set up links it.
  const auto off = call("POST", "/api/accounts", R"({"provider": "signal", "operation": "disconnect"})");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(json_of(off)["provider"]["state"], "on");
}

namespace {

// A stand-in for signal-cli's link: prints its link address, writes its pid,
// then waits (up to 30 s) for the test's word in `answer`: "ok" links,
// anything else fails with status 2.
std::string write_signal_stand_in(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path script = bin / "signal-cli";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "[ \"$1\" = link ] && [ \"$2\" = -n ] && [ \"$3\" = Kavio ] || exit 3\n"
                        << "echo $$ > '" << (dir / "pid").string() << "'\n"
                        << "echo 'sgnl://linkdevice?uuid=stand-in&pub_key=AAAA'\n"
                        << "i=0\n"
                        << "while [ ! -s '" << (dir / "answer").string() << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                        << "if [ \"$(cat '" << (dir / "answer").string() << "' 2>/dev/null)\" = ok ]; then\n"
                        << "  echo 'Associated with: +4915112345678'; exit 0\n"
                        << "fi\n"
                        << "exit 2\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

}  // namespace

// Signal linked from Set up: the window finds signal-cli on PATH, shows the
// link address as a code, and once the phone has linked it saves the path
// and number to the settings and grants the source; a failed link names
// its reason and saves nothing; a cancelled one ends its child.
TEST_F(AccountsRoutes, SignalIsLinkedFromTheWindowByItsCode) {
  const std::string cli = write_signal_stand_in(app_.path());
  start(kavio::config::DEFAULTS());
  ar::accounts_state(*server_).signal_search_path = "relative:" + (app_.path() / "bin").string();
  auto status = [&] { return json_of(call("GET", "/api/setup/signal/status")); };
  ordered_json s = status();
  EXPECT_EQ(s["state"], "off");
  EXPECT_EQ(s["found_path"], cli);
  EXPECT_EQ(std::string(s["message"]).find("config.yaml"), std::string::npos);

  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"{nope", "invalid json"},
      {R"({"account": "4915112345678"})", "enter your Signal number with its country code, such as +4915112345678"},
      {R"({"account": "+49 151 abc"})", "enter your Signal number with its country code, such as +4915112345678"},
      {R"({"account": "+4915112345678", "cli_path": "/nowhere/signal-cli"})", "there is no signal-cli program at that path"},
  };
  for (const auto& b : bad) {
    const auto r = call("POST", "/api/setup/signal/link", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(json_of(r)["error"], b.error) << r.body;
  }

  // A failed link: its reason in words, nothing saved.
  ASSERT_EQ(call("POST", "/api/setup/signal/link", R"({"account": "+49 151 1234 5678"})").status, 200);
  ASSERT_TRUE(peers::wait_until([&] { return !status()["qr"].is_null(); }));
  s = status();
  EXPECT_EQ(s["state"], "linking");
  EXPECT_EQ(std::string(s["qr"]).rfind("data:image/", 0), 0u) << s.dump();
  EXPECT_EQ(s["account"], "+4915112345678");
  ordered_json row = json_of(call("GET", "/api/accounts"))["providers"][7];
  EXPECT_EQ(row["state"], "pending");
  EXPECT_EQ(row["qr"], s["qr"]);
  EXPECT_EQ(row["detail"], kavio::accounts::SIGNAL_SCAN);
  std::ofstream(app_.path() / "answer") << "no";
  ASSERT_TRUE(peers::wait_until([&] { return status()["state"] == "failed"; }));
  s = status();
  EXPECT_EQ(s["reason"], "signal-cli stopped before the phone linked it (exit status 2)");
  EXPECT_EQ(json_of(call("GET", "/api/accounts"))["providers"][7]["state"], "error");
  EXPECT_EQ(kavio::util::text_at(kavio::config::load_config(cfg_path_), {"messages", "signal", "account"}), "");

  // A cancelled link ends its child.
  fs::remove(app_.path() / "answer");
  fs::remove(app_.path() / "pid");
  ASSERT_EQ(call("POST", "/api/setup/signal/link", R"({"account": "+4915112345678"})").status, 200);
  ASSERT_TRUE(peers::wait_until([&] { return !status()["qr"].is_null() && fs::exists(app_.path() / "pid"); }));
  int pid = 0;
  std::ifstream(app_.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(json_of(call("POST", "/api/setup/signal/cancel", "{}"))["cancelled"], true);
  EXPECT_EQ(status()["state"], "off");
  EXPECT_NE(::kill(pid, 0), 0) << "the link's child outlived its cancel";

  // A link the phone finishes: path and number saved, the source granted.
  ASSERT_EQ(call("POST", "/api/setup/signal/link", ordered_json{{"account", "+4915112345678"}, {"cli_path", cli}}.dump()).status,
            200);
  ASSERT_TRUE(peers::wait_until([&] { return !status()["qr"].is_null(); }));
  std::ofstream(app_.path() / "answer") << "ok";
  ASSERT_TRUE(peers::wait_until([&] { return status()["state"] == "linked"; })) << status().dump();
  const ordered_json file = kavio::config::load_config(cfg_path_);
  EXPECT_EQ(kavio::util::text_at(file, {"messages", "signal", "signal_cli_path"}), cli);
  EXPECT_EQ(kavio::util::text_at(file, {"messages", "signal", "account"}), "+4915112345678");
  row = json_of(call("GET", "/api/accounts"))["providers"][7];
  EXPECT_EQ(row["state"], "on");
  EXPECT_EQ(row["account"], "+4915112345678");
  kavio::store::Db con = kavio::store::open_db(db_);
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'signal'"), 1);
}

TEST_F(AccountsRoutes, RowsInOrderAndBadBodies) {
  start(kavio::config::DEFAULTS());
  const ordered_json rows = json_of(call("GET", "/api/accounts"))["providers"];
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"google", "apple", "whatsapp", "notion", "linear", "microsoft", "slack",
                                           "signal"}));
  EXPECT_EQ(rows[0]["state"], "off");
  // No sign-in client and no Signal program: no control, the need in words.
  EXPECT_EQ(rows[0]["control"], "none");
  EXPECT_EQ(rows[0]["detail"], kavio::accounts::GOOGLE_NO_CLIENT);
  EXPECT_EQ(rows[7]["control"], "none");
  EXPECT_EQ(rows[7]["detail"], kavio::accounts::SIGNAL_NEEDS);
  EXPECT_EQ(rows[5]["detail"], "Microsoft sign-in awaits app registration");
  EXPECT_EQ(rows[5]["control"], "soon");
  // The remote sign-ins read their connection's status; a sign-out of one
  // never signed in leaves it off and registers nothing.
  for (int i : {3, 4}) {
    EXPECT_EQ(rows[i]["state"], "off") << rows[i].dump();
    EXPECT_EQ(rows[i]["control"], "sign_in");
    EXPECT_EQ(rows[i]["connection_id"], rows[i]["id"]);
  }
  const auto out = call("POST", "/api/accounts", R"({"provider": "notion", "operation": "disconnect"})");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json_of(out)["ok"], true);
  EXPECT_EQ(json_of(out)["provider"]["state"], "off");
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {"{nope", R"({"error": "invalid json"})"},
      {"[1]", R"({"ok": false, "error": "expected an object"})"},
      {R"({"provider": "google", "operation": "pair"})", R"({"ok": false, "error": "unknown provider or operation"})"},
      {R"({"provider": "google", "operation": "connect", "account": 3})", R"({"ok": false, "error": "account must be text"})"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/accounts", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json_of(r), ordered_json::parse(c.answer)) << c.body << " -> " << r.body;
  }
  const auto signal = call("POST", "/api/accounts", R"({"provider": "signal", "operation": "connect"})");
  EXPECT_EQ(signal.status, 400);
  EXPECT_EQ(json_of(signal)["provider"]["detail"], kavio::accounts::SIGNAL_NEEDS);
  // No client: the Google row says so in one line.
  const auto google = call("POST", "/api/accounts", R"({"provider": "google", "operation": "connect"})");
  EXPECT_EQ(google.status, 200);
  EXPECT_EQ(json_of(google)["ok"], false);
  EXPECT_EQ(json_of(google)["provider"]["detail"],
            "Google sign-in needs a client ID: enter it and its secret on Set up \u2192 Calendars");
  const auto route = call("POST", "/api/setup/google-calendar/connect", R"({"account": "a@example.org"})");
  EXPECT_EQ(route.status, 400);
  EXPECT_EQ(json_of(route)["error"], kavio::accounts::GOOGLE_NO_CLIENT);
  // This build has no phone helper beside the core.
  const auto pair = call("POST", "/api/accounts", R"({"provider": "apple", "operation": "pair"})");
  EXPECT_EQ(json_of(pair)["provider"]["state"], "error");
  EXPECT_EQ(json_of(pair)["provider"]["detail"], "iPhone pairing needs the companion helper, which is not at its path");
}

// The owner's own sign-in client entered in the window: the ID to the
// settings file, the secret to the secret store and never to the file; then
// the address can be connected from the same window.
TEST_F(AccountsRoutes, AClientEnteredInTheWindowLetsTheGoogleSignInStart) {
  store_->remove(ga::CLIENT_SERVICE, "client");
  ordered_json cfg = google_cfg();
  cfg["calendars"]["google"].erase("client_id");
  start(cfg);
  EXPECT_EQ(json_of(call("GET", "/api/setup/google-calendar/status"))["can_connect"], false);
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"{nope", "invalid json"},
      {R"({"client_id": "", "client_secret": "s"})", "the client ID must be 1-200 characters without blanks"},
      {R"({"client_id": "two words", "client_secret": "s"})", "the client ID must be 1-200 characters without blanks"},
      {R"({"client_id": "desktop-client"})", "the client secret must be 1-200 characters without blanks"},
      {R"({"client_id": "desktop-client", "client_secret": "a\nb"})", "the client secret must be 1-200 characters without blanks"},
  };
  for (const auto& b : bad) {
    const auto r = call("POST", "/api/setup/google-calendar/client", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(json_of(r)["error"], b.error) << r.body;
  }
  EXPECT_FALSE(store_->find(ga::CLIENT_SERVICE, "client"));
  const auto saved =
      call("POST", "/api/setup/google-calendar/client", R"({"client_id": " desktop-client ", "client_secret": "s3cret"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json_of(saved)["can_connect"], true);
  EXPECT_EQ(store_->find(ga::CLIENT_SERVICE, "client"), "s3cret");
  std::ifstream in(cfg_path_);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("desktop-client"), std::string::npos) << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
  EXPECT_EQ(json_of(call("GET", "/api/setup/google-calendar/status"))["can_connect"], true);
  // The sign-in now runs to its end from the window.
  ASSERT_EQ(call("POST", "/api/setup/google-calendar/connect", R"({"account": "owner@example.org"})").status, 200);
  const ordered_json done = settled_status();
  EXPECT_TRUE(done["last_error"].is_null()) << done.dump();
  EXPECT_EQ(done["accounts"], ordered_json::parse(R"([{"account": "owner@example.org", "connected": true}])")) << done.dump();
}

// This computer's half of the Apple row: allowing it lists the browsers
// whose history is there, keeps every browser found in the file, and runs
// the Mac readers once where their stores open; a disconnect switches both
// off and takes the readers' grants back.
TEST_F(AccountsRoutes, AllowingThisComputerListsItsBrowsersAndRunsTheReadersOnce) {
  const fs::path home = app_ / "home";
  fs::create_directories(home / ".config" / "chromium" / "Default");
  fs::create_directories(home / ".config" / "vivaldi" / "Default");
  std::ofstream(home / ".config" / "chromium" / "Default" / "History") << "x";
  std::ofstream(home / ".config" / "vivaldi" / "Default" / "History") << "x";
  kavio::util::testing::ScopedEnv env({{"HOME", home.string()}});
  start(kavio::config::DEFAULTS(), "owner_note: kept\n");
  auto apple = [&](const std::string& body) {
    return json_of(call("POST", "/api/accounts", body))["provider"];
  };
  ordered_json row = apple(R"({"provider": "apple", "operation": "connect"})");
  EXPECT_EQ(row["state"], "on") << row.dump();
  EXPECT_EQ(row["brings"], (ordered_json{"Browsers"}));
  EXPECT_EQ(row["detail"], "Vivaldi · Chromium");
  std::ifstream in(cfg_path_);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("owner_note: kept"), std::string::npos) << file.str();
  EXPECT_NE(file.str().find("browsers: []"), std::string::npos) << file.str();
  auto con = kavio::store::Db::open(db_);
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'browser'"), 1);
  EXPECT_EQ(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'mac.readers.enabled'"), std::optional<std::string>("1"));
  EXPECT_FALSE(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'mac.readers.last'")) << "no Mac store here";

  // A Messages store that opens: connecting again runs the readers once, with ingestion.
  kavio::connectors::mac::testing::MessagesStore messages(home);
  fs::remove(home / ".config" / "vivaldi" / "Default" / "History");
  fs::remove(home / ".config" / "chromium" / "Default" / "History");
  row = apple(R"({"provider": "apple", "operation": "retry"})");
  EXPECT_EQ(row["brings"], (ordered_json{"Messages", "Browsers"})) << row.dump();
  EXPECT_EQ(row["detail"], "No browsers found");
  EXPECT_TRUE(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'mac.readers.last'"));
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'imessage'"), 1);

  row = apple(R"({"provider": "apple", "operation": "disconnect"})");
  EXPECT_EQ(row["state"], "off") << row.dump();
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'browser'"), 0);
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'imessage'"), 0);
  EXPECT_EQ(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'mac.readers.enabled'"), std::optional<std::string>("0"));
  EXPECT_FALSE(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'mac.readers.last'"));
}

constexpr const char* MS_APP = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

ordered_json microsoft_cfg(const peers::FakeIdentity& id) {
  ordered_json cfg = kavio::config::DEFAULTS();
  cfg["microsoft"] = {{"client_id", MS_APP}, {"authority", id.url("/common")}, {"ca_file", id.ca_file()}};
  return cfg;
}

class MicrosoftRoutes : public AccountsRoutes {
 protected:
  ordered_json microsoft_row() {
    const auto page = call("GET", "/api/accounts");
    const ordered_json body = json_of(page);
    for (const auto& r : body["providers"])
      if (r["id"] == "microsoft") return r;
    ADD_FAILURE() << page.status << " " << page.body;
    return nullptr;
  }
};

TEST_F(MicrosoftRoutes, MicrosoftSignsInEnablesActionsAndDisconnects) {
  kavio::mcp::native_sources::set_native_command(KAVIO_CORE);
  id_->client("microsoft", MS_APP);
  id_->consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", "Owner@Example.org"}});
  start(microsoft_cfg(*id_), "owner_note: kept\n");
  const ordered_json before = microsoft_row();
  EXPECT_EQ(before["control"], "sign_in");
  EXPECT_EQ(before["state"], "off");
  auto settle = [&] {
    ordered_json r;
    peers::wait_until([&] { return (r = microsoft_row())["state"] != "pending"; }, std::chrono::seconds(90));
    return r;
  };

  const auto refused = call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "enable_actions"})");
  EXPECT_EQ(json_of(refused)["provider"]["detail"], "Connect your Microsoft account first");
  const auto started = call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "connect"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ordered_json on = settle();
  EXPECT_EQ(on["state"], "on") << on.dump();
  EXPECT_EQ(on["account"], "Owner@Example.org");
  EXPECT_EQ(on["detail"], "Signed in; waiting for the first mail and calendar read");
  EXPECT_EQ(on["brings"], (ordered_json{"Mail", "Calendar"}));
  EXPECT_EQ(on["actions_operation"], "enable_actions");
  EXPECT_EQ((*server_->cfg())["microsoft"]["account"], "Owner@Example.org");
  EXPECT_FALSE(kavio::accounts::microsoft_auth::read_cache(*server_->cfg(), runner_).empty());
  std::ifstream in(cfg_path_);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("owner_note: kept"), std::string::npos);

  ASSERT_EQ(call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "enable_actions"})").status, 200);
  on = settle();
  const std::string cid = kavio::accounts::microsoft_actions::connection_id("owner@example.org");
  EXPECT_EQ(on["connection_id"], cid) << on.dump();
  EXPECT_EQ(on["state"], "on");
  auto con = kavio::store::Db::open(db_);
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = ?", {cid}), 1);
  EXPECT_NE(con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = ?", {cid})->find("microsoft_send_email"),
            std::string::npos);

  // A plain reconnect of the same account switches e-mail actions off.
  ASSERT_EQ(call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "connect"})").status, 200);
  on = settle();
  EXPECT_EQ(on["state"], "on") << on.dump();
  EXPECT_FALSE(on.contains("connection_id")) << on.dump();
  EXPECT_EQ(on["actions_operation"], "enable_actions");
  EXPECT_EQ((*server_->cfg())["microsoft"]["actions_account"], "");
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = ?", {cid}), 0);
  ASSERT_EQ(call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "enable_actions"})").status, 200);
  EXPECT_EQ(settle()["connection_id"], cid);
  {
    // Four sign-ins so far: those long finished were joined when the next began.
    std::lock_guard lock(ar::accounts_state(*server_).workers_mu);
    EXPECT_LE(ar::accounts_state(*server_).workers.size(), 2u);
  }

  const auto off = call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "disconnect"})");
  EXPECT_EQ(json_of(off)["provider"]["state"], "off");
  EXPECT_EQ((*server_->cfg())["microsoft"]["account"], "");
  EXPECT_EQ((*server_->cfg())["microsoft"]["actions_account"], "");
  EXPECT_EQ(kavio::accounts::microsoft_auth::read_cache(*server_->cfg(), runner_), "");
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = ?", {cid}), 0);
}

TEST_F(MicrosoftRoutes, AMicrosoftDisconnectDuringTheConsentVoidsItsLateResult) {
  start(microsoft_cfg(*id_));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, asked = false;
  ar::accounts_state(*server_).microsoft_connect_fn = [&](const ordered_json&, bool) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    kavio::accounts::microsoft_auth::Cache c;
    c.username = "late@example.org";
    c.refresh_token = "r";
    return kavio::accounts::microsoft_auth::Connected{"late@example.org", kavio::accounts::microsoft_auth::serialise(c)};
  };
  ASSERT_EQ(call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "connect"})").status, 200);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  EXPECT_EQ(microsoft_row()["state"], "pending");
  EXPECT_EQ(json_of(call("POST", "/api/accounts", R"({"provider": "microsoft", "operation": "disconnect"})"))["provider"]["state"],
            "off");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto& st = ar::accounts_state(*server_);
  ASSERT_TRUE(peers::wait_until([&] {
    std::lock_guard lock(st.workers_mu);
    return st.workers_done.size() == 1 && st.workers_done.back()->load();
  }));
  const ordered_json after = microsoft_row();
  EXPECT_EQ(after["state"], "off") << after.dump();
  EXPECT_EQ((*server_->cfg())["microsoft"].value("account", ""), "");
  EXPECT_EQ(kavio::accounts::microsoft_auth::read_cache(*server_->cfg(), runner_), "");
}

}  // namespace accounts_routes_test
