/*
 * Runs a real WindowServer on a local port and talks to it over sockets, checking status, headers,
 * body text and whether the connection stays open. The fixture lays out a temporary home with a
 * few web files; start() builds the server and runs serve_forever() on a second thread, and
 * TearDown() ends that thread before the members go. Tests send requests through Client, then
 * often open the same database file themselves to plant rows or to read what a route stored. Two
 * tests that need their own configuration build a server by hand. Handlers and test share the log
 * and the /api/day gate, each under its own mutex. The port is known after start(), so host() and
 * anything built from it must come later.
 */
#include "webserver/window_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "graph/graph.hpp"
#include <thread>

#include "store/db.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/testing.hpp"
#include "util/yaml.hpp"
#include "webserver/static_files.hpp"
#include "webserver/test_client.hpp"

namespace ws = kavio::webserver;
using ws::testing::Client;
using ws::testing::request;
using nlohmann::ordered_json;

namespace {

// Several tests spell this value out in raw cookies and in a percent-encoded /auth target, so a
// change here has to be carried over to them.
constexpr const char* TOKEN = "tok123";

// GoogleTest makes a new fixture object for each test, so files, database, log and gate flags
// never carry over from one test to the next.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before any server exists, so whatever looks up the home folder or the
    // keychain while make_server runs already sees the temporary one.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");   // never the developer's real keyring
    webui_ = (home_ / "webui").string();
    // Creates the parent folders first, so a nested name such as vendor/fonts/dm-mono-400.woff2
    // can be written into an empty web folder.
    auto put = [&](const std::string& rel, const std::string& text) {
      std::filesystem::create_directories(std::filesystem::path(webui_ + "/" + rel).parent_path());
      kavio::util::write_file_atomic(webui_ + "/" + rel, text, 0644);
    };
    // Just a handful of the names in the static table get a file. The rest stay absent on purpose:
    // FrameTable asks for /canvas.js and expects 404.
    put("living-canvas.html", "<html>main</html>");
    put("settings.js", "let s=1;");
    put("styles.css", "body{}");
    put("vendor/fonts/dm-mono-400.woff2", "w2");
    put("vendor/living-fonts/familjen-grotesk.ttf", "ttf");
    put("vendor/graph-engine/LICENSES.txt", "MIT");
    put("welcome/sharpie-2-23.svg", "<svg/>");
    db_ = (home_ / "data" / "quendo.db").string();
    // The sink is called from the server's side while the test thread may be reading log_, hence
    // the lock. It captures this, so it must be taken out again before the fixture dies.
    kavio::webserver::set_log_sink([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(l);
    });
  }
  // The server stops first and the sink goes second, so no handler is still running when the sink
  // that points at this fixture is replaced. This also runs after a failed ASSERT, which leaves
  // just the test body.
  void TearDown() override {
    stop();
    kavio::webserver::set_log_sink({});
  }

  // The default signs the server with TOKEN. Passing std::nullopt builds one without a token,
  // which turns the gate off and makes /auth refuse.
  void start(std::optional<std::string> token = std::string(TOKEN)) {
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so tests can run side by side. The real number is
    // read back from the server below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = token;
    p.webui_dir = webui_;
    // Routes that exist for the tests alone: one echoes the body length, the others throw, so that
    // the mapping from exception to answer can be seen from outside. Busy errors come out as 503
    // on POST but as a plain 500 on GET, and /api/chat has a text of its own.
    p.extra_post_routes = {
        {"/test/echo", ws::RouteMatch::Target,
         [](ws::WindowServer&, ws::Exchange& ex) {
           auto body = ex.read_body();
           // An empty result means the body was refused, for example for being over the cap. The
           // client still gets its 413 or 400, so the handler must not add a second answer.
           if (!body) return;
           ex.json(ordered_json{{"length", body->size()}});
         }},
        {"/test/busy", ws::RouteMatch::Path,
         [](ws::WindowServer&, ws::Exchange&) { throw kavio::store::SqliteError(5, "database is locked"); }},
        {"/api/chat", ws::RouteMatch::Target,
         [](ws::WindowServer&, ws::Exchange&) { throw kavio::store::SqliteError(6, "database table is locked"); }},
        {"/test/boom", ws::RouteMatch::Path,
         [](ws::WindowServer&, ws::Exchange&) { throw std::runtime_error("https://feed.example/secret"); }},
    };
    // The same two failures for GET, plus a /api/day handler that stops halfway so that a test can
    // act while the read is in progress.
    p.extra_get_routes = {
        {"/test/busy", ws::RouteMatch::Target,
         [](ws::WindowServer&, ws::Exchange&) { throw kavio::store::SqliteError(5, "database is locked"); }},
        {"/test/boom", ws::RouteMatch::Path,
         [](ws::WindowServer&, ws::Exchange&) { throw std::runtime_error("message text of the owner"); }},
        {"/api/day", ws::RouteMatch::Target,
         [this](ws::WindowServer&, ws::Exchange& ex) {
           // Tells the test that the handler has been entered, then waits for leave to go on.
           // wait() lets go of gate_mu_ while it sleeps, so the test can take the mutex to read
           // inside_ and set released_.
           std::unique_lock<std::mutex> lock(gate_mu_);
           inside_ = true;
           gate_cv_.notify_all();
           // released_ is never set back, so once the gate is open later calls pass straight
           // through. The predicate also covers a release that comes before the wait begins.
           gate_cv_.wait(lock, [&] { return released_; });
           ex.json(ordered_json{{"day", 1}});
         }},
    };
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    // Read before the serving thread starts, so port_ is settled by the time start() returns and
    // needs no lock.
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // shutdown() makes serve_forever() return, join() waits for that, and then the server may be
  // destroyed. Resetting it earlier would pull the object away from under the running thread. With
  // no server the call does nothing, so a test that never reached start() still tears down.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
    server_.reset();
  }

  // Uses port_, which is 0 until start() has run, so a header built too early names the wrong
  // port.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  std::string cookie() const { return std::string("Cookie: kavio_session=") + TOKEN; }
  // One signed-in POST of a JSON body on a fresh connection.
  auto post_json(const std::string& path, const std::string& body) {
    Client cl(port_);
    cl.send(request("POST", path, {host(), cookie(), "Content-Length: " + std::to_string(body.size())}, body));
    return cl.read_response();
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // environment, the server and everything else that refers to paths in it.
  kavio::testing::TempDir home_;
  kavio::testing::ScopedEnv env_;
  std::string webui_, db_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards log_. A test that reads the log while the server runs has to take it too.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  // Both flags are guarded by gate_mu_. The handler sets inside_ and the test sets released_;
  // neither is reset, so the gate works once per test.
  bool inside_ = false, released_ = false;
};

// One row of the frame table. raw goes out byte for byte, so a row can also hold a broken head,
// such as one with bare line feeds.
struct Case {
  std::string name;
  std::string raw;
  int status;
  std::string body_has;      // substring of the body ("" = any)
  bool closed;               // the server closes after the answer
};

