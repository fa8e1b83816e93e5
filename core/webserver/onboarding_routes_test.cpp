// The first scan's and the first-help intention's routes on a real window
// server: the fixture owner's introduction, the owner's decision kept across
// scans, the intention's save, repeat and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "onboarding/first_scan.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace scan = kavio::onboarding::first_scan;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

constexpr const char* ONBOARDING_TOKEN = "onboarding-route-token";

// Runs a real server on its own thread over a temporary copy of the database. A test may seed rows
// through con() first, then calls start() with the config it wants and talks to the server through
// send(); SetUp starts no server, so send() has no port to reach before start().
class onboarding_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both probes are replaced with ones that find nothing, so the machine running the test adds
    // no facts to the scan; TearDown clears the replacement.
    scan::set_probes_for_testing(scan::Probes{[] { return std::nullopt; }, [] { return std::nullopt; }});
    home_ = kavio::store::testing::make_temp_dir("kavio-onboarding-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
  }
  void start(const ordered_json& over) {
    ws::ServerParams p;
    // Port 0 lets the system choose a free port, which is read back through port() once the server
    // exists.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = ONBOARDING_TOKEN;
    // The server's now is fixed at noon on 10 March 2026, so the seeded messages, dated 5 to 10
    // March, keep the same age on every run.
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    p.finalise_prompt = [this](kavio::store::Db&, const ordered_json&, const kavio::util::Clock&) { ++finalised_; };
    server_ = ws::make_server(kavio::config::_merge(kavio::config::DEFAULTS(), over), std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // A test that ended before start() has no server and no thread to join. Otherwise shutdown()
    // comes first, because the join waits for serve_forever() to return, and the directory goes
    // last, once the server is gone.
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
    std::filesystem::remove_all(home_);
    scan::set_probes_for_testing(std::nullopt);
  }
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  // Sends one request on a new connection with the session cookie; a POST also gets the JSON type
  // and its byte length. A reply that is not JSON becomes a discarded value instead of throwing.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    Client c(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + ONBOARDING_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    c.send(request(method, target, headers, body));
    const auto r = c.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  kavio::store::Db con() { return kavio::store::Db::open(db_); }
  void msg(kavio::store::Db& c, const std::string& source, const std::string& chat, const std::string& sender,
           const std::string& name, const std::string& ts, const std::string& body, int from_me) {
    // The counter gives the rows distinct record ids, r1, r2 and so on, whatever their source.
    c.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me, "
           "conversation_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'direct')",
           {source, "r" + std::to_string(++seq_), chat, sender, name, ts, body, from_me});
  }

  std::filesystem::path home_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
  int finalised_ = 0;
  int seq_ = 0;
};

TEST_F(onboarding_routes, FirstScanIntroducesTheFixtureOwner) {
  {
    auto c = con();
    // Sam's chat ends with the owner's answer at 18:05, so nothing is open there. Anna's mail of
    // 10 March comes after the owner's of 5 March, so hers is the one chat awaiting a reply; the
    // two contacts make the people count 2.
    msg(c, "whatsapp", "447700900123@s.whatsapp.net", "447700900123@s.whatsapp.net", "Sam", "2026-03-09T18:00:00Z",
        "see you", 0);
    msg(c, "whatsapp", "447700900123@s.whatsapp.net", "me@s.whatsapp.net", "Robin", "2026-03-09T18:05:00Z", "yes", 1);
    msg(c, "mail", "anna@mail.example.net", "robin@example.org", "Robin", "2026-03-05T09:00:00Z", "Hello", 1);
    msg(c, "mail", "anna@mail.example.net", "anna@mail.example.net", "Anna", "2026-03-10T02:00:00Z",
        "Can we meet Tuesday?", 0);
    c.commit();
  }
  start({{"timezone", "Europe/London"},
         {"calendars", {{"owner_aliases", {"Robin Example"}}}},
         {"messages", {{"imap", {{"username", "robin@example.org"}}}}}});
  // The query string shows that the route matches on the path alone.
  const auto r = send("GET", "/api/first-scan?ignored=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["introduction"],
            "Hi Robin. I'm Kavio.\nI can see your mail and WhatsApp, 2 people you talk to most, and 1 chat waiting on a "
            "reply.");
  EXPECT_EQ(r.body["awaiting_reply"], 1);
  EXPECT_EQ(r.body["people"], 2);
  EXPECT_EQ(r.body["sources"], ordered_json({"mail", "whatsapp"}));
  EXPECT_EQ(r.body["profile"], ordered_json::array());
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this checks the order of the reply's fields as well as
  // their names.
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"facts", "assistant", "name", "people", "awaiting_reply", "sources",
                                            "introduction", "profile"}));
  EXPECT_EQ(r.body["facts"]["name.full"]["value"], "Robin Example");
  EXPECT_EQ(r.body["facts"]["work.domain"]["value"], "example.org");
  EXPECT_EQ(r.body["facts"]["locale.timezone"]["value"], "Europe/London");
  EXPECT_EQ(finalised_, 1);

  {
    auto c = con();
    // Fact values are stored as JSON text, hence the inner quotes. The row is marked as confirmed
    // by the owner, and the four scans that follow must leave it alone although the config still
    // says Robin.
    c.exec("UPDATE owner_facts SET value = '\"Bobby\"', confidence = 1, user_confirmed = 1 WHERE key = 'name.first'");
    c.commit();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", "/api/first-scan").status, 200);
  const auto again = send("GET", "/api/first-scan");
  EXPECT_EQ(again.body["introduction"].get<std::string>().substr(0, 20), "Hi Bobby. I'm Kavio.");
  EXPECT_EQ(again.body["facts"]["name.first"]["user_confirmed"], true);
  EXPECT_EQ(con().scalar_text("SELECT value FROM owner_facts WHERE key = 'name.first'"), "\"Bobby\"");
}

