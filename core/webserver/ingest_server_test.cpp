/*
 * Tests the ingest socket from both sides: which configurations start_ingest_server accepts or
 * refuses, with the log line for each, and how a running server answers real clients on loopback.
 * Servers bind port 0 to get a free port and run serve_forever on a thread of their own, so each
 * test calls shutdown() before it joins. Tests that go through start_ingest_server set the token
 * variables first, while the fixture and the eviction test build IngestServer directly with the
 * token "tok".
 */
#include "webserver/ingest_server.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/peers/peer_process.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"
#include "http/frame.hpp"
#include "webserver/test_client.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

// Collects log lines for as long as it lives, then clears the sink so that no later line reaches a
// dead object. The mutex is there because a running server logs from its own threads; tests that
// only call start_ingest_server read the lines directly, as these are logged on the calling
// thread.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    ws::set_log_sink_for_testing([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() { ws::set_log_sink_for_testing({}); }
};

// Port 0 lets the system choose a free port, which the server's port() then reports.
ordered_json ingest_cfg(const std::string& ip, int port = 0) {
  return ordered_json{{"ingest", {{"bind_ip", ip}, {"port", port}, {"token_env", "QUENDO_INGEST_TOKEN"}}}};
}

// Goes through the refusals in the order the start function meets them: ingest off, wildcard
// address, port taken, token missing. It ends with the Keychain as the token's source.
TEST(IngestStart, RefusalsAndTheirLines) {
  LogCapture log;
  kavio::util::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("")), nullptr);
  EXPECT_EQ(ws::start_ingest_server(ordered_json::object()), nullptr);
  // An empty bind_ip and an absent section both mean that ingest is off, which is silent and not
  // an error.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("0.0.0.0")), nullptr);
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("::")), nullptr);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "quendo ingest: refusing wildcard bind_ip '0.0.0.0' \u2014 set ingest.bind_ip to a "
                          "specific loopback/Tailscale address");
  auto live = ws::start_ingest_server(ingest_cfg("127.0.0.1"));
  ASSERT_NE(live, nullptr);
  // Asks for the port that live still holds, so the bind must fail; live has to stay in scope
  // until then.
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("127.0.0.1", live->port())), nullptr);
  // The text in the brackets is the system's own error message, so only the parts around it are
  // compared.
  EXPECT_NE(log.lines.back().find("quendo ingest: cannot bind 127.0.0.1:" + std::to_string(live->port()) + " ("),
            std::string::npos);
  EXPECT_NE(log.lines.back().find(") \u2014 continuing without the ingest socket"), std::string::npos);

  env.set("QUENDO_INGEST_TOKEN", std::nullopt);
  int asked = 0;
  ws::IngestOptions o;
  // Stands in for the Keychain and counts its calls. The spaces and newline around "ktok" check
  // that the output is trimmed.
  o.keychain_runner = [&](const kavio::platform::keychain::KeychainCommand& c) {
    ++asked;
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/usr/bin/security", "find-generic-password", "-s", "quendo-ingest", "-w"}));
    return kavio::platform::keychain::KeychainResult{0, "  ktok \n"};
  };
  EXPECT_EQ(ws::start_ingest_server(ingest_cfg("127.0.0.1"), o), nullptr);   // outside the shell: never asked
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(log.lines.back(), "quendo ingest: QUENDO_INGEST_TOKEN is not set \u2014 refusing to start the ingest socket");
  // under_shell is not set in the options, so a non-empty value of this variable is what permits
  // the Keychain read.
  env.set("KAVIO_CORE_TOKEN", std::string("launch"));
  auto shell = ws::start_ingest_server(ingest_cfg("127.0.0.1"), o);
  EXPECT_NE(shell, nullptr);
  EXPECT_EQ(asked, 1);
  // The trimmed token is also exported, so that child processes started later inherit it.
  EXPECT_STREQ(std::getenv("QUENDO_INGEST_TOKEN"), "ktok");
}

TEST(ingest_bind, PlainHttpOnlyOnLoopbackOrATunnel) {
  LogCapture log;
  kavio::util::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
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
    // Only loopback can be required to serve. For the tunnel address the result is left open and
    // just the warning is checked.
    if (std::string(c.ip) == "127.0.0.1") { EXPECT_NE(server, nullptr); }
    if (c.refused) {
      EXPECT_EQ(server, nullptr) << c.ip;
      ASSERT_EQ(log.lines.size(), 1u) << c.ip;
    }
    if (c.line) {
      ASSERT_FALSE(log.lines.empty()) << c.ip;
      // The first line, not the last: for the tunnel address a bind failure adds a second line
      // after the warning.
      EXPECT_EQ(log.lines.front(), c.line);
    }
  }
}