// Sends each row on a connection of its own and checks the answer as well as the state the
// connection is left in. A row that keeps the connection open must be followed by a second answer,
// which fails if the first left unread bytes behind.
TEST_F(WindowFixture, FrameTable) {
  // Entries whose files are not regular files: a FIFO would hold a blocking
  // open forever.
  ASSERT_EQ(::mkfifo((webui_ + "/state.js").c_str(), 0600), 0);
  // The link points at a regular file in the same folder that is served under its own name. The
  // 404 for /inside.js therefore does not come from a missing target.
  std::filesystem::create_symlink(webui_ + "/settings.js", webui_ + "/inside.js");
  std::filesystem::create_directories(webui_ + "/dayline.js");
  start();
  // Needed for the Host and Origin rows. A Host may leave the port out, while an Origin has to
  // carry this server's own port: the same address with port 1 is refused.
  const std::string P = std::to_string(port_);
  // Rows without C meet the token gate. /api/product?v=1 gets past it and then finds no route, so
  // 404, while /api/product/ is stopped at the gate with 401. A 401 from the gate closes the
  // connection; a 401 from /auth leaves it open.
  const std::string H = host(), C = cookie();
  // Exactly 65536 bytes, the largest body accepted. The row over the cap announces 65537 but sends
  // these same 65536, so the 413 has to come from the header alone; a server that waited for the
  // last byte would hang.
  const std::string big(65536, 'x');
  // The rows also pin the order of the checks. Two Host headers give 400 and not 403, even when
  // both are right, so the head is judged before the Host guard. PUT with a foreign Host and no
  // cookie gives 501, so the method is judged before Host and token. With two session cookies, a
  // wrong one followed by the right one still signs in.
  const std::vector<Case> cases = {
      // Host guard
      {"host localhost:port", request("GET", "/api/health", {"Host: localhost:" + P, C}), 200, "\"db\": \"ok\"", false},
      {"host bare ip", request("GET", "/api/health", {"Host: 127.0.0.1", C}), 200, "", false},
      {"host [::1]:port", request("GET", "/api/health", {"Host: [::1]:" + P, C}), 200, "", false},
      {"host [::1] bare", request("GET", "/api/health", {"Host: [::1]", C}), 403, "forbidden host", false},
      {"host capitals", request("GET", "/api/health", {"Host: LOCALHOST", C}), 403, "forbidden host", false},
      {"host missing", request("GET", "/api/health", {C}), 403, "forbidden host", false},
      {"host foreign", request("GET", "/api/health", {"Host: evil.example", C}), 403, "forbidden host", false},
      // Origin: this very server only
      {"origin same", request("GET", "/api/health", {H, C, "Origin: http://127.0.0.1:" + P}), 200, "", false},
      {"origin localhost same port", request("GET", "/api/health", {H, C, "Origin: http://localhost:" + P}), 200, "", false},
      {"origin other port", request("GET", "/api/health", {H, C, "Origin: http://127.0.0.1:1"}), 403, "forbidden origin", false},
      {"origin null", request("GET", "/api/health", {H, C, "Origin: null"}), 403, "forbidden origin", false},
      {"origin https", request("GET", "/api/health", {H, C, "Origin: https://127.0.0.1:" + P}), 403, "forbidden origin", false},
      {"origin foreign", request("GET", "/api/health", {H, C, "Origin: http://evil.example:" + P}), 403, "forbidden origin", false},
      // Token gate
      {"cookie missing", request("GET", "/api/health", {H}), 401, "authentication required", true},
      {"cookie wrong", request("GET", "/api/health", {H, "Cookie: kavio_session=nope"}), 401, "", true},
      {"cookie after another", request("GET", "/api/health", {H, "Cookie: a=1; kavio_session=tok123"}), 200, "", false},
      {"cookie duplicated", request("GET", "/api/health", {H, "Cookie: kavio_session=bad; kavio_session=tok123"}), 200, "", false},
      {"cookie non-ascii", request("GET", "/api/health", {H, "Cookie: kavio_session=t\xc3\xb6k123"}), 401, "", true},
      {"static needs cookie", request("GET", "/settings.js", {H}), 401, "", true},
      {"auth right", request("GET", "/auth?token=tok123", {H}), 200, "<html>main</html>", false},
      {"auth wrong", request("GET", "/auth?token=bad", {H}), 401, "bad token", false},
      {"auth empty", request("GET", "/auth?token=", {H}), 401, "bad token", false},
      {"auth missing", request("GET", "/auth", {H}), 401, "bad token", false},
      {"product exempt", request("GET", "/api/product", {H}), 200, "\"product\": \"kavio-core\"", false},
      {"product with query", request("GET", "/api/product?v=1", {H}), 404, "not found", false},
      {"product trailing slash", request("GET", "/api/product/", {H}), 401, "", true},
      {"auth trailing slash", request("GET", "/auth/", {H}), 401, "authentication required", true},
      {"health with lone ?", request("GET", "/api/health?", {H, C}), 404, "", false},
      // Body limits
      {"body at cap", request("POST", "/test/echo", {H, C, "Content-Length: 65536"}, big), 200, "\"length\": 65536", false},
      {"body over cap", request("POST", "/test/echo", {H, C, "Content-Length: 65537"}, big), 413, "body too large", true},
      {"length minus one", request("POST", "/test/echo", {H, C, "Content-Length: -1"}), 400, "invalid Content-Length", true},
      {"length letters", request("POST", "/test/echo", {H, C, "Content-Length: abc"}), 400, "invalid Content-Length", true},
      {"length missing", request("POST", "/test/echo", {H, C}), 200, "\"length\": 0", false},
      {"two lengths", request("POST", "/test/echo", {H, C, "Content-Length: 1", "Content-Length: 2"}, "ab"), 400, "invalid Content-Length", true},
      {"chunked refused", request("POST", "/test/echo", {H, C, "Transfer-Encoding: chunked"}, "0\r\n\r\n"), 400, "Transfer-Encoding", true},
      // Methods
      {"put", request("PUT", "/api/health", {H, C}), 501, "", true},
      {"options", request("OPTIONS", "/api/health", {H, C}), 501, "", true},
      {"put foreign host", request("PUT", "/api/health", {"Host: evil.example"}), 501, "", true},
      {"malformed line", "GET /x\r\n\r\n", 400, "bad request", true},
      {"folded header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n x\r\n\r\n", 400, "bad request", true},
      {"two hosts", request("GET", "/api/health", {H, "Host: evil.example", C}), 400, "bad request", true},
      {"two local hosts", request("GET", "/api/health", {H, H, C}), 400, "bad request", true},
      {"bare LF head", "GET /api/product HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "bad request", true},
      {"bare LF after CRLF lines", "GET /api/product HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", 400, "bad request", true},
      // Failure mapping
      {"post busy", request("POST", "/test/busy", {H, C}), 503, "\"code\": \"local_storage_busy\", \"retryable\": true", false},
      {"chat busy", request("POST", "/api/chat", {H, C}), 503, "Your saved turn can be resumed.", false},
      {"get busy", request("GET", "/test/busy", {H, C}), 500, "internal error", false},
      {"phone key", request("POST", "/api/setup/phone-key", {H, C, "Content-Length: 2"}, "{}"), 410, "Pair the Kavio iPhone app", false},
      {"post unknown", request("POST", "/api/unknown", {H, C}), 404, "not found", false},
      // Whole-target rows: a query string misses them
      {"correction with query", request("POST", "/api/mind/correct?x=1", {H, C, "Content-Length: 2"}, "{}"), 404, "not found", false},
      {"graph reject with query", request("POST", "/api/graph/reject?", {H, C, "Content-Length: 2"}, "{}"), 404, "not found", false},
      // Redirects
      {"redirect mind", request("GET", "/mind?qid=5&x=1", {H, C}), 308, "", false},
      // Static
      {"static missing file", request("GET", "/canvas.js", {H, C}), 404, "not found", false},
      {"no traversal", request("GET", "/../living-canvas.html", {H, C}), 404, "not found", false},
      {"fifo is no file", request("GET", "/state.js", {H, C}), 404, "not found", false},
      {"link is no file", request("GET", "/inside.js", {H, C}), 404, "not found", false},
      {"folder is no file", request("GET", "/dayline.js", {H, C}), 404, "not found", false},
  };
  // A fresh connection for each row keeps one that ends in a close from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port_);
    cl.send(c.raw);
    auto r = cl.read_response();
    EXPECT_EQ(r.status, c.status);
    if (!c.body_has.empty()) {
      EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    }
    // Refusals are held to the same headers as good answers. Without a Content-Length a client on
    // a kept connection could not tell where the body ends.
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    EXPECT_TRUE(r.header("Content-Length").has_value());
    if (c.closed) {
      EXPECT_TRUE(cl.closed_by_peer());
    } else {
      // Kept alive and still framed: the next request is answered.
      cl.send(request("GET", "/api/product", {H}));
      // /api/product needs no cookie, so this follow-up works after the rows without one too, and
      // a failure here points at the framing and not at the gate.
      EXPECT_EQ(cl.read_response().status, 200);
    }
  }
}

