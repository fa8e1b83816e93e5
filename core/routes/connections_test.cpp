// The connections page on a real window server: the page's keys, register
// and discover against the program's own stdio server, and every refusal
// answering one fixed text with nothing stored and nothing started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "mcp/oauth.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "routes/accounts.hpp"
#include "routes/connections.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace ar = kavio::routes::accounts_routes;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// The server is started with this token and send() returns it as the session cookie.
constexpr const char* CONNECTION_TOKEN = "connection-route-token";
// Spelled out instead of taken from the header's constant, so a change to the text the page
// receives fails here.
constexpr const char* FAILED = "Connection request failed; check manifest, discovery and permissions";

// Gives each test its own folder, database copy and running server, so rows left by one test never
// reach another. Requests go over a real socket, while stored state is checked by opening the same
// database file separately.
class connection_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-connection-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
    ws::ServerParams p;
    // Port 0 lets the system pick a free port; the real one is read from the server once it is
    // made.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = CONNECTION_TOKEN;
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    server_ = ws::make_server(kavio::config::DEFAULTS(), std::move(p));
    port_ = server_->port();
    // The thread uses the fixture through `this`, so it has to be joined before the fixture goes.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown ends serve_forever, the join waits for it, and only then may the
  // server be destroyed. The folder goes last because it holds the database the server was using.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(home_);
  }
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  // Opens a new client for every request, so nothing carries over between calls but what the
  // server keeps. With `cookie` false the request has no session token. A response that is not
  // JSON yields a discarded body instead of an exception, so the status can still be checked.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             bool cookie = true) {
    Client c(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_)};
    if (cookie) headers.push_back(std::string("Cookie: kavio_session=") + CONNECTION_TOKEN);
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    c.send(request(method, target, headers, body));
    const auto r = c.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // The count always yields a row, zero for an empty table, so the optional can be dereferenced.
  long long rows() { return *kavio::store::Db::open(db_).scalar_int("SELECT count(*) FROM mcp_connections"); }
  // The arguments suit the program's own binary; with another command the manifest serves only to
  // be registered or refused.
  static ordered_json stdio(const std::string& command) {
    return {{"transport", "stdio"}, {"location", "local"}, {"command", command}, {"args", {"mcp-serve"}}};
  }

  std::filesystem::path home_;
  std::string db_;
  // Held by pointer so that a test can replace the server with one configured differently.
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(connection_routes, PageKeysAndRefusals) {
  const auto page = send("GET", "/api/connections");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> keys;
  for (auto it = page.body.begin(); it != page.body.end(); ++it) keys.push_back(it.key());
  // The JSON type keeps insertion order, so this checks the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"catalogue", "connections", "signin", "capability_connections",
                                            "action_capabilities"}));
  EXPECT_TRUE(page.body["catalogue"].is_array());

  // Compared again after the refusals, so the check does not depend on how many rows a fresh
  // database has.
  const auto before = rows();
  // Each body fails for its own reason: an unknown id, no id, an unknown operation, no operation,
  // no manifest, a command that is not an absolute path, a reserved id, approval for an unknown
  // row, a numeric id and a body that is no object. For native-mail the command is absolute, which
  // leaves the id as the reason.
  const std::vector<ordered_json> refused = {
      {{"operation", "discover"}, {"id", "nothing-here"}},
      {{"operation", "discover"}},
      {{"operation", "explode"}, {"id", "x"}},
      {{"id", "x"}},
      {{"operation", "register"}, {"id", "local-tool"}},
      {{"operation", "register"}, {"id", "local-tool"}, {"manifest", stdio("kavio-core")}},
      {{"operation", "register"}, {"id", "native-mail"}, {"manifest", stdio("/bin/true")}},
      {{"operation", "approve_reads"}, {"id", "nothing-here"}, {"tools", {"x"}}},
      {{"operation", "signin"}, {"id", 5}},
      ordered_json::array(),
  };
  for (const auto& body : refused) {
    const auto r = send("POST", "/api/connections", body.dump());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body["error"], FAILED) << body.dump();
  }
  EXPECT_EQ(send("POST", "/api/connections", "{not json").body["error"], FAILED);
  EXPECT_EQ(rows(), before);

  // This manifest was refused above with the fixed text; the add route gives the actual reason for
  // it.
  const auto add = send("POST", "/api/connections/add",
                        ordered_json{{"id", "local-tool"}, {"manifest", stdio("kavio-core")}}.dump());
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body["error"], "Use an installed absolute executable path; no automatic package downloads");
  EXPECT_EQ(rows(), before);

  // With a valid cookie, "{}" would get a 400 from either POST, so a 401 or 403 shows that the
  // token gate answered before the handler looked at the body.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/connections"}, {"POST", "/api/connections"}, {"POST", "/api/connections/add"}}) {
    const auto r = send(method, target, "{}", false);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << method << " " << target << " " << r.status;
  }
}