// A self-signed certificate for 127.0.0.1 and its key (0600), made by the
// openssl program.
struct TlsFiles {
  // Declared before the two paths, because their initialisers use it and members are initialised
  // in order of declaration.
  kavio::util::testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  TlsFiles() {
    // The key is written without a passphrase, so the server can load it unattended. The IP entry
    // in subjectAltName is what the client's address check in tls_exchange matches.
    auto r = kavio::util::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                      {.merge_stderr = true});
    // Throwing here stops the test at its cause instead of at a later, misleading refusal.
    if (r.exit_code != 0) throw std::runtime_error("openssl req: " + r.output);
    ::chmod(key.c_str(), 0600);
  }
};

// One request over TLS that verifies the server against `ca`; the raw
// answer up to the server's close, or empty when the handshake failed.
std::string tls_exchange(int port, const std::string& ca, const std::string& raw) {
  kavio::webserver::testing::Client tcp(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Without a callback, SSL_VERIFY_PEER makes a certificate that fails verification abort the
  // handshake, which leaves the answer empty.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The self-signed certificate serves as its own authority. When the file holds no certificate
  // nothing is trusted, so verification must fail.
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // The descriptor still belongs to tcp, since SSL_free does not close one given by SSL_set_fd.
  SSL_set_fd(ssl, tcp.fd());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, raw.data(), static_cast<int>(raw.size()));
    char buf[4096];
    // Reads until the server closes, so a request sent this way should carry "Connection: close";
    // otherwise the loop waits for the idle deadline.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  // A failed handshake or certificate load leaves entries in this thread's OpenSSL error queue,
  // where a later call could mistake them for its own.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(ingest_bind, TlsSettingsServeAnyAddressWithAPrivateKeyOnly) {
  LogCapture log;
  kavio::util::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
  TlsFiles tls;
  const std::string open_key = (tls.dir.path() / "open-key.pem").string(),
                    garbage = (tls.dir.path() / "garbage.pem").string();
  // The same valid key with wider permissions, so its mode alone can be the reason for the
  // refusal.
  std::filesystem::copy_file(tls.key, open_key);
  ::chmod(open_key.c_str(), 0644);
  std::ofstream(garbage) << "not a certificate\n";
  ws::IngestOptions o;
  // The address is known but not a tunnel, so plain HTTP would be refused. Reaching the bind in
  // the last case shows that TLS lifts that rule.
  o.interfaces = [] { return std::vector<ws::InterfaceAddress>{{"192.0.2.10", false}}; };
  const std::string key_line =
      "quendo ingest: refusing 192.0.2.10 \u2014 ingest.tls_key must be a file only its owner can read (0600)";
  // The key is checked before the certificate is loaded, so the first case, where both files are
  // absent, reports the key.
  const struct {
    std::string cert, key, line;
  } cases[] = {
      {"/nonexistent/cert.pem", "/nonexistent/key.pem", key_line},
      {tls.cert, open_key, key_line},
      {garbage, tls.key, "quendo ingest: refusing 192.0.2.10 \u2014 cannot read the certificate " + garbage + ": "},
      // Past every refusal: it would serve TLS, but the address is not this machine's.
      {tls.cert, tls.key, "quendo ingest: cannot bind 192.0.2.10:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.cert);
    log.lines.clear();
    auto cfg = ingest_cfg("192.0.2.10");
    cfg["ingest"]["tls_cert"] = c.cert;
    cfg["ingest"]["tls_key"] = c.key;
    EXPECT_EQ(ws::start_ingest_server(cfg, o), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    // Compares only the beginning, as some of the lines end in error text from OpenSSL or the
    // system.
    EXPECT_EQ(log.lines[0].substr(0, c.line.size()), c.line);
  }

  // Served: a TLS request with the token is taken; plain HTTP to the same socket gets no answer.
  auto cfg = ingest_cfg("127.0.0.1");
  cfg["ingest"]["tls_cert"] = tls.cert;
  cfg["ingest"]["tls_key"] = tls.key;
  std::atomic<int> taken{0};
  o.read_timeout = std::chrono::milliseconds(2000);
  // Runs on a server thread, hence the atomic counter. It has to answer the exchange itself, here
  // with an empty array.
  o.handlers.owntracks = [&](ws::Exchange& ex, const ordered_json&, const std::string&) {
    ++taken;
    ex.json(ordered_json::array());
  };
  auto server = ws::start_ingest_server(cfg, o);
  ASSERT_NE(server, nullptr);
  std::thread serving([&] { server->serve_forever(); });
  const std::string loc = R"({"_type": "location", "lat": 1.5, "lon": 2.5, "tst": 1700000000})";
  const std::string answer = tls_exchange(
      server->port(), tls.cert,
      request("POST", "/ingest/owntracks",
              {"Authorization: Bearer tok", "Connection: close", "Content-Length: " + std::to_string(loc.size())}, loc));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 2), "[]");
  EXPECT_EQ(taken, 1);
  {
    Client plain(server->port());
    plain.send(request("POST", "/ingest/owntracks",
                       {"Authorization: Bearer tok", "Content-Length: " + std::to_string(loc.size())}, loc));
    // Status 0 stands for a connection that ended without any answer.
    EXPECT_EQ(plain.read_response().status, 0);
  }
  // Still 1: the plain request had a valid token and body but never reached the handler.
  EXPECT_EQ(taken, 1);
  // A client that does not trust the certificate never gets through.
  EXPECT_EQ(tls_exchange(server->port(), garbage, request("GET", "/ingest/owntracks", {"Connection: close"})), "");
  server->shutdown();
  serving.join();
}