// The request carries no cookie and still gets 501 and not 401, so the method is refused before
// the token is looked at.
TEST_F(WindowFixture, HeadIsRefusedWithoutABody) {
  start();
  Client cl(port_);
  cl.send(request("HEAD", "/", {host()}));
  // In HTTP an answer to HEAD has no body, whatever its Content-Length says. The argument tells
  // the client not to wait for one.
  auto r = cl.read_response(true);
  EXPECT_EQ(r.status, 501);
  EXPECT_TRUE(cl.closed_by_peer());
}

// Signing in must not depend on the page being there: with the file gone the answer is still 200
// and sets the cookie, with an empty body.
TEST_F(WindowFixture, AuthSetsTheCookieInOrderEvenWithoutThePage) {
  std::filesystem::remove(webui_ + "/living-canvas.html");
  start();
  Client cl(port_);
  // The token is percent-decoded before it is compared: %31 is 1 and %32 is 2, so tok%31%323
  // becomes tok123.
  cl.send(request("GET", "/auth?token=tok%31%323", {host()}));
  auto r = cl.read_response();
  ASSERT_EQ(r.status, 200);
  // Stops the test before the indexed reads below could run past the end of the header list. They
  // go by position because the order is part of what is checked.
  ASSERT_GE(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], std::make_pair(std::string("Content-Type"), std::string("text/html; charset=utf-8")));
  // The cookie holds the decoded token, not the text from the query. HttpOnly hides it from page
  // scripts, and Path=/ makes the browser send it to API and static paths alike.
  EXPECT_EQ(r.headers[1].second, "kavio_session=tok123; HttpOnly; SameSite=Lax; Path=/");
  EXPECT_EQ(r.headers[2], std::make_pair(std::string("Content-Length"), std::string("0")));
  EXPECT_EQ(r.headers[3].second, "no-store");
}

// The handshake proves the token to a client's fresh nonce and only then.
TEST_F(WindowFixture, ProductAnswersTheTokenProofForANonce) {
  start();
  // 32 characters, a length the server accepts. The 3 and 257 characters further down are both
  // turned away.
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // An empty proof means the header must be absent. A nonce of the wrong length is no error: the
  // answer is still 200 with the normal body, just without a proof.
  struct ProofCase {
    const char* name;
    std::vector<std::string> headers;
    std::optional<std::string> proof;
  } cases[] = {
      {"nonce", {"X-Kavio-Nonce: " + nonce}, kavio::util::hmac_sha256_hex(TOKEN, nonce)},
      {"no nonce", {}, std::nullopt},
      {"short nonce", {"X-Kavio-Nonce: abc"}, std::nullopt},
      {"long nonce", {"X-Kavio-Nonce: " + std::string(257, 'a')}, std::nullopt},
  };
  // The expected proof is an HMAC over the nonce, keyed by the shared token. A client that knows
  // the token can work out the same value and so recognise the server without the token being
  // sent.
  for (const auto& c : cases) {
    Client cl(port_);
    std::vector<std::string> headers = {host()};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    cl.send(request("GET", "/api/product", headers));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, 200) << c.name;
    // Comparing two optionals covers both directions in one check: a proof that is missing, and a
    // proof that should not be there.
    std::optional<std::string> proof;
    for (const auto& [k, v] : r.headers)
      if (k == "X-Kavio-Proof") proof = v;
    EXPECT_EQ(proof, c.proof) << c.name;
    EXPECT_NE(r.body.find("\"product\": \"kavio-core\""), std::string::npos) << c.name;
  }
}

// Both requests use one connection, so this also shows that a refused /auth leaves it open. The
// health read then passes without a cookie because there is no token to ask for.
TEST_F(WindowFixture, WithoutTokenEveryAuthFailsAndNothingIsGated) {
  start(std::nullopt);
  Client cl(port_);
  cl.send(request("GET", "/auth?token=x", {host()}));
  EXPECT_EQ(cl.read_response().status, 401);
  cl.send(request("GET", "/api/health", {host()}));
  EXPECT_EQ(cl.read_response().status, 200);
}

TEST_F(WindowFixture, ARefusedBodyCannotSmuggleASecondRequest) {
  start();
  // A complete, signed-in request used as the body of another. If its bytes were taken for the
  // next request, they would earn a 200 with the health text.
  const std::string inner = request("GET", "/api/health", {host(), cookie()});
  const std::string len = "Content-Length: " + std::to_string(inner.size());
  // Three ways to answer without the handler reading the body: no such route, a Host refused up
  // front, and a static GET that has no use for one. The second has no cookie and gets 403, so the
  // Host guard comes before the token gate.
  const std::vector<std::pair<std::string, int>> outers = {
      {request("POST", "/api/unknown", {host(), cookie(), len}, inner), 404},
      {request("POST", "/test/echo", {"Host: evil.example", len}, inner), 403},
      {request("GET", "/settings.js", {host(), cookie(), len}, inner), 200},
  };
  for (const auto& [outer, status] : outers) {
    SCOPED_TRACE(status);
    Client cl(port_);
    cl.send(outer);
    auto first = cl.read_response();
    // The outer request's own answer, the body skipped unread.
    EXPECT_EQ(first.status, status);
    // The static row is checked by content as well, since a bare 200 could also have come from the
    // inner health request.
    if (status == 200) {
      EXPECT_EQ(first.body, "let s=1;");
    }
    // Product and health answers have different bodies, so the reply to this request shows which
    // one the server took as next.
    cl.send(request("GET", "/api/product", {host()}));
    auto second = cl.read_response();
    // The next answer is the product handshake, never the smuggled health read.
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find("kavio-core"), std::string::npos) << second.body;
  }
}

