#include "webserver/ingest_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "util/testing.hpp"
#include "webserver/http_frame.hpp"
#include "webserver/test_client.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    ws::set_log_sink([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() { ws::set_log_sink({}); }
};

ordered_json ingest_cfg(const std::string& ip, int port = 0) {
  return ordered_json{{"ingest", {{"bind_ip", ip}, {"port", port}, {"token_env", "QUENDO_INGEST_TOKEN"}}}};
}

TEST(IngestStart, RefusalsAndTheirLines) {
  LogCapture log;
  kavio::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("")), nullptr);
  EXPECT_EQ(ws::start_ingest_server(ordered_json::object()), nullptr);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("0.0.0.0")), nullptr);
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("::")), nullptr);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "quendo ingest: refusing wildcard bind_ip '0.0.0.0' \u2014 set ingest.bind_ip to a "
                          "specific loopback/Tailscale address");
  auto live = ws::start_ingest_server(ingest_cfg("127.0.0.1"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("127.0.0.1", live->port())), nullptr);
  EXPECT_NE(log.lines.back().find("quendo ingest: cannot bind 127.0.0.1:" + std::to_string(live->port()) + " ("),
            std::string::npos);
  EXPECT_NE(log.lines.back().find(") \u2014 continuing without the ingest socket"), std::string::npos);

  env.set("QUENDO_INGEST_TOKEN", std::nullopt);
  int asked = 0;
  ws::IngestOptions o;
  o.keychain_runner = [&](const kavio::platform::keychain::KeychainCommand& c) {
    ++asked;
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/usr/bin/security", "find-generic-password", "-s", "quendo-ingest", "-w"}));
    return kavio::platform::keychain::KeychainResult{0, "  ktok \n"};
  };
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("127.0.0.1"), o), nullptr);   // outside the shell: never asked
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(log.lines.back(), "quendo ingest: QUENDO_INGEST_TOKEN is not set \u2014 refusing to start the ingest socket");
  env.set("KAVIO_CORE_TOKEN", std::string("launch"));
  auto shell = ws::start_ingest_server(ingest_cfg("127.0.0.1"), o);
  EXPECT_NE(shell, nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_STREQ(std::getenv("QUENDO_INGEST_TOKEN"), "ktok");
}

TEST(ingest_bind, PlainHttpOnlyOnLoopbackOrATunnel) {
  LogCapture log;
  kavio::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
  ws::IngestOptions o;
  o.interfaces = [] {
    return std::vector<ws::InterfaceAddress>{{"127.0.0.1", false}, {"192.0.2.10", false}, {"198.51.100.7", true}};
  };
  const struct {
    const char* ip;
    bool refused;
    const char* line;
  } cases[] = {
      {"127.0.0.1", false, nullptr},
      {"192.0.2.10", true,
       "quendo ingest: refusing plain HTTP on 192.0.2.10 \u2014 set ingest.tls_cert and ingest.tls_key, or bind a "
       "loopback or tunnel address"},
      {"203.0.113.1", true,
       "quendo ingest: refusing plain HTTP on 203.0.113.1 \u2014 set ingest.tls_cert and ingest.tls_key, or bind a "
       "loopback or tunnel address"},
      // Not an address of this machine's test run: the warning, then the bind fails.
      {"198.51.100.7", false, "quendo ingest: serving plain HTTP on 198.51.100.7 \u2014 only over a private tunnel"},
  };
  for (const auto& c : cases) {
    log.lines.clear();
    auto server = ws::start_ingest_server(ingest_cfg(c.ip), o);
    if (std::string(c.ip) == "127.0.0.1") EXPECT_NE(server, nullptr);
    if (c.refused) {
      EXPECT_EQ(server, nullptr) << c.ip;
      ASSERT_EQ(log.lines.size(), 1u) << c.ip;
    }
    if (c.line) {
      ASSERT_FALSE(log.lines.empty()) << c.ip;
      EXPECT_EQ(log.lines.front(), c.line);
    }
  }
  // TLS settings do not make plain HTTP acceptable where TLS cannot be served.
  log.lines.clear();
  auto cfg = ingest_cfg("192.0.2.10");
  cfg["ingest"]["tls_cert"] = "/nonexistent/cert.pem";
  cfg["ingest"]["tls_key"] = "/nonexistent/key.pem";
  EXPECT_EQ(ws::start_ingest_server(cfg, o), nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "quendo ingest: refusing 192.0.2.10 \u2014 TLS serving is not available in this build; bind a loopback or "
            "tunnel address");
}

class IngestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::IngestOptions o;
    o.read_timeout = std::chrono::milliseconds(300);
    o.handlers.owntracks = [this](ws::Exchange& ex, const ordered_json& payload, const std::string&) {
      ++accepted_;
      ex.json(ordered_json::array());
    };
    server_ = std::make_unique<ws::IngestServer>("127.0.0.1", 0, "tok", std::move(o));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }
  std::unique_ptr<ws::IngestServer> server_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

TEST_F(IngestFixture, RequestTable) {
  LogCapture log;
  const std::string loc = R"({"_type": "location", "lat": 1.5, "lon": 2.5, "tst": 1700000000})";
  const std::string cl = "Content-Length: " + std::to_string(loc.size());
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string exact = "{\"a\": \"" + std::string(1000000 - 9, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1000000u);
  const std::string over = exact + " ";
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bearer", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", cl}, loc), 200, "[]"},
      {"basic", request("POST", "/ingest/owntracks", {"Authorization: Basic dXNlcjp0b2s=", cl}, loc), 200, "[]"},
      {"basic no colon", request("POST", "/ingest/owntracks", {"Authorization: Basic dG9r", cl}, loc), 401, ""},
      {"basic not base64", request("POST", "/ingest/owntracks", {"Authorization: Basic dXNlcjp0b2s", cl}, loc), 401, ""},
      {"lower-case bearer", request("POST", "/ingest/owntracks", {"Authorization: bearer tok", cl}, loc), 401, ""},
      {"wrong token", request("POST", "/ingest/owntracks", {"Authorization: Bearer nope", cl}, loc), 401,
       "{\"error\": \"unauthorized\"}"},
      {"no token", request("POST", "/ingest/owntracks", {cl}, loc), 401, ""},
      {"wrong path no token", request("POST", "/ingest", {cl}, loc), 404, "{\"error\": \"not found\"}"},
      {"query misses", request("POST", "/ingest/owntracks?x=1", {"Authorization: Bearer tok", cl}, loc), 404, ""},
      {"get", request("GET", "/ingest/owntracks", {"Authorization: Bearer tok"}), 405,
       "{\"error\": \"method not allowed\"}"},
      {"no length", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok"}), 400,
       "{\"error\": \"missing Content-Length\"}"},
      {"bad length", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: x"}), 400,
       "{\"error\": \"invalid Content-Length\"}"},
      {"exact cap", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: 1000000"}, exact),
       200, "[]"},
      {"over cap", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: 1000001"}, over),
       400, "{\"error\": \"body too large\"}"},
      {"array to owntracks", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: 2"}, "[]"),
       400, "{\"error\": \"malformed json\"}"},
      {"not json", request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: 3"}, "{x}"), 400,
       "{\"error\": \"malformed json\"}"},
      {"deep json", request("POST", "/ingest/phone", {"Authorization: Bearer tok", "Content-Length: 200000"}, deep), 400,
       "{\"error\": \"malformed json\"}"},
      {"phone not wired", request("POST", "/ingest/phone", {"Authorization: Bearer tok", "Content-Length: 2"}, "[]"), 503,
       "{\"error\": \"source temporarily unavailable\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    client.send(c.raw);
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  }
  EXPECT_EQ(accepted_, 3);
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quendo ingest: rejected peer=127.0.0.1 reason=wrong_path"),
            log.lines.end());
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quendo ingest: rejected peer=127.0.0.1 reason=unauthorized"),
            log.lines.end());
}

TEST_F(IngestFixture, RefusedBodyIsDrainedAndTheConnectionStaysFramed) {
  const std::string loc = R"({"_type": "location"})";
  Client client(server_->port());
  client.send(request("POST", "/ingest/owntracks", {"Authorization: Bearer no", "Content-Length: " + std::to_string(loc.size())}, loc));
  EXPECT_EQ(client.read_response().status, 401);
  client.send(request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: " + std::to_string(loc.size())}, loc));
  EXPECT_EQ(client.read_response().status, 200);
}

TEST_F(IngestFixture, SilentPeerIsDisconnectedWithoutAnAnswer) {
  Client client(server_->port());
  client.send("POST /ingest/owntracks HTTP/1.1\r\n");   // never finishes its head
  auto r = client.read_response();
  EXPECT_EQ(r.status, 0);
}

TEST(IngestText, StrictBase64) {
  EXPECT_EQ(ws::strict_base64_decode("dXNlcjp0b2s="), "user:tok");
  EXPECT_EQ(ws::strict_base64_decode(""), "");
  EXPECT_FALSE(ws::strict_base64_decode("dXNlcjp0b2s"));
  EXPECT_FALSE(ws::strict_base64_decode("dXN=cjp0"));
  EXPECT_FALSE(ws::strict_base64_decode("dXNl cjp0b2s="));
  EXPECT_EQ(ws::json_depth("{\"a\": \"[[[\", \"b\": [[1]]}"), 3u);
}

}  // namespace