// A running server with only the OwnTracks handler set, so the phone and observation targets have
// none. Building it directly skips the environment, the Keychain and the bind rule.
class IngestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::IngestOptions o;
    // Short, so that the test with a silent peer ends quickly.
    o.read_timeout = std::chrono::milliseconds(300);
    o.handlers.owntracks = [this](ws::Exchange& ex, const ordered_json& payload, const std::string&) {
      ++accepted_;
      ex.json(ordered_json::array());
    };
    server_ = std::make_unique<ws::IngestServer>("127.0.0.1", 0, "tok", std::move(o));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // Makes serve_forever return. Without it the join would wait forever, and destroying a thread
    // that is still joinable ends the program.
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
  // 200000 bytes in all, well under the body cap, so it is the nesting depth of 100000 against a
  // limit of 256 that gets it refused.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The text around the x's is 7 characters before and 2 after, so 999991 of them give exactly
  // 1000000 bytes, the largest body allowed.
  std::string exact = "{\"a\": \"" + std::string(1000000 - 9, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1000000u);
  // One trailing space is still valid JSON, so only the size can cause the refusal.
  const std::string over = exact + " ";
  // An empty body in a case means that only the status is compared.
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  };
  // The Basic values decode to "user:tok" and to "tok"; the latter has no colon and so presents no
  // password, and the third lacks its padding. The wrong path without a token expects 404, not
  // 401, because the path is checked first.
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
    // A new connection per case, so one refused request cannot disturb the next.
    Client client(server_->port());
    client.send(c.raw);
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Expected on refusals as well as on accepted payloads.
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  }
  // The three are "bearer", "basic" and "exact cap"; no refused request may reach the handler.
  EXPECT_EQ(accepted_, 3);
  // The server is still running here and its threads may add lines.
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quendo ingest: rejected peer=127.0.0.1 reason=wrong_path"),
            log.lines.end());
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quendo ingest: rejected peer=127.0.0.1 reason=unauthorized"),
            log.lines.end());
}

TEST_F(IngestFixture, RefusedBodyIsDrainedAndTheConnectionStaysFramed) {
  const std::string loc = R"({"_type": "location"})";
  Client client(server_->port());
  // The refused request carries a body. If the server left it unread, the second request on this
  // connection would start in the middle of JSON and could not be answered with 200.
  client.send(request("POST", "/ingest/owntracks", {"Authorization: Bearer no", "Content-Length: " + std::to_string(loc.size())}, loc));
  EXPECT_EQ(client.read_response().status, 401);
  client.send(request("POST", "/ingest/owntracks", {"Authorization: Bearer tok", "Content-Length: " + std::to_string(loc.size())}, loc));
  EXPECT_EQ(client.read_response().status, 200);
}

TEST_F(IngestFixture, SilentPeerIsDisconnectedWithoutAnAnswer) {
  Client client(server_->port());
  client.send("POST /ingest/owntracks HTTP/1.1\r\n");   // never finishes its head
  // The fixture's read time-out of 300 ms ends this wait long before the default head deadline of
  // 30 seconds.
  auto r = client.read_response();
  EXPECT_EQ(r.status, 0);
}