TEST_F(WindowFixture, PipelinedAndHttp10Connections) {
  start();
  {
    Client cl(port_);
    // Both requests leave in one send. The server may read past the end of the first head, and has
    // to keep those extra bytes for the second request.
    cl.send(request("GET", "/api/product", {host()}) + request("GET", "/api/health", {host(), cookie()}));
    EXPECT_NE(cl.read_response().body.find("kavio-core"), std::string::npos);
    EXPECT_NE(cl.read_response().body.find("\"db\": \"ok\""), std::string::npos);
  }
  {
    Client cl(port_);
    // An HTTP/1.0 connection closes after the answer unless the client asks otherwise.
    cl.send("GET /api/product HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(cl.read_response().header("Connection").value_or(""), "close");
    EXPECT_TRUE(cl.closed_by_peer());
  }
  {
    Client cl(port_);
    cl.send("GET /api/product HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    // With HTTP/1.0 staying open has to be agreed on, so the server must say keep-alive in return.
    // The second request proves that it means it.
    EXPECT_EQ(cl.read_response().header("Connection").value_or(""), "keep-alive");
    cl.send("GET /api/product HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(cl.read_response().status, 200);
  }
}

TEST_F(WindowFixture, ProductHandshake) {
  start();
  // Taken from the database and not written as a number, so a new migration does not break this
  // test. The connection is closed again when the lambda returns.
  const int version = [&] {
    auto db = kavio::store::open_db(db_);
    return db.user_version();
  }();
  Client cl(port_);
  cl.send(request("GET", "/api/product", {host()}));
  auto r = cl.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  // Compares the whole text, so the order of the keys and the space after each colon are fixed as
  // well.
  EXPECT_EQ(r.body, "{\"product\": \"kavio-core\", \"api_version\": 1, \"core_version\": \"0.1.0-dev\", "
                    "\"schema_version\": " + std::to_string(version) + "}");
  // Boot stamp written by make_server.
  auto db = kavio::store::open_db(db_);
  EXPECT_TRUE(kavio::store::kv_get(db, "core.boot_at").has_value());
}

// The schema version has to come from the database as SQLite sees it, write-ahead log included.
// The header of the main file alone would lag behind a fresh migration.
TEST_F(WindowFixture, ProductReportsAMigrationAtOnceEvenWhileItIsInTheLog) {
  start();
  // Asks over a new connection each time. at() throws when the key is missing, so a changed answer
  // cannot pass for version 0.
  auto schema_version = [&] {
    Client cl(port_);
    cl.send(request("GET", "/api/product", {host()}));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, 200);
    return ordered_json::parse(r.body).at("schema_version").get<int>();
  };
  const int before = schema_version();
  {
    auto db = kavio::store::open_db(db_);
    EXPECT_EQ(db.user_version(), before);
    // A newer migration committed, its page 1 still only in the log.
    db.exec("PRAGMA wal_autocheckpoint=0");
    // With automatic checkpoints off, this commit stays in the -wal file and the main file keeps
    // the old number. If before is 12, a read of the main file alone would still say 12, while the
    // answer must be 13.
    db.exec("PRAGMA user_version=" + std::to_string(before + 1));
    // Checks the setup itself: with an empty log the next line would no longer test what it is
    // meant to.
    ASSERT_GT(std::filesystem::file_size(db_ + "-wal"), 0u);
    // Asked while db is still open, because closing the last connection would move the log into
    // the main file.
    EXPECT_EQ(schema_version(), before + 1);
  }
  // Checkpointed on close: the main file alone answers the same.
  EXPECT_EQ(schema_version(), before + 1);
}

// The file is taken away while the server runs. The 500 shows that the answer is not given from a
// version remembered since start.
TEST_F(WindowFixture, ProductWithoutDatabaseIs500) {
  start();
  std::filesystem::remove(db_);
  Client cl(port_);
  cl.send(request("GET", "/api/product", {host()}));
  EXPECT_EQ(cl.read_response().status, 500);
}

TEST_F(WindowFixture, RedirectsCarryOnlyTheListedKeys) {
  start();
  // Query keys a page does not know are dropped, as are empty values. Values of one key are
  // grouped where that key first appeared: ref=a, qid=1, ref=b, an empty qid and section=x+y come
  // out as ref=a, ref=b, qid=1, section=x+y, with the plus sign untouched. /setup and /companion
  // use 302, a temporary redirect; the others use 308, which a browser may remember.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"/mind?qid=5&x=1", 308, "/?surface=mind&qid=5"},
      {"/settings?qid=7&ref=a&foo=1", 308, "/?surface=settings&qid=7&ref=a"},
      {"/settings?ref=a&qid=1&ref=b&qid=&section=x+y", 308, "/?surface=settings&ref=a&ref=b&qid=1&section=x+y"},
      {"/setup?qid=5", 302, "/?surface=settings#sources"},
      {"/companion", 302, "/?surface=settings#phone-section"},
      {"/field?qid=5", 308, "/"},
      {"/dayline", 308, "/?surface=calendar"},
  };
  for (const auto& [target, code, location] : cases) {
    SCOPED_TRACE(target);
    Client cl(port_);
    cl.send(request("GET", target, {host(), cookie()}));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.header("Location").value_or(""), location);
    // A zero length is stated outright, so the client does not wait for a body on a connection
    // that stays open.
    EXPECT_EQ(r.header("Content-Length").value_or(""), "0");
  }
}

TEST_F(WindowFixture, StaticContentTypes) {
  start();
  // Pins the size of the table. Adding or removing a static entry means changing this number too,
  // so no file becomes reachable unnoticed.
  EXPECT_EQ(ws::STATIC().size(), 175u);
  // One row for each kind of file, by its ending, and two paths, / and /canvas, that lead to the
  // same page.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/", "text/html; charset=utf-8", "<html>main</html>"},
      {"/canvas", "text/html; charset=utf-8", "<html>main</html>"},
      {"/settings.js", "text/javascript; charset=utf-8", "let s=1;"},
      {"/styles.css", "text/css; charset=utf-8", "body{}"},
      {"/vendor/fonts/dm-mono-400.woff2", "font/woff2", "w2"},
      {"/vendor/living-fonts/familjen-grotesk.ttf", "font/ttf", "ttf"},
      {"/vendor/graph-engine/LICENSES.txt", "text/plain; charset=utf-8", "MIT"},
      {"/welcome/sharpie-2-23.svg", "image/svg+xml", "<svg/>"},
  };
  Client cl(port_);   // one kept-alive connection for all of them
  for (const auto& [path, type, body] : cases) {
    SCOPED_TRACE(path);
    cl.send(request("GET", path, {host(), cookie()}));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), type);
    EXPECT_EQ(r.body, body);
  }
  // Edited on disk: served fresh on the next request.
  kavio::util::write_file_atomic(webui_ + "/settings.js", "let s=2;", 0644);
  cl.send(request("GET", "/settings.js", {host(), cookie()}));
  EXPECT_EQ(cl.read_response().body, "let s=2;");
}