TEST_F(onboarding_routes, FirstScanOfAnEmptyProfile) {
  start(ordered_json::object());
  const auto r = send("GET", "/api/first-scan");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["introduction"], "Hi. I'm Kavio.\nNothing is connected yet, so I'm starting fresh.");
}

TEST_F(onboarding_routes, FirstHelpSaveRepeatAndRefusals) {
  start(ordered_json::object());
  const auto none = send("GET", "/api/onboarding/first-help");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body["work"]["state"], "none");
  EXPECT_EQ(none.body["work"]["detail"], "Start with one thing you want help with.");
  EXPECT_EQ(none.body["modules"][0]["id"], "admin") << "catalogue order";
  const std::string body =
      R"({"text": "Sort out the car insurance renewal", "module": "admin", "request_key": "first-help-0001"})";
  const auto saved = send("POST", "/api/onboarding/first-help", body);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["work"]["state"], "queued");
  EXPECT_EQ(saved.body["work"]["detail"], "Your intention is saved and waiting for consideration.");
  EXPECT_EQ(saved.body["instruction"]["module"], "admin");
  // Taken after the first save: the repeat and the refusals below must leave this number
  // unchanged.
  const auto rows = con().scalar_int("SELECT count(*) FROM thread_instructions");
  const auto repeat = send("POST", "/api/onboarding/first-help", body);
  EXPECT_EQ(repeat.body["instruction"], saved.body["instruction"]);
  EXPECT_EQ(con().scalar_int("SELECT count(*) FROM thread_instructions"), rows);
  // In order: text that is not JSON, an extra field, a request key with a space and an exclamation
  // mark, an unknown area, a key already used for a different text, and an empty text.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{not json", "Write an intention to save"},
      {R"({"text": "x", "module": "admin", "request_key": "first-help-0002", "x": 1})",
       "Write one intention and choose its area"},
      {R"({"text": "x", "module": "admin", "request_key": "bad key!"})", "This intention needs a request identity"},
      {R"({"text": "x", "module": "nosuch", "request_key": "first-help-0002"})", "Choose an available area"},
      {R"({"text": "Other", "module": "admin", "request_key": "first-help-0001"})",
       "The intention changed; save it with a new request identity"},
      {R"({"text": "", "module": "admin", "request_key": "first-help-0002"})",
       "Write an instruction of up to 4000 characters"},
  };
  for (const auto& [payload, message] : refusals) {
    const auto r = send("POST", "/api/onboarding/first-help", payload);
    EXPECT_EQ(r.status, 400) << payload;
    EXPECT_EQ(r.body["error"], message) << payload;
  }
  EXPECT_EQ(con().scalar_int("SELECT count(*) FROM thread_instructions"), rows);
  EXPECT_EQ(send("GET", "/api/onboarding/first-help").body["instruction"], saved.body["instruction"]);
}

}  // namespace