TEST_F(connection_routes, SignInStatusesAndRefusals) {
  const auto page = send("GET", "/api/connections");
  ASSERT_EQ(page.status, 200);
  // These catalogue entries have a status although neither has a row.
  for (const char* id : {"notion", "linear"}) EXPECT_EQ(page.body["signin"][id], (ordered_json{{"state", "off"}})) << id;
  // The first two pass operate's own checks, which ask only for a text id, and are refused by the
  // sign-in code; the last has no id and is refused by operate itself.
  for (const auto& body : std::vector<ordered_json>{{{"operation", "signin"}, {"id", "nothing-here"}},
                                                    {{"operation", "signout"}, {"id", "nothing-here"}},
                                                    {{"operation", "signin"}}}) {
    const auto r = send("POST", "/api/connections", body.dump());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body["error"], FAILED) << body.dump();
  }
  // Signing out of a catalogue entry that was never registered registers nothing.
  const auto out = send("POST", "/api/connections", R"({"operation": "signout", "id": "notion"})");
  ASSERT_EQ(out.status, 200) << out.body.dump();
  EXPECT_EQ(out.body["id"], "notion");
  EXPECT_EQ(out.body["signin"], (ordered_json{{"state", "off"}}));
  EXPECT_TRUE(out.body["connections"].empty());
}