// While one /api/day read is running, a second is turned away with 503 and not queued. The order
// is forced by the gate and not by sleeping.
TEST_F(WindowFixture, SnapshotLockRefusesASecondRead) {
  start();
  // Needs a thread of its own, since read_response() blocks until the gate opens further down.
  std::thread first([&] {
    Client cl(port_);
    cl.send(request("GET", "/api/day", {host(), cookie()}));
    EXPECT_EQ(cl.read_response().status, 200);
  });
  {
    std::unique_lock<std::mutex> lock(gate_mu_);
    // Without this wait the second request could arrive first and be the one that enters the
    // handler. The predicate makes it harmless if the notification came before the wait began.
    gate_cv_.wait(lock, [&] { return inside_; });
  }
  {
    Client cl(port_);
    // The query string makes no difference: the lock goes by the path. Had this request reached
    // the handler, it would hang at the gate instead of getting its 503.
    cl.send(request("GET", "/api/day?x=1", {host(), cookie()}));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("This read is still in progress; retry shortly."), std::string::npos);
  }
  {
    std::lock_guard<std::mutex> lock(gate_mu_);
    // Set under the mutex, so the change cannot slip in between the handler's test of the flag and
    // its going to sleep, which would lose the wake-up.
    released_ = true;
  }
  gate_cv_.notify_all();
  first.join();
  Client cl(port_);
  // The gate is open by now, so the handler returns at once. The 200 shows that the first read
  // gave the lock back when it ended.
  cl.send(request("GET", "/api/day", {host(), cookie()}));
  EXPECT_EQ(cl.read_response().status, 200);
}

// The routes throw with a link and with a private-looking message, and the request carries a query
// string. None of these may turn up in the log.
TEST_F(WindowFixture, FailureLinesNameThePathTypeAndCodeOnly) {
  start();
  for (const auto& method : {"GET", "POST"}) {
    Client cl(port_);
    cl.send(request(method, "/test/boom?feed=https%3A%2F%2Fx", {host(), cookie()}));
    EXPECT_EQ(cl.read_response().status, 500);
  }
  Client cl(port_);
  cl.send(request("POST", "/test/busy?q=1", {host(), cookie()}));
  EXPECT_EQ(cl.read_response().status, 503);
  // Nothing here waits for the log, so the check relies on each line having been written by the
  // time its answer was read. The lock is needed because the server thread is still alive.
  std::lock_guard<std::mutex> lock(log_mu_);
  // Exactly three lines: one for each failure and none from starting up. It also has to hold
  // before the indexed reads below.
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0], "quendo serve: /test/boom failed: std::runtime_error (internal_error)");
  // GET and POST threw different messages, yet the two lines are equal: what was thrown leaves
  // only its type.
  EXPECT_EQ(log_[1], log_[0]);
  // The route appears without its ?q=1. Code 5 is SQLite's SQLITE_BUSY, the number the test route
  // threw.
  EXPECT_EQ(log_[2], "quendo serve: sqlite contention route=/test/busy exception_depth=0 "
                     "exception_type=kavio::store::SqliteError sqlite_errorcode=5 sqlite_errorname=SQLITE_BUSY "
                     "caller_stack=None");
}

// Health must tell the truth about writing and not just about reading, and must recover by itself
// once the lock is free.
TEST_F(WindowFixture, HealthReportsUnavailableWhileTheWriteLockIsHeld) {
  start();
  auto health = [&] {
    Client cl(port_);
    cl.set_timeout(120);   // the probe waits out the store's busy time-out
    cl.send(request("GET", "/api/health", {host(), cookie()}));
    return cl.read_response();
  };
  auto ok = health();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\": true, \"db\": \"ok\", \"voice\": {\"tts\": false, \"stt\": false}}");
  {
    // Another connection holds the write lock for longer than the busy
    // time-out lasts.
    auto holder = kavio::store::open_db(db_);
    // Takes the write lock without changing anything. In write-ahead mode readers are not held up
    // by this, so the probe has to attempt a write lock of its own to notice.
    holder.begin_immediate();
    auto r = health();
    // The status stays 200 even when the database is not available; callers have to look at ok and
    // db in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\": false, \"db\": \"unavailable\", \"voice\": {\"tts\": false, \"stt\": false}}");
    holder.rollback();
  }
  // The same text as before the lock, so one failed probe leaves no lasting mark.
  EXPECT_EQ(health().body, ok.body);
}

// The calls build on each other: remaining counts the names still undecided, and goes from 2 to 1
// to 0 as the two planted rows are settled.
TEST_F(WindowFixture, MindNamesVerdict) {
  start();
  {
    auto db = kavio::store::open_db(db_);
    db.exec("INSERT INTO quarantine(id, surface_form, guessed_kind) VALUES (5, 'Ann', 'PERSON'), (6, 'Leeds', 'LOCATION')");
    db.commit();
  }
  auto post = [&](const std::string& body) { return post_json("/api/mind/names", body); };
  // A JSON true is not taken for the number 1, and further down 5.0 is refused as well: the id
  // must be a whole number.
  EXPECT_EQ(post("{\"id\": true}").body, "{\"error\": \"id must be a number\"}");
  EXPECT_EQ(post("[1]").body, "{\"error\": \"expected JSON {id, know}\"}");
  EXPECT_EQ(post("{\"id\": 5.0}").status, 400);
  // know is the text yes here and not a boolean, and the role has spaces around it; both are
  // accepted.
  auto r = post("{\"id\": 5, \"know\": \"yes\", \"role\": \"  friend  \"}");
  EXPECT_EQ(r.status, 200);
  // rfind() with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix. The exact alias is left open.
  EXPECT_EQ(r.body.rfind("{\"ok\": true, \"alias\": \"[[", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"remaining\": 1}"), std::string::npos) << r.body;
  // The same id a second time is no longer found, since the first verdict settled it.
  EXPECT_EQ(post("{\"id\": 5, \"know\": true}").status, 404);
  // Saying no also settles the name, but creates no alias, so the field is null.
  EXPECT_EQ(post("{\"id\": 6, \"know\": false}").body, "{\"ok\": true, \"alias\": null, \"remaining\": 0}");
}

// A refused role must leave nothing behind, neither an entity nor a used-up alias number nor a
// settled name, so the owner can try again.
TEST_F(WindowFixture, MindNamesRefusesARoleThatHoldsTheName) {
  start();
  {
    auto db = kavio::store::open_db(db_);
    db.exec("INSERT INTO quarantine(id, surface_form, guessed_kind) VALUES (7, 'Jane Doe', 'PERSON')");
    db.commit();
  }
  auto post = [&](const std::string& body) { return post_json("/api/mind/names", body); };
  auto r = post("{\"id\": 7, \"know\": true, \"role\": \"my sister Jane Doe\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\": \"Use a word for who this is to you, not a name.\"}");
  {
    // Looks at the tables directly, since the answer alone would not show a half-finished write.
    // The connection closes at the end of the block, before the next post.
    auto db = kavio::store::open_db(db_);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM entities"), 0);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM alias_seq"), 0);
    EXPECT_EQ(db.scalar_int("SELECT resolved FROM quarantine WHERE id = 7"), 0);
  }
  // The same id goes through with a plain word. The alias gets number 1, so the refused attempt
  // did not use up a number.
  EXPECT_EQ(post("{\"id\": 7, \"know\": true, \"role\": \"sister\"}").body,
            "{\"ok\": true, \"alias\": \"[[Sister1]]\", \"remaining\": 0}");
}

