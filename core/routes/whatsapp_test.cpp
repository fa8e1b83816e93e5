// The Sources page's WhatsApp routes on a real window server with the
// stand-in programs: the session choice, the reader's pairing and the
// sender's enable, pair, select and cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "tobrin/types/jid.h"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace wa_routes_test {

namespace fs = std::filesystem;
namespace ws = kavio::webserver;
using kavio::testing::peers::FakeTool;
using kavio::testing::peers::PeerDir;
using kavio::testing::peers::wait_until;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

constexpr const char* WA_TOKEN = "whatsapp-route-token";
constexpr const char* CODE = "2@route-pairing-code,aGVsbG8=,d29ybGQ=";

class WhatsAppRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    db_ = kavio::store::testing::fresh_db_copy(dir_ / "app");
    cfg_path_ = (dir_ / "app" / "config.yaml").string();
    tarvel_ = std::make_unique<FakeTool>(kavio::testing::peers::fake_tarvel(dir_ / "bin"));
    pellis_ = std::make_unique<FakeTool>(kavio::testing::peers::fake_pellis(dir_ / "bin"));
    kavio::connectors::whatsapp::set_program_dir_for_testing((dir_ / "bin").string());
  }
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
    kavio::connectors::whatsapp::pairing::reset();
    kavio::connectors::whatsapp::sender::pairing::reset();
    kavio::connectors::whatsapp::set_program_dir_for_testing(std::nullopt);
  }
  void start(ordered_json cfg = kavio::config::DEFAULTS()) {
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = cfg_path_;
    p.token = WA_TOKEN;
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ws::testing::Response post(const std::string& target, const std::string& body = "") {
    Client c(port_);
    c.send(request("POST", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + WA_TOKEN,
                    "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                   body));
    return c.read_response();
  }
  ws::testing::Response get(const std::string& target) {
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + WA_TOKEN}));
    return c.read_response();
  }
  ordered_json json_of(const ws::testing::Response& r) { return ordered_json::parse(r.body, nullptr, false); }
  std::string store() const { return (dir_ / "app" / "wa-session" / "session.db").string(); }

  PeerDir dir_{"kavio-wa-routes-"};
  std::string db_, cfg_path_;
  std::unique_ptr<FakeTool> tarvel_, pellis_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(WhatsAppRoutes, SessionChoiceRefusesBadBodiesAndWritesTheChoice) {
  start();
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"not json", 400, "invalid json"},
      {R"({"use": "bogus"})", 400, "unknown session choice"},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/setup/whatsapp/session", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
  }
  const auto off = post("/api/setup/whatsapp/session", R"({"use": "off"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json_of(off)["ok"], true);
  EXPECT_EQ(json_of(off)["session"]["enabled"], false);
  EXPECT_EQ(kavio::config::load_config(cfg_path_)["messages"]["whatsapp"]["enabled"], false);
  const auto app = post("/api/setup/whatsapp/session", R"({"use": "app"})");
  EXPECT_EQ(json_of(app)["session"]["use"], "app");
  EXPECT_EQ(json_of(app)["session"]["enabled"], true);
}

TEST_F(WhatsAppRoutes, ARelativeSessionSettingFailsInTheFrame) {
  ordered_json cfg = kavio::config::DEFAULTS();
  cfg["messages"]["whatsapp"]["session_db"] = "relative/session.db";
  start(cfg);
  EXPECT_EQ(get("/api/setup/whatsapp/status").status, 500);
}

