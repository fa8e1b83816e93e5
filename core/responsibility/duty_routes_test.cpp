// The duty page's route through the real window server on a real database
// file: refused settings objects answer 400 with the owner's text and write
// nothing; an added folder duty answers with its first outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "responsibility/duty_routes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// Given to the server as its token and sent back by call as the session cookie, so the two must
// stay the same.
constexpr const char* DUTY_TOKEN = "tok-duties";

// Runs the server on its own thread and talks to it over a socket, while rows looks at the same
// database file from outside.
class DutyRoutes : public ::testing::Test {
 protected:
  // Routes are registered and the environment is set before the server is made, so no request can
  // arrive ahead of them.
  void SetUp() override {
    kavio::responsibility::register_duty_routes();
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "secrets" / "kc.json").string());
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "profile");
    env_.set("QUENDO_DB", db_);
    ws::ServerParams p;
    // Port 0 asks the system for a free port, which lets test runs overlap. The real number is
    // read back from the server and used for the client and the Host header.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(DUTY_TOKEN);
    server_ = ws::make_server(ordered_json{{"timezone", "UTC"}}, std::move(p));
    port_ = server_->port();
    // serve_forever blocks, so it needs a thread of its own.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown lets serve_forever return, and only then can join finish.
  // Destroying a thread that was not joined would end the whole process.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }

  struct Reply {
    int status;
    ordered_json body;
  };
  // Uses a new connection per call and sends the body's length in bytes.
  Reply call(const std::string& method, const std::string& body = "") {
    Client cl(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + DUTY_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, "/api/living/duties", headers, body));
    auto r = cl.read_response();
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
    // test fails on its own checks and still shows the status.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Opens a separate connection, so it counts only what the server has committed.
  std::int64_t rows() {
    kavio::store::Db con = kavio::store::Db::open(db_);
    return *con.scalar_int("SELECT count(*) FROM duty_assignments");
  }

  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Each refusal must answer 400 with an object holding just the error text, which a full comparison
// of the body checks.
TEST_F(DutyRoutes, RefusalsAnswer400AndWriteNothing) {
  fs::create_directories(home_ / ".ssh");
  fs::create_directories(home_ / "Library" / "Notes");
  fs::create_directories(home_ / ".local" / "share" / "x");
  fs::create_directories(home_ / "Documents");
  fs::create_symlink(home_ / "Documents", home_ / "docs-link");
  const std::string h = home_.str();
  struct Case {
    std::string body, error;
  };
  // The two cases built from h need the temporary home's absolute path, so their raw strings are
  // cut open around it.
  const std::vector<Case> cases = {
      {"[]", "Expected a duty object"},
      {R"({"template":"nope"})", "Choose a duty from the menu"},
      {R"({"template":"commitment_check","enabled":"true"})", "Enabled must be true or false"},
      {R"({"template":"commitment_check","cadence":"often"})", "Choose frequent, hourly, daily or weekly"},
      {R"({"template":"mailbox_cleanup","enabled":false})", "This duty needs an executor before it can be added"},
      {R"({"template":"folder_review","scope":{"path":"~/.ssh"}})", "Choose a specific document folder outside credentials and app data"},
      {R"({"template":"folder_review","scope":{"path":"~"}})", "Choose a specific document folder outside credentials and app data"},
      {R"({"template":"folder_review","scope":{"path":"~/Library/Notes"}})", "Choose a specific document folder outside credentials and app data"},
      {R"({"template":"folder_review","scope":{"path":"~/.local/share/x"}})", "Choose a specific document folder outside credentials and app data"},
      {R"({"template":"folder_review","scope":{"path":")" + h + R"(/profile"}})", "Choose a specific document folder outside credentials and app data"},
      {R"({"template":"folder_review","scope":{"path":")" + h + R"(/docs-link"}})", "Choose an absolute folder, not a symbolic link"},
      {R"({"template":"folder_review","scope":{"path":")" + h + R"(/missing"}})", "That folder is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = call("POST", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (ordered_json{{"error", c.error}}));
  }
  // The text here comes from the JSON parser, so only its being a string is checked, not its
  // wording.
  const Reply bad = call("POST", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body["error"].is_string());
  // One count after all the cases is enough, because the table starts empty and none of them may
  // add a row.
  EXPECT_EQ(rows(), 0);
}

// The answer to the POST must already carry the first outcome, without a second request or a wait
// for the next round.
TEST_F(DutyRoutes, AddedFolderAnswersItsFirstOutcome) {
  const fs::path folder = home_ / "Documents" / "big";
  fs::create_directories(folder);
  // 100 files more than the scan limit of 500, so the outcome has to be partial.
  for (int i = 0; i < 600; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << i;
  const Reply r = call("POST", ordered_json{{"template", "folder_review"}, {"scope", {{"path", folder.string()}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Saving one duty here leaves exactly one assignment: the request does not bring in the default
  // duties.
  ASSERT_EQ(r.body["assignments"].size(), 1u);
  const ordered_json a = r.body["assignments"][0];
  EXPECT_EQ(a["scope"]["path"], fs::canonical(folder).string());
  EXPECT_EQ(a["last_outcome"]["status"], "reviewed");
  EXPECT_EQ(a["last_outcome"]["partial"], true);
  EXPECT_EQ(a["last_outcome"]["file_count"], 500);
  EXPECT_EQ(a["last_outcome"]["limit"], 500);
  EXPECT_EQ(a["last_outcome"]["removed"], ordered_json::array());
  const Reply got = call("GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["catalog"].size(), 13u);
  // Reading the page again must find the same assignment rather than a new one.
  EXPECT_EQ(got.body["assignments"][0]["id"], a["id"]);
}

}  // namespace