TEST_F(WindowFixture, ConnectionsAddRegistersDisabledOrRefuses) {
  start();
  auto post = [&](const std::string& body) {
    Client cl(port_);
    cl.send(request("POST", "/api/connections/add",
                    {host(), cookie(), "Content-Length: " + std::to_string(body.size())}, body));
    return cl.read_response();
  };
  // Each shape breaks one thing: no object at all, a number as id, no manifest, a list as
  // manifest, and text that is not JSON. They share one error text, so the checks run before the
  // manifest is looked into.
  for (const char* shape : {"[]", "{\"id\": 1, \"manifest\": {}}", "{\"id\": \"demo\"}",
                            "{\"id\": \"demo\", \"manifest\": []}", "not json"}) {
    auto r = post(shape);
    EXPECT_EQ(r.status, 400) << shape;
    EXPECT_EQ(r.body, "{\"error\": \"expected JSON {id, manifest}\"}") << shape;
  }
  // A bare command name is refused because it would have to be looked up, and could fetch a
  // package when run.
  auto bad = post(R"({"id": "demo", "manifest": {"transport": "stdio", "location": "local", "command": "npx"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\": \"Use an installed absolute executable path; no automatic package downloads\"}");
  // The same manifest with an absolute path is accepted. The connection is registered disabled, so
  // adding it does not yet turn it on.
  auto ok = post(R"({"id": "demo", "manifest": {"transport": "stdio", "location": "local", "command": "/usr/bin/x"}})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.rfind("{\"ok\": true, \"connections\": [{\"id\": \"demo\", \"enabled\": 0, \"state\": \"disabled\"", 0),
            0u)
      << ok.body;
  auto db = kavio::store::open_db(db_);
  // One row in total, so none of the refused posts left anything in the table.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM mcp_connections"), 1);
}

// With a cap of one, a newcomer is not refused: the idle connection is closed to make room for it.
TEST(WindowState, TheConnectionCapIsASetting) {
  kavio::testing::TempDir home;
  kavio::testing::ScopedEnv env{{"HOME", home.str()}};
  ws::ServerParams p;
  p.port = 0;
  p.db_path = (home / "q.db").string();
  // nlohmann reads a list of key and value pairs as an object, hence the doubled braces. This is
  // {"serve": {"max_connections": 1}}.
  auto s = ws::make_server(ordered_json{{"serve", {{"max_connections", 1}}}}, std::move(p));
  std::thread serving([&] { s->serve_forever(); });
  const std::string get = request("GET", "/api/product", {"Host: 127.0.0.1"});
  Client first(s->port());
  first.send(get);
  // The first answer is read before the second client connects, so the first connection is known
  // to be idle and waiting for its next request.
  EXPECT_EQ(first.read_response().status, 200);
  Client second(s->port());   // at the cap of one: the waiting first goes
  second.send(get);
  EXPECT_EQ(second.read_response().status, 200);
  EXPECT_TRUE(first.closed_by_peer());
  // No fixture cleans up here, so the order matters: end the loop, join the thread, and then let s
  // go out of scope.
  s->shutdown();
  serving.join();
}

// The body is not looked at, but it has to be read or skipped like any other. What counts is the
// lease that the route leaves in the database.
TEST_F(WindowFixture, VoiceClaimTakesTheForegroundLease) {
  start();
  const std::string body = "{\"ignored\": 1}";
  Client cl(port_);
  cl.send(request("POST", "/api/voice/claim", {host(), cookie(), "Content-Length: " + std::to_string(body.size())}, body));
  auto r = cl.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"claimed\": true}");
  kavio::store::Db db = kavio::store::Db::open(db_);
  // kv_get() returns an optional, and an empty one never equals the text, so a missing key fails
  // here as well.
  EXPECT_EQ(kavio::store::kv_get(db, "foreground.holder"), "interactive");
  EXPECT_TRUE(kavio::store::kv_get(db, "foreground.until").has_value());
}

// Works on the server object directly. serve_forever() is never called, so no thread is involved.
TEST(WindowState, TalkInferenceAndTurns) {
  kavio::testing::TempDir home;
  kavio::testing::ScopedEnv env{{"HOME", home.str()}};
  ws::ServerParams p;
  p.port = 0;
  p.db_path = (home / "q.db").string();
  auto s = ws::make_server(ordered_json{{"inference", {{"mode", "a"}}}}, std::move(p));
  // cfg is the configuration as it was at this moment, and cap is the proof handed in later to ask
  // whether the inference settings are still the same.
  auto [cfg, cap] = s->talk_inference_snapshot();
  EXPECT_TRUE(s->talk_inference_current(cap));
  // Another key changes and the inference part stays equal, so work begun under the snapshot may
  // carry on.
  s->set_cfg(ordered_json{{"inference", {{"mode", "a"}}}, {"other", 1}});
  EXPECT_TRUE(s->talk_inference_current(cap));
  s->set_cfg(ordered_json{{"inference", {{"mode", "b"}}}});
  s->set_cfg(ordered_json{{"inference", {{"mode", "a"}}}});
  EXPECT_FALSE(s->talk_inference_current(cap));   // A, B, A still reads as changed
  // The snapshot is still readable after three later set_cfg() calls, so a running turn can keep
  // using the settings it began with.
  EXPECT_EQ(cfg->at("inference").at("mode"), "a");

  // The cancel arrives before the turn has begun and still wins: begin_generation() then does not
  // mark t1 as running. That covers a stop request that overtakes its own turn.
  s->cancel_turn("t1");
  s->begin_generation("t1", "m");
  EXPECT_FALSE(s->is_generating("t1"));
  s->begin_generation("t2", "m");
  EXPECT_TRUE(s->is_generating("t2"));
  // Cancelling a running turn ends it and is remembered until forget_cancelled() clears the mark.
  // An empty id reads as not cancelled.
  s->cancel_turn("t2");
  EXPECT_FALSE(s->is_generating("t2"));
  EXPECT_TRUE(s->is_cancelled("t2"));
  s->forget_cancelled("t2");
  EXPECT_FALSE(s->is_cancelled("t2"));
  EXPECT_FALSE(s->is_cancelled(""));
}

}  // namespace

// Later steps need the earlier ones: the name clash needs the Garden module, and the switched_off
// list needs mail to have been turned off for work.
TEST_F(WindowFixture, ModuleRoutes) {
  start();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> heads = {host(), cookie()};
    // A POST states its length even when the body is empty, so the server never has to guess
    // whether one follows.
    if (method == "POST") heads.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(request(method, target, heads, body));
    return cl.read_response();
  };
  // The list answers with a query string attached, unlike the routes in FrameTable that are
  // matched on the whole target.
  auto list = call("GET", "/api/modules?x=1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.rfind("{\"modules\": [{\"id\": \"admin\"", 0), 0u) << list.body;
  auto made = call("POST", "/api/modules", R"({"label":"Garden","description":"Beds and lawn","color":"#AABBCC"})");
  EXPECT_EQ(made.status, 200);
  // The colour was sent as #AABBCC and is stored in lower case.
  EXPECT_NE(made.body.find("\"color\": \"#aabbcc\""), std::string::npos) << made.body;
  // garden clashes with Garden, so names are compared without regard to upper and lower case.
  EXPECT_EQ(call("POST", "/api/modules", R"({"label":"garden","description":"x"})").body,
            "{\"error\": \"A module with that name already exists\"}");
  EXPECT_EQ(call("POST", "/api/modules", "[]").body, "{\"error\": \"expected a JSON module\"}");
  auto off = call("POST", "/api/settings/modules", R"({"operation":"source","module":"work","source":"mail","enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body.rfind("{\"ok\": true, \"modules\": [", 0), 0u) << off.body;
  EXPECT_EQ(call("POST", "/api/settings/modules", "nope").body, "{\"error\": \"expected one JSON change\"}");
  auto wings = call("GET", "/api/modules/work/connections");
  EXPECT_EQ(wings.status, 200);
  // Turning mail off for one module shows up here with its display label, so the source id and the
  // text shown to the owner are two different things.
  EXPECT_NE(wings.body.find("\"switched_off\": [{\"source\": \"mail\", \"label\": \"Email\"}]"), std::string::npos)
      << wings.body;
  EXPECT_EQ(call("GET", "/api/modules/nope/connections").status, 404);
  EXPECT_EQ(call("GET", "/api/settings/modules").status, 200);
}

