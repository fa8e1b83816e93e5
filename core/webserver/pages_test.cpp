/*
 * Checks page answers end to end: the fixture runs a real server on its own thread over a
 * temporary folder, and the tests send it raw HTTP requests with or without the session cookie.
 * The cases cover which answers carry a policy, how refusals differ between pages and other
 * targets, and how strictly routes match. The last two groups need no server and call the path,
 * policy and folder functions directly.
 */
#include "webserver/pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/files.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using ws::testing::Client;
using ws::testing::request;
using nlohmann::ordered_json;

namespace {

constexpr const char* PAGE_TOKEN = "pagetoken";

// Each test gets a fresh home folder, database path and server. Members are destroyed in reverse
// order, so the server goes before the environment settings and the folder it was started with.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    webui_ = (home_ / "webui").string();
    std::filesystem::create_directories(webui_);
    // This file stands behind / in the tests below, and styles.css is the static file that is not
    // a page. Their contents are arbitrary.
    kavio::util::write_file_atomic(webui_ + "/living-canvas.html", "<html>main</html>", 0644);
    kavio::util::write_file_atomic(webui_ + "/styles.css", "body{}", 0644);
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; requests must
    // therefore ask server_->port() for the real one.
    p.port = 0;
    p.db_path = (home_ / "quendo.db").string();
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = PAGE_TOKEN;
    p.webui_dir = webui_;
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // The shutdown has to come before the join, which otherwise waits on a thread still inside
    // serve_forever. Without the join, destroying the running std::thread would end the process.
    server_->shutdown();
    thread_.join();
  }

  // Opens a new connection for each request, so an answer that closes its connection, as the
  // sign-in page does, cannot affect the next call. The cookie value is the same token the server
  // was given.
  ws::testing::Response get(const std::string& target, bool signed_in) {
    Client cl(server_->port());
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(server_->port())};
    if (signed_in) headers.push_back(std::string("Cookie: kavio_session=") + PAGE_TOKEN);
    cl.send(request("GET", target, headers));
    return cl.read_response();
  }

  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string webui_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
};

TEST_F(Pages, PagesCarryTheirPolicyAndOtherFilesDoNot) {
  struct Case {
    std::string target;
    int status;
    bool policy;
  };
  const std::vector<Case> cases = {
      {"/", 200, true},
      {"/canvas", 200, true},
      {std::string("/auth?token=") + PAGE_TOKEN, 200, true},
      {"/styles.css", 200, false},
      {"/api/health", 200, false},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target, true);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Security-Policy").has_value(), c.policy) << c.target;
    if (c.policy) { EXPECT_EQ(*r.header("Content-Security-Policy"), ws::CONTENT_SECURITY_POLICY); }
  }
  // The sign-in answer keeps its fixed header order, the policy last.
  const auto auth = get(std::string("/auth?token=") + PAGE_TOKEN, false);
  // An ASSERT, because the indexed reads below would run past the end of a shorter list.
  ASSERT_EQ(auth.headers.size(), 5u);
  EXPECT_EQ(auth.headers[3].first, "Cache-Control");
  EXPECT_EQ(auth.headers[4].first, "Content-Security-Policy");
}

TEST_F(Pages, APageThatIsNoRegularFileCountsAsAbsent) {
  std::filesystem::remove(webui_ + "/living-canvas.html");
  // The old file is removed first because mkfifo fails on an existing name. Nobody writes to this
  // pipe, so a server that opened it for an ordinary read would hang here rather than fail the
  // comparison.
  ASSERT_EQ(::mkfifo((webui_ + "/living-canvas.html").c_str(), 0600), 0);
  EXPECT_EQ(get("/", true).body, "{\"error\": \"not found\"}");
}

TEST_F(Pages, APageWithoutTheCookieExplainsTheSignIn) {
  // The target with a query shows that ?qid=3 does not keep /mind from being recognised as a page.
  for (const std::string target : {"/", "/canvas", "/mind?qid=3", "/setup"}) {
    const auto r = get(target, false);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(r.body.find("Open the link <code>kavio-core serve</code> printed"), std::string::npos) << target;
    EXPECT_NE(r.body.find("the current one is in the file <code>window-link</code>"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    EXPECT_EQ(r.header("Content-Security-Policy"), ws::sign_in_policy());
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // Files and routes keep the JSON refusal their callers parse.
  for (const std::string target : {"/styles.css", "/api/mind", "/api/unknown", "/surfaces/settings.js"}) {
    // The unknown route gets 401 like the real ones, so without the cookie an answer does not
    // reveal which routes exist.
    const auto r = get(target, false);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "{\"error\": \"authentication required\"}") << target;
  }
}

TEST_F(Pages, MindRoutesMatchTheWholeTarget) {
  EXPECT_EQ(get("/api/mind", true).status, 200);
  EXPECT_EQ(get("/api/mind/names", true).body, "{\"names\": [], \"remaining\": 0}");
  // Even a bare ? with nothing after it makes the target differ from the route, hence 404 for a
  // signed-in request too.
  EXPECT_EQ(get("/api/mind?x=1", true).status, 404);
  EXPECT_EQ(get("/api/mind/names?", true).status, 404);
  Client cl(server_->port());
  // The length of 2 matches the body {}. The path exists for GET, yet another method is answered
  // with 404, not 405.
  cl.send(request("POST", "/api/mind",
                  {"Host: 127.0.0.1:" + std::to_string(server_->port()),
                   std::string("Cookie: kavio_session=") + PAGE_TOKEN, "Content-Length: 2"},
                  "{}"));
  EXPECT_EQ(cl.read_response().status, 404);
}

TEST(PagePaths, TheSignInPolicyAllowsOnlyItsOwnStyleBlock) {
  const std::string& policy = ws::sign_in_policy();
  // Finding no 'self' for styles proves the source was replaced by the hash rather than joined by
  // it; the script and connect checks show that the neighbouring directives survived the cut.
  EXPECT_EQ(policy.find("style-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
}

TEST(PagePaths, HtmlEntriesAndRetiredPagesOnly) {
  EXPECT_TRUE(ws::is_page_path("/"));
  EXPECT_TRUE(ws::is_page_path("/canvas"));
  EXPECT_TRUE(ws::is_page_path("/intray"));
  EXPECT_TRUE(ws::is_page_path("/companion"));
  EXPECT_FALSE(ws::is_page_path("/surfaces/mind.js"));
  // /auth answers with a page and its policy when given the token, but it does not count as a page
  // path. The trailing slash in /canvas/ likewise prevents a match.
  EXPECT_FALSE(ws::is_page_path("/auth"));
  EXPECT_FALSE(ws::is_page_path("/api/mind"));
  EXPECT_FALSE(ws::is_page_path("/canvas/"));
}

// The folders are created in reverse order of preference, so each step shows the new one taking
// over from the previous answer. Empty folders are enough to be chosen.
TEST(WebuiFolder, BuildTreeFirstThenTheInstalledShareFolder) {
  kavio::util::testing::TempDir root;
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  // With neither folder present the exact fallback is left open; the test only requires that it is
  // not the missing share folder.
  const std::string fallback = ws::webui_folder_for(bin.string());
  EXPECT_NE(fallback, (root / "share" / "kavio" / "webui").string());

  std::filesystem::create_directories(root / "share" / "kavio" / "webui");
  EXPECT_EQ(ws::webui_folder_for(bin.string()), (root / "share" / "kavio" / "webui").string());

  std::filesystem::create_directories(bin / "webui");
  EXPECT_EQ(ws::webui_folder_for(bin.string()), (bin / "webui").string());
}

}  // namespace