TEST_F(WhatsAppRoutes, PairingShowsTheCodeThenPairedAndStartsOneChild) {
  // The code stays up until the test has seen it and posted again.
  const fs::path gate = dir_ / "pairing-gate";
  tarvel_->script({{"qr", {CODE}}, {"pairing_gate", gate.string()}, {"pairing_events", {"success"}}});
  start();
  const auto first = post("/api/setup/whatsapp/pair");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json_of(first)["session"]["enabled"], true);
  ordered_json shown;
  ASSERT_TRUE(wait_until([&] {
    shown = json_of(get("/api/setup/whatsapp/status"));
    return shown["state"] == "qr_ready";
  }));
  EXPECT_EQ(shown["qr"], CODE);
  EXPECT_LE(shown["expires_in_seconds"].get<int>(), 180);
  EXPECT_EQ(json_of(post("/api/setup/whatsapp/pair"))["state"], "qr_ready");
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(wait_until([&] {
    shown = json_of(get("/api/setup/whatsapp/status"));
    return shown["state"] == "paired";
  }));
  EXPECT_EQ(tarvel_->runs().size(), 1u) << "a second POST while the code shows starts no child";
  EXPECT_EQ(shown["next_step"], "Nothing \xE2\x80\x94 Kavio is reading WhatsApp again.");
  EXPECT_EQ(shown["session"]["enabled"], true);
  for (const char* key : {"state", "qr", "message", "expires_in_seconds", "next_step", "reason", "session"})
    EXPECT_TRUE(shown.contains(key)) << key;
  EXPECT_EQ(shown.dump().find(dir_.str()), std::string::npos) << "no path reaches the page";
}

TEST_F(WhatsAppRoutes, SenderStepsInTheirOrder) {
  pellis_->script({{"qr_expires", 300}, {"pair_wait_ms", 60000}});
  start();
  const auto early = post("/api/setup/whatsapp-sender/pair");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(json_of(early)["error"], "enable WhatsApp sending first");
  EXPECT_EQ(json_of(post("/api/setup/whatsapp-sender/enable")), ordered_json({{"enabled", true}}));
  ASSERT_EQ(post("/api/setup/whatsapp-sender/pair").status, 200);
  ordered_json shown;
  ASSERT_TRUE(wait_until([&] {
    shown = json_of(get("/api/setup/whatsapp-sender/status"));
    return shown["sender"]["state"] == "qr_ready";
  }));
  EXPECT_LE(shown["sender"]["expires_in_seconds"].get<int>(), 60);
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["selected_account_id"], "");
  const auto request = pellis_->runs().back()["request"];
  EXPECT_EQ(request["session_path"], (dir_ / "app" / "pellis" / "session.db").string());
  EXPECT_EQ(request["reader_path"], store());
  EXPECT_EQ(fs::status(dir_ / "app" / "pellis").permissions() & fs::perms::all, fs::perms::owner_all);

  const auto bad = post("/api/setup/whatsapp-sender/select", R"({"account_id": "15550001111@x"})");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(json_of(bad)["error"], "sender account is not ready for selection");
  EXPECT_EQ(json_of(post("/api/setup/whatsapp-sender/select", "not json"))["error"], "invalid json");

  const auto pid = kavio::connectors::whatsapp::sender::pairing::child_pid(
      {db_, cfg_path_});
  ASSERT_TRUE(pid);
  EXPECT_EQ(json_of(post("/api/setup/whatsapp-sender/cancel")), ordered_json({{"state", "unpaired"}}));
  EXPECT_TRUE(wait_until([&] { return ::kill(*pid, 0) != 0; }));
}

TEST_F(WhatsAppRoutes, SelectingTheShownAccountBindsIt) {
  start();
  post("/api/setup/whatsapp-sender/enable");
  post("/api/setup/whatsapp-sender/pair");
  const std::string account = "15550001111@" + tobrin::types::PhoneServer();
  ASSERT_TRUE(wait_until([&] { return json_of(get("/api/setup/whatsapp-sender/status"))["sender"]["state"] == "ready"; }));
  const auto r = post("/api/setup/whatsapp-sender/select", ordered_json{{"account_id", account}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), ordered_json({{"selected_account_id", account}, {"enabled", true}}));
  EXPECT_EQ(kavio::config::load_config(cfg_path_)["actions"]["whatsapp_sender"]["account_id"], account);
}

}  // namespace wa_routes_test