TEST_F(WindowFixture, PrivateAiSetupRoutes) {
  // A profile folder of its own, and no packaged engine beside this build.
  env_.set("QUENDO_DB", db_);
  start();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> heads = {host(), cookie()};
    if (method == "POST") heads.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(request(method, target, heads, body));
    return cl.read_response();
  };
  const auto status = call("GET", "/api/setup/private-ai");
  EXPECT_EQ(status.status, 200);
  // got is const, so [] cannot quietly add a missing key as null, which it would do on an object
  // that may be changed.
  const ordered_json got = ordered_json::parse(status.body);
  EXPECT_EQ(got["managed"], false);
  EXPECT_EQ(got["caretaker"], false);
  EXPECT_EQ(got["selected"], "qwen3.5:2b-q4_K_M");
  ASSERT_TRUE(got["choices"].is_array());
  EXPECT_FALSE(got["choices"].empty());
  EXPECT_EQ(got["detail"], "The local caretaker uses your local model runtime.");
  // This route is matched on the whole target, so a query string misses it.
  EXPECT_EQ(call("GET", "/api/setup/private-ai?x=1").status, 404);

  // A retry is refused unless setup failed, and then leaves a marker.
  const auto dir = std::filesystem::path(db_).parent_path() / "private-ai";
  std::filesystem::create_directories(dir);
  kavio::util::write_file_atomic(dir / "status.json", R"({"managed": true, "state": "downloading"})");
  // A download is still running, so a retry is refused. The missing retry file confirms that the
  // refusal did not leave the marker anyway.
  EXPECT_EQ(call("POST", "/api/setup/private-ai/retry", "{}").body, "{\"ok\": false}");
  EXPECT_FALSE(std::filesystem::exists(dir / "retry"));
  kavio::util::write_file_atomic(dir / "status.json", R"({"managed": true, "state": "error"})");
  // The state is error now, so the retry is granted. No body is sent this time, and none is
  // needed.
  EXPECT_EQ(call("POST", "/api/setup/private-ai/retry").body, "{\"ok\": true}");
  EXPECT_TRUE(std::filesystem::exists(dir / "retry"));
}

TEST_F(WindowFixture, LookbackHoursSetting) {
  start();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> heads = {host(), cookie()};
    if (method == "POST") heads.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(request(method, target, heads, body));
    return cl.read_response();
  };
  // dump() writes no space after a colon, while the server's own answers do. That is why the texts
  // expected from this helper look different from the raw bodies.
  auto processing = [&] {
    return nlohmann::ordered_json::parse(call("GET", "/api/settings").body)["processing"].dump();
  };
  // No config file has been written yet, so 72 is the default.
  EXPECT_EQ(processing(), "{\"lookback_hours\":72}");
  const std::string refused = "{\"error\": \"Choose a whole number of hours between 1 and 8760.\"}";
  // Each piece is put between the key and the closing brace, and the empty one leaves value out
  // altogether. 0 and 8761 lie just outside the range, whose top is 365 times 24 hours; true, 1.5
  // and the text 72 are not whole numbers in JSON.
  for (const std::string bad : {",\"value\":0", ",\"value\":8761", ",\"value\":true", ",\"value\":\"72\"",
                                ",\"value\":1.5", ",\"value\":null", ""}) {
    auto r = call("POST", "/api/settings", R"({"key":"processing.lookback_hours")" + bad + "}");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, refused) << bad;
  }
  // An unknown key gets a different text from a bad value of a known one.
  EXPECT_EQ(call("POST", "/api/settings", R"({"key":"processing.nope","value":5})").body,
            "{\"error\": \"unknown key or invalid value\"}");
  EXPECT_EQ(call("POST", "/api/settings", "[1]").status, 400);
  EXPECT_FALSE(std::filesystem::exists(home_ / "config.yaml"));   // refusals write nothing
  auto ok = call("POST", "/api/settings", R"({"key":"processing.lookback_hours","value":8760})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\": true, \"processing\": {\"lookback_hours\": 8760}}");
  // The running server uses the new value at once, without a restart.
  EXPECT_EQ(processing(), "{\"lookback_hours\":8760}");
  // Reads the file as well, since the answers above could have come from memory alone and would
  // then be lost at the next start.
  const auto file = kavio::util::yaml_load(*kavio::util::read_file((home_ / "config.yaml").string()));
  EXPECT_EQ(file["processing"]["lookback_hours"], 8760);
}

TEST_F(WindowFixture, StandingDutySettings) {
  start();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> heads = {host(), cookie()};
    if (method == "POST") heads.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(request(method, target, heads, body));
    return cl.read_response();
  };
  // Hides the Case at the top of the file inside this test; here the whole reply is compared and
  // not a part of it.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Three refusals and one accepted change, so the settings read below can differ from the
  // defaults in just one duty. true is no source id and the text 5 is no message id, as ids have
  // to be numbers.
  const std::vector<Case> cases = {
      {R"({"key":"standing_duties.local_mail_triage","value":"yes"})", 400,
       "{\"error\": \"Duty setting must be '0' or '1'\"}"},
      {R"({"key":"standing_duties.source","value":{"id":true,"mode":"background"}})", 400,
       "{\"error\": \"Choose one source\"}"},
      {R"({"key":"standing_duties.restore_message","value":"5"})", 400, "{\"error\": \"Choose a retained message\"}"},
      {R"({"key":"standing_duties.local_mail_triage","value":"0"})", 200, "{\"ok\": true}"},
  };
  for (const Case& c : cases) {
    const auto r = call("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  const auto settings = nlohmann::ordered_json::parse(call("GET", "/api/settings").body);
  // Checked before the entries are read by index. The first duty is now off through the last row
  // above, and the second is still on by default.
  ASSERT_EQ(settings["standing_duties"].size(), 2u);
  EXPECT_EQ(settings["standing_duties"][0]["id"], "local_mail_triage");
  EXPECT_EQ(settings["standing_duties"][0]["enabled"], false);
  EXPECT_EQ(settings["standing_duties"][0]["effect"], "local_only");
  EXPECT_EQ(settings["standing_duties"][0]["mailbox_move_available"], false);
  EXPECT_EQ(settings["standing_duties"][1]["id"], "routine_notices");
  EXPECT_EQ(settings["standing_duties"][1]["enabled"], true);
  EXPECT_EQ(settings["handled_mail"], nlohmann::ordered_json::array());
  EXPECT_EQ(settings["quiet_sources"], nlohmann::ordered_json::array());

  // One source corrected by the owner: a live commitment is refused, a plain
  // queued node goes quiet and comes back.
  std::int64_t obligation = 0, plain = 0;
  {
    auto db = kavio::store::open_db(db_);
    // A fixed time gives both nodes the same known moment, whatever day the test runs on.
    const kavio::util::FixedClock at(*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z"));
    // A confirmed promise that the owner still owes. This is the kind of node that must not be
    // silenced.
    obligation = kavio::graph::upsert_node(
        db, at, "obligation", "obligation:1",
        nlohmann::ordered_json{{"_model", {{"collection", "obligations"}, {"id", 1}, {"state", "promised"},
                                           {"debtor", "owner"}, {"user_confirmed", 1}}}});
    kavio::graph::Fields f;
    // The label comes back later as the title in quiet_sources.
    f.label = "Shop newsletter";
    plain = kavio::graph::upsert_node(db, at, "claim", "claim:newsletter", nlohmann::ordered_json::object(), f);
  }
  // For a node with id 7 the value reads {"id":7,"mode":"background"}. The mode background makes a
  // source quiet and contextual brings it back.
  auto correct = [&](std::int64_t id, const char* mode) {
    return call("POST", "/api/settings",
                R"({"key":"standing_duties.source","value":{"id":)" + std::to_string(id) + R"(,"mode":")" + mode +
                    "\"}}");
  };
  auto refused = correct(obligation, "background");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\": \"Resolve or correct the actual commitment before suppressing its source\"}");
  EXPECT_EQ(correct(plain, "background").body, "{\"ok\": true}");
  auto quiet = nlohmann::ordered_json::parse(call("GET", "/api/settings").body)["quiet_sources"];
  // Exactly one entry, so the refused commitment was not put on the list.
  EXPECT_EQ(quiet, (nlohmann::ordered_json::array({{{"id", plain}, {"title", "Shop newsletter"}}})));
  EXPECT_EQ(correct(plain, "contextual").body, "{\"ok\": true}");
  EXPECT_EQ(nlohmann::ordered_json::parse(call("GET", "/api/settings").body)["quiet_sources"],
            nlohmann::ordered_json::array());
  auto db = kavio::store::open_db(db_);
  // Bringing the node back queues it as a change with this reason. considered_at is still null, so
  // the change is waiting to be looked at.
  EXPECT_EQ(*db.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {plain}), "owner_reopened_thread");
  EXPECT_TRUE(db.query_one("SELECT 1 FROM graph_changes WHERE node_id = ? AND considered_at IS NULL", {plain}));
  // The owner's correction stays on record after the node has come back. The key ends in the node
  // id, so node 7 is stored under engagement.correction.node:7.
  const auto correction =
      nlohmann::ordered_json::parse(*kavio::store::kv_get(db, "engagement.correction.node:" + std::to_string(plain)));
  EXPECT_EQ(correction["owner_corrected"], true);
  EXPECT_EQ(correction["disposition"], "quiet_work");
}