// A sign-in started from the page runs against the MCP fake behind its
// OAuth face (the browser played by the test) and ends with the connection
// on; a sign-out forgets the grant.
TEST_F(connection_routes, ASignInFromThePageTurnsTheConnectionOnAndASignOutForgetsIt) {
  namespace peers = kavio::testing::peers;
  namespace kc = kavio::platform::keychain;
  // The later fakes are built from the earlier ones, the key living in this folder and the MCP
  // server using both the key and the issuer, so the declarations must keep this order.
  peers::PeerDir fakes("kavio-connection-signin-");
  peers::TokenKey key(fakes.path());
  peers::FakeIdentity id(key);
  peers::FakeMcpHttp mcp(&key, id.issuer());
  // The answer to the consent request is settled in advance, so the opener below can fetch it
  // without any page to click through.
  id.consent({{"face", "as"}, {"allow", true}, {"account", "owner@example.org"}});
  // A server that trusts the fakes and keeps its secrets in memory.
  server_->shutdown();
  // The old thread must be joined before both members are reassigned: it runs on the old server,
  // and assigning over a joinable std::thread terminates the process.
  thread_.join();
  // The server and the test share this one store through the runner, which lets has_tokens see
  // what a sign-in saved and a sign-out removed.
  auto store = std::make_shared<kc::MemoryKeychain>();
  const kc::KeychainRunner runner = kc::security_compat_runner(store);
  ordered_json cfg = kavio::config::DEFAULTS();
  cfg["mcp"]["ca_file"] = id.ca_file();
  ws::ServerParams p;
  p.port = 0;
  p.db_path = db_;
  p.cfg_path = (home_ / "config.yaml").string();
  p.token = CONNECTION_TOKEN;
  p.keychain_runner = runner;
  server_ = ws::make_server(cfg, std::move(p));
  port_ = server_->port();
  // Plays the browser: it requests the consent page, takes the address from the Location header
  // and fetches that, which brings the result back to the waiting callback. It is set before the
  // serving thread starts, so no request can run while it is being replaced. It refers to `id`, a
  // local, so no sign-in may start once the test body has ended.
  ar::accounts_state(*server_).opener = [&](const std::string& url) {
    kavio::net::HttpRequest consent;
    consent.method = "GET";
    consent.url = url;
    consent.ca_file = id.ca_file();
    consent.timeout_seconds = 20;
    kavio::net::HttpRequest back;
    back.method = "GET";
    back.url = kavio::net::http_request(consent).header("Location");
    back.timeout_seconds = 20;
    kavio::net::http_request(back);
    return std::string();
  };
  thread_ = std::thread([this] { server_->serve_forever(); });

  // The account name given here is the one has_tokens looks up below. The redirect takes a port
  // that was free a moment ago, so parallel runs are unlikely to collide.
  const ordered_json manifest = {
      {"transport", "http"},
      {"location", "provider"},
      {"url", mcp.mcp_url()},
      {"upstream_hosts", {"127.0.0.1", "127.0.0.1:" + std::to_string(id.port())}},
      {"oauth",
       {{"client_id", ""},
        {"redirect_uri", "http://127.0.0.1:" + std::to_string(peers::free_loopback_port()) + "/callback"},
        {"scope", "read"},
        {"account", "mcp-remote"},
        {"dcr", true}}}};
  const auto reg = send("POST", "/api/connections",
                        ordered_json{{"operation", "register"}, {"id", "remote"}, {"manifest", manifest}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body.dump();
  // Registering alone signs nothing in.
  EXPECT_EQ(reg.body["signin"]["remote"]["state"], "off");

  const auto started = send("POST", "/api/connections", R"({"operation": "signin", "id": "remote"})");
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["id"], "remote");
  EXPECT_EQ(started.body["connections"][0]["id"], "remote");
  ordered_json page;
  // The sign-in goes on after its request was answered, so the page is polled for up to 60 seconds
  // until the state is no longer "pending". A failed sign-in ends the wait as well, and the next
  // check then prints the statuses.
  ASSERT_TRUE(peers::wait_until([&] {
    page = send("GET", "/api/connections").body;
    return page["signin"]["remote"].value("state", "") != "pending";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(page["signin"]["remote"]["state"], "on") << page["signin"].dump();
  // The row and the map must tell the same state, as both come from one reading of the statuses.
  EXPECT_EQ(page["connections"][0]["signin"], page["signin"]["remote"]);
  // The sign-in itself switched the connection on; the test sends no approval or enabling
  // operation.
  EXPECT_EQ(page["connections"][0]["enabled"], 1);
  EXPECT_TRUE(kavio::mcp::oauth::has_tokens("mcp-remote", runner));

  const auto out = send("POST", "/api/connections", R"({"operation": "signout", "id": "remote"})");
  ASSERT_EQ(out.status, 200) << out.body.dump();
  EXPECT_EQ(out.body["signin"], (ordered_json{{"state", "off"}}));
  // Signing out keeps the row but disables it, and the tokens leave the keychain too.
  EXPECT_EQ(out.body["connections"][0]["enabled"], 0);
  EXPECT_FALSE(kavio::mcp::oauth::has_tokens("mcp-remote", runner));
}

// Uses the program's own binary as the server, so discovery finds real tools without any outside
// service.
TEST_F(connection_routes, RegisterAndDiscoverApproveNothing) {
  const auto reg = send("POST", "/api/connections",
                        ordered_json{{"operation", "register"}, {"id", "own-core"}, {"manifest", stdio(KAVIO_CORE)}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body.dump();
  for (const char* key : {"version", "entries", "custom_servers", "automatic_downloads", "discovery_grants_authority",
                          "connections", "signin", "capability_connections", "action_capabilities"})
    EXPECT_TRUE(reg.body.contains(key)) << key;
  ASSERT_EQ(reg.body["connections"].size(), 1u);
  EXPECT_EQ(reg.body["connections"][0]["id"], "own-core");
  // Null, not "off": this local connection has no sign-in status at all.
  EXPECT_TRUE(reg.body["connections"][0]["signin"].is_null());

  const auto found = send("POST", "/api/connections", R"({"operation": "discover", "id": "own-core"})");
  ASSERT_EQ(found.status, 200) << found.body.dump();
  EXPECT_FALSE(found.body["inventory"]["tools"].empty());
  // Reads the stored row rather than the reply, to show that the inventory was saved while the
  // connection stayed disabled.
  auto con = kavio::store::Db::open(db_);
  const auto row = con.query_one("SELECT enabled, inventory, manifest FROM mcp_connections WHERE id = 'own-core'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("enabled"), 0);
  EXPECT_FALSE(ordered_json::parse(row->get_text("inventory"))["tools"].empty());
  const auto manifest = ordered_json::parse(row->get_text("manifest"));
  // The default makes an absent key count as empty, so this holds whether the manifest lacks the
  // list or stores an empty one.
  EXPECT_TRUE(manifest.value("read_tools", ordered_json::object()).empty());
  EXPECT_TRUE(manifest.value("write_tools", ordered_json::object()).empty());
  EXPECT_TRUE(send("GET", "/api/connections").body["action_capabilities"].empty());
}

// Pages of 6,000 tools with a fresh cursor each: the second passes the
// 10,000-item bound of discovery, which the owner is told by name.
TEST_F(connection_routes, ADiscoveryOverItsBoundIsRefusedByNameAndStoresNothing) {
  // The page number is part of each name, so t1-0 and t2-0 differ and no tool repeats across
  // pages. Two pages make 12,000 tools, past the bound of 10,000.
  auto page = [](int n, const std::string& cursor) {
    ordered_json tools = ordered_json::array();
    for (int i = 0; i < 6000; ++i)
      tools.push_back({{"name", "t" + std::to_string(n) + "-" + std::to_string(i)},
                       {"inputSchema", {{"type", "object"}}}});
    return ordered_json{{"result", {{"tools", tools}, {"nextCursor", cursor}}}};
  };
  const auto script = home_ / "pages.json";
  std::ofstream(script) << ordered_json{{"methods", {{"tools/list", {page(1, "c1"), page(2, "c2"), page(3, "c3")}}}}}.dump();
  ordered_json manifest = {{"transport", "stdio"}, {"location", "local"}, {"command", KAVIO_PEER_FAKE_MCP},
                           {"args", {"--script", script.string()}}};
  // Registration does not start the server, so it succeeds; the bound is met only in discovery.
  ASSERT_EQ(send("POST", "/api/connections",
                 ordered_json{{"operation", "register"}, {"id", "pages"}, {"manifest", manifest}}.dump())
                .status,
            200);
  const auto r = send("POST", "/api/connections", R"({"operation": "discover", "id": "pages"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], std::string(kavio::routes::connection_routes::DISCOVERY_TOO_LARGE));
  // A null inventory reads as empty text, and a stored one would contain the key "tools", so
  // finding no such word shows that not even the first page was kept.
  EXPECT_EQ(kavio::store::Db::open(db_)
                .scalar_text("SELECT coalesce(inventory, '') FROM mcp_connections WHERE id = 'pages'")
                .value_or("")
                .find("tools"),
            std::string::npos);
}

TEST_F(connection_routes, ACommandIsOneExecutableNeverAShellLine) {
  const std::string marker = (home_ / "started").string();
  // A shell would run the part after the semicolon and create the marker file; taken as one
  // program name, the text has no second command.
  const std::string command = "/bin/true; touch " + marker;
  const auto reg = send("POST", "/api/connections",
                        ordered_json{{"operation", "register"}, {"id", "shell-line"}, {"manifest", stdio(command)}}.dump());
  // Stored as one absolute name; starting it finds no such program.
  ASSERT_EQ(reg.status, 200) << reg.body.dump();
  // Discovery is the step that tries to start the command, so this is where the marker would
  // appear.
  const auto r = send("POST", "/api/connections", R"({"operation": "discover", "id": "shell-line"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], FAILED);
  EXPECT_EQ(kavio::store::Db::open(db_)
                .scalar_text("SELECT coalesce(inventory, '') FROM mcp_connections WHERE id = 'shell-line'")
                .value_or("")
                .find("tools"),
            std::string::npos);
  // The refusal alone would not prove this: a shell could have created the file and the discovery
  // still have failed.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