// Idle peers cannot pile up on the socket meant for other machines: at the
// cap the one waiting longest is closed so a sender still gets through, a
// head that dribbles in is closed at its deadline, and a kept-alive
// connection that sends nothing is closed at the idle deadline. The read
// time-out is long, so only these bounds can close them.
TEST(IngestBounds, CapEvictsTheLongestWaitingAndDeadlinesCloseIdlePeers) {
  constexpr std::size_t CAP = 8;
  ws::IngestOptions o;
  o.read_timeout = std::chrono::seconds(60);
  o.max_connections = CAP;
  o.head_timeout = std::chrono::milliseconds(400);
  o.idle_timeout = std::chrono::milliseconds(400);
  o.handlers.owntracks = [](ws::Exchange& ex, const ordered_json&, const std::string&) { ex.json(ordered_json::array()); };
  ws::IngestServer server("127.0.0.1", 0, "tok", std::move(o));
  std::thread serving([&] { server.serve_forever(); });
  const std::string loc = R"({"_type": "location", "lat": 1.5, "lon": 2.5, "tst": 1700000000})";
  const std::string post = request("POST", "/ingest/owntracks",
                                   {"Authorization: Bearer tok", "Content-Length: " + std::to_string(loc.size())}, loc);
  // An evicted peer's thread leaves the count once its socket is shut, so
  // the count settles back at the cap within a bound that holds on busy cores.
  // The answer is the count the wait saw: read again, it may already hold a
  // connection accepted since, whose eviction is on its way.
  const auto settles_at_cap = [&] {
    return kavio::testing::peers::wait_until([&] { return server.live_connections() <= CAP; }, std::chrono::seconds(30));
  };
  {
    // Three times the cap of silent peers, then a sender: it is answered and
    // the server holds no more than the cap.
    std::vector<std::unique_ptr<Client>> idle;
    // 24 connections against a cap of 8. Waiting after each one lets its eviction finish before
    // the next arrives.
    for (std::size_t i = 0; i < 3 * CAP; ++i) {
      idle.push_back(std::make_unique<Client>(server.port()));
      EXPECT_TRUE(settles_at_cap()) << server.live_connections();
    }
    Client sender(server.port());
    sender.send(post);
    EXPECT_EQ(sender.read_response().status, 200);
    EXPECT_TRUE(settles_at_cap()) << server.live_connections();
    // The first client has waited longest, so it must be among those closed.
    EXPECT_TRUE(idle.front()->closed_by_peer(30000));
  }
  // Dribbling a byte at a time does not keep a head open past its deadline.
  Client dribble(server.port());
  dribble.send("POST /ingest/owntracks HTTP/1.1\r\n");
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  // The limit of 30 seconds makes a missing deadline fail the test instead of hanging it.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    // A byte without a line end keeps data arriving but never completes the head, so a time-out on
    // single reads would not close this connection.
    dribble.send("X");
    closed = dribble.closed_by_peer(50);
  }
  EXPECT_TRUE(closed);
  // Kept alive after an answer and then silent: closed at the idle deadline.
  Client kept(server.port());
  // A complete request without "Connection: close", so the connection stays open and the idle
  // deadline applies, not the one for heads.
  kept.send(post);
  EXPECT_EQ(kept.read_response().status, 200);
  EXPECT_TRUE(kept.closed_by_peer(30000));
  server.shutdown();
  serving.join();
}

TEST(IngestBounds, ConfiguredCapIsRead) {
  kavio::util::testing::ScopedEnv env{{"QUENDO_INGEST_TOKEN", std::string("tok")}, {"KAVIO_CORE_TOKEN", std::nullopt}};
  ordered_json cfg = ingest_cfg("127.0.0.1");
  cfg["ingest"]["max_connections"] = 2;
  ws::IngestOptions o;
  o.read_timeout = std::chrono::seconds(60);
  // Goes through the start function because that is where max_connections is read from the
  // configuration.
  auto server = ws::start_ingest_server(cfg, std::move(o));
  ASSERT_TRUE(server);
  std::thread serving([&] { server->serve_forever(); });
  std::vector<std::unique_ptr<Client>> idle;
  // Together with the last client this makes seven connections: over the configured cap of 2, but
  // under the default of 64, which would evict nobody.
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Client>(server->port()));
  Client last(server->port());
  // Needs no token, since the path is refused first; the 404 is enough to show that a new client
  // is still served at the cap.
  last.send(request("POST", "/nowhere", {"Content-Length: 0"}));
  EXPECT_EQ(last.read_response().status, 404);
  // An evicted peer leaves the count once its thread sees its socket shut.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return server->live_connections() <= 2u; }, std::chrono::seconds(30)))
      << server->live_connections();
  server->shutdown();
  serving.join();
}

TEST(IngestText, StrictBase64) {
  EXPECT_EQ(ws::strict_base64_decode("dXNlcjp0b2s="), "user:tok");
  // Empty text is valid Base64 for no bytes, which differs from the missing value given for a
  // refusal.
  EXPECT_EQ(ws::strict_base64_decode(""), "");
  // The refusals in turn: 11 characters are not a multiple of 4; a '=' inside the text is not in
  // the alphabet; and the space makes 13 characters, so the length check already fails.
  EXPECT_FALSE(ws::strict_base64_decode("dXNlcjp0b2s"));
  EXPECT_FALSE(ws::strict_base64_decode("dXN=cjp0"));
  EXPECT_FALSE(ws::strict_base64_decode("dXNl cjp0b2s="));
  // The object counts 1 and the two arrays make 3; the brackets inside the string are skipped.
  EXPECT_EQ(ws::json_depth("{\"a\": \"[[[\", \"b\": [[1]]}"), 3u);
}

}  // namespace