namespace {

// Goes through the conditions one by one: a paired phone alone gives 409, and once the profile is
// in place as well the notice is queued.
TEST_F(WindowFixture, TheCompanionTestNoticeNeedsAPairedPhoneAndTheSignedHelper) {
  start();
  auto call = [&](const std::string& path, const std::string& body) {
    Client cl(port_);
    cl.send(request("POST", path, {host(), cookie(), "Content-Length: " + std::to_string(body.size())}, body));
    return cl.read_response();
  };
  // Builds the folder layout of a Mac app, because the profile is looked for in relation to the
  // helper's own path.
  const auto macos = home_ / "Fake.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(macos);
  kavio::util::write_file_atomic((macos / "helper").string(), "#!/bin/sh\n", 0700);
  // Changes the configuration of the running server; the next request already uses it.
  server_->set_cfg(ordered_json{{"delivery", {{"channel", "companion"}}},
                                {"companion", {{"helper_path", (macos / "helper").string()}}}});
  {
    auto db = kavio::store::open_db(db_);
    // Puts a paired phone in place directly, so the test needs no real pairing.
    db.exec("INSERT INTO companion_pairs(id, container, key_ref, token_hash, expires_at, state, created_at) "
            "VALUES ('p1', 'iCloud.app.kavio.desktop', 'k', '', '2030-01-01T00:00:00Z', 'paired', "
            "'2026-01-01T00:00:00Z')");
    db.commit();
  }
  // Paired, but the helper is not signed.
  EXPECT_EQ(call("/api/settings/test-notification", "{}").status, 409);
  // The profile belongs in Contents, one level above MacOS. With it there, the request that was
  // just refused goes through.
  kavio::util::write_file_atomic((macos.parent_path() / "embedded.provisionprofile").string(), "signed", 0600);
  auto r = call("/api/settings/test-notification", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\": true, \"channel\": \"companion\", \"state\": \"queued\"}");
  EXPECT_EQ(call("/api/settings/test-notification", "{}").status, 200);
  auto db = kavio::store::open_db(db_);
  // Two test notices share one dedupe_key, so the second updates the waiting row and raises its
  // revision to 2 instead of adding another.
  const auto row = *db.query_one("SELECT * FROM delivery_queue WHERE dedupe_key = 'settings-notification-test'");
  EXPECT_EQ(row.get_int("revision"), 2);
  EXPECT_EQ(row.get_text("title"), "Kavio test notification");
  // The notice is good for 600 seconds from its fire time, so a phone that comes back later does
  // not show an old test.
  EXPECT_EQ(*kavio::util::parse_iso_utc(row.get_text("expires_at")) - *kavio::util::parse_iso_utc(row.get_text("fire_at")),
            std::chrono::seconds(600));
  // The companion rows answer through the frame with their own texts.
  r = call("/api/companion/inbound", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\": \"Phone connection needs attention. Open connection settings.\"}");
  EXPECT_EQ(call("/api/companion/nothing", "{}").status, 404);
  // Revoking keeps the row and changes its state, as the read on the next line shows.
  EXPECT_EQ(call("/api/companion/revoke", "{\"pair_id\": \"p1\"}").body, "{\"ok\": true}");
  EXPECT_EQ(*db.scalar_text("SELECT state FROM companion_pairs WHERE id = 'p1'"), "revoked");
}

// The same route with the other channel: ntfy sends at once and answers submitted, where the
// companion answered queued.
TEST_F(WindowFixture, TestNotificationGoesThroughTheConfiguredChannel) {
  kavio::testing::peers::FakeNtfy ntfy;
  start();
  auto call = [&](const std::string& body) {
    Client cl(port_);
    cl.send(request("POST", "/api/settings/test-notification",
                    {host(), cookie(), "Content-Length: " + std::to_string(body.size())}, body));
    return cl.read_response();
  };
  // No channel is named, so the configured ntfy address decides which one is used.
  server_->set_cfg(ordered_json{{"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}}}});
  auto r = call("{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\": true, \"channel\": \"ntfy\", \"state\": \"submitted\"}");
  // Checked before the first entry is read. The recorded body is itself JSON in a string, so it
  // has to be parsed again to reach the topic.
  ASSERT_EQ(ntfy.requests().size(), 1u);
  EXPECT_EQ(ordered_json::parse(ntfy.requests()[0]["body"].get<std::string>())["topic"], "kavio-test");
  // An object that is not empty is refused, so the request cannot carry a text or a target of its
  // own.
  r = call("{\"again\": true}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\": \"Expected an empty test request\"}");
  server_->set_cfg(ordered_json::object());   // auto without a server: the companion
  EXPECT_EQ(call("{}").body, "{\"error\": \"Pair a phone and check its connection before testing\"}");
  // Still one request, so neither the refused body nor the call without a configured server
  // reached ntfy.
  EXPECT_EQ(ntfy.requests().size(), 1u);
}

}  // namespace
