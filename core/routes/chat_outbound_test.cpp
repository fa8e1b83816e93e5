// The chat draft, interaction and bridge routes through the real window server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "actions/commands.hpp"
#include "actions/ledger.hpp"
#include "chat/verify/continuity.hpp"
#include "deliver/push.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

// The server is started with this token and call() sends it as the session cookie, so the two must
// stay the same.
constexpr const char* OUTBOUND_TOKEN = "tok128";

// Runs a real server on its own thread over a fresh database copy, while con_ is a second
// connection to the same file. Tests stage rows and check results through con_ and send requests
// through call().
class ChatOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and the keychain point into the temporary directory before the server is made, so the
    // test does not touch the real ones.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
    ws::ServerParams p;
    // Port 0 lets the system pick a free port; the real number is read back from the server below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(OUTBOUND_TOKEN);
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // Shutdown comes before join, because join waits until serve_forever returns. Destroying a
    // thread that is still joinable would end the whole test program.
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // Sends one request over a connection of its own and parses the answer.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Client cl(port_);
    cl.set_timeout(60);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + OUTBOUND_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      // Content-Length counts bytes, which is what size() gives, also for text outside ASCII.
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    // A body that is not JSON becomes a discarded value instead of an exception, so a test fails
    // on its own expectation.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Proposes an e-mail draft straight into the ledger, without a chat turn. The default ref is a
  // made-up binding of 64 letters, which the approval test relies on not to match the sending
  // account.
  std::int64_t chat_draft(const std::string& ref = "chat_binding:" + std::string(64, 'a')) {
    kavio::actions::ledger::Proposal pr;
    pr.action_type = "email.send";
    pr.params = {{"to", "sam@example.org"}, {"subject", "Late"}, {"body", "Running late"}, {"recipient_name", "Sam Berg"}};
    pr.reason_codes = {"owner_requested_message"};
    pr.source_refs = {ref};
    pr.tainted = true;
    pr.disposition = "conversation_confirm";
    return kavio::actions::ledger::propose_action(con_, clock_, pr);
  }

  // Members are destroyed in reverse order, so the server and con_ are gone before the temporary
  // directory that holds their database.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  kavio::store::Db con_;
  kavio::util::SystemClock clock_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Follows one draft through listing, refused edits, a good edit, a stale edit and a blocked
// approval.
TEST_F(ChatOutbound, DraftsAreShownEditedAndTheirTapReChecked) {
  const auto id = chat_draft();
  auto v = call("GET", "/api/chat/outbound");
  ASSERT_EQ(v.status, 200);
  ASSERT_EQ(v.body["drafts"].size(), 1u);
  // The whole object is compared, so an added or missing field fails here. Key order counts too,
  // because ordered_json keeps its members as a sequence.
  EXPECT_EQ(v.body["drafts"][0], (ordered_json{{"action_id", id},
                                               {"channel", "email"},
                                               {"recipient", "Sam Berg"},
                                               {"destination", "sam@example.org"},
                                               {"recipient_warning", false},
                                               {"recipient_warning_reason", nullptr},
                                               {"known_recipients", ordered_json::array()},
                                               {"subject", "Late"},
                                               {"body", "Running late"}}));
  EXPECT_TRUE(v.body["notice"].is_null());
  const std::string bad = "expected JSON {action_id, body}";
  // One body for each refusal: a boolean id, a blank text, a text one character over 4000, a
  // missing body and broken JSON.
  for (const std::string& body : {std::string(R"({"action_id": true, "body": "x"})"), std::string(R"({"action_id": 1, "body": "  "})"),
                                 R"({"action_id": 1, "body": ")" + std::string(4001, 'x') + R"("})",
                                 std::string(R"({"action_id": 1})"), std::string("[")}) {
    const auto r = call("POST", "/api/chat/outbound", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
    EXPECT_EQ(r.body["error"], bad);
  }
  // The blanks around the text are stripped before storing, as the next read shows. The edit
  // answers with a new id, which the approval below must use.
  const auto e = call("POST", "/api/chat/outbound", R"({"action_id": )" + std::to_string(id) + R"(, "body": " Twenty minutes "})");
  ASSERT_EQ(e.status, 200) << e.body.dump();
  const auto fresh = e.body["action_id"].get<std::int64_t>();
  EXPECT_EQ(call("GET", "/api/chat/outbound").body["drafts"][0]["body"], "Twenty minutes");
  // The edit replaced the first draft, so its old id is no longer waiting and gets the default 409
  // text.
  const auto stale = call("POST", "/api/chat/outbound", R"({"action_id": )" + std::to_string(id) + R"(, "body": "x"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "this draft is no longer waiting");
  // The binding no longer matches the sending identity: the tap is blocked and the draft waits.
  const auto tap = call("POST", "/api/agency/decide", R"({"action_id": )" + std::to_string(fresh) + R"(, "decision": "approve"})");
  EXPECT_EQ(tap.status, 409);
  EXPECT_EQ(tap.body["error"], "The sending account changed. Ask me to draft this again.");
  // Read through con_ rather than the server, to show that the refused approval left the stored
  // row as it was.
  EXPECT_EQ((*kavio::actions::ledger::get_action(con_, fresh))["status"], "proposed");
}

// The notice of an owner's e-mail draft names its address: the Talk card
// restores it, while the push and the stored text the model may read carry
// an alias.
TEST_F(ChatOutbound, ADraftNoticeShowsTheAddressOnlyInTheOwnersWindow) {
  // The sink stores each notice here by reference, so this vector must outlive push.
  std::vector<kavio::deliver::PushNotice> pushed;
  const auto push = kavio::deliver::Push::of([&](const kavio::deliver::PushNotice& n) { pushed.push_back(n); });
  std::ostringstream out;
  kavio::actions::commands::Draft d;
  d.notify = true;
  // The clock is the system's, so the push expected below must go out at whatever hour the test
  // runs; the quiet hours therefore begin and end at the same minute.
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                            {"interventions", {{"spontaneous", true}}}};
  ASSERT_EQ(kavio::actions::commands::draft_email(con_, cfg, clock_, push, "ann.lee@example.org",
                                                  "Friday", "See you at five", d, out),
            0);
  ASSERT_NE(out.str().find("tap Send to approve"), std::string::npos) << out.str();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].body.find("ann.lee@example.org"), std::string::npos) << pushed[0].body;
  EXPECT_EQ(pushed[0].body.find("[[Email]]"), std::string::npos) << pushed[0].body;
  // rfind with position 0 matches only at the start, so the push must open with this sentence and
  // a Contact alias.
  EXPECT_EQ(pushed[0].body.rfind("Send this email to [[Contact", 0), 0u) << pushed[0].body;
  // Taken before the second draft is made, so the newest row is still the one about Friday.
  const std::string stored = *con_.scalar_text("SELECT message FROM recommendations ORDER BY id DESC LIMIT 1");
  // The checker throws when the text holds a vaulted value, so no exception means the stored
  // message carries only the alias.
  EXPECT_NO_THROW(kavio::privacy::vault_leak_checker(con_)(stored)) << stored;
  // The vaulted address keeps the next drafts to it on the same alias.
  ASSERT_EQ(kavio::actions::commands::draft_email(con_, cfg, clock_, push, "ann.lee@example.org",
                                                  "Again", "x", d, out),
            0);
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM entities WHERE real_value = 'ann.lee@example.org'"), 1);

  const auto g = call("GET", "/api/chat/interactions");
  ASSERT_EQ(g.status, 200) << g.body.dump();
  ASSERT_FALSE(g.body["items"].empty()) << g.body.dump();
  // Both drafts may be listed by now, so the test accepts the Friday one at any position.
  bool shown = false;
  for (const auto& item : g.body["items"])
    shown = shown || item["message"].get<std::string>().rfind("Send this email to ann.lee@example.org? Subject: Friday", 0) == 0;
  EXPECT_TRUE(shown) << g.body.dump();
}

TEST_F(ChatOutbound, InteractionsAndBridges) {
  con_.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message) VALUES "
            "('2026-03-01T09:00:00Z', 'social', 'reply', 2, 'Answer [[Contact1]] about Friday')");
  // Read at once, because any later insert on this connection would change the last row id.
  const auto rec = con_.last_insert_rowid();
  // The first contact in the fresh database gets the alias Contact1, the one the message above
  // already names. Expecting "Jo Marsh" in the reply depends on that.
  kavio::privacy::add_entity(con_, "Jo Marsh", "person", "contact");
  // Until this commit the server's own connection cannot see the new rows.
  con_.commit();
  const auto id = *kavio::chat::continuity::register_interaction(con_, ordered_json::object(), clock_, rec);
  auto g = call("GET", "/api/chat/interactions");
  ASSERT_EQ(g.status, 200) << g.body.dump();
  ASSERT_EQ(g.body["items"].size(), 1u);
  EXPECT_EQ(g.body["items"][0]["message"], "Answer Jo Marsh about Friday");
  for (const char* path : {"/api/chat/interactions?offset=-1", "/api/chat/interactions?offset=x"}) {
    const auto r = call("GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["error"], "Invalid or unavailable interaction");
  }
  const std::string settle = R"({"interaction_id": )" + std::to_string(id) +
                             R"(, "state": "dismissed", "owner_quote": "not now", "request_key": "request-0001"})";
  EXPECT_EQ(call("POST", "/api/chat/interactions", settle).body["status"], "ok");
  // Sending the same request key again answers ok once more, so a client may repeat a request
  // whose reply it lost.
  EXPECT_EQ(call("POST", "/api/chat/interactions", settle).body["status"], "ok");
  auto other = settle;
  // Both keys are 12 characters long, so the replacement leaves the rest of the JSON intact. Under
  // a new key the settled interaction is reported as stale, still with status 200.
  other.replace(other.find("request-0001"), 12, "request-0002");
  const auto stale = call("POST", "/api/chat/interactions", other);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body["reason"], "This conversation was already settled");
  // The other fields are valid here, so the 400 can only come from the boolean id.
  EXPECT_EQ(call("POST", "/api/chat/interactions", R"({"interaction_id": true, "state": "dismissed", "owner_quote": "x", "request_key": "request-0003"})").status,
            400);
  EXPECT_TRUE(call("GET", "/api/chat/interactions").body["items"].empty());
  const auto b = call("GET", "/api/chat/bridges");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.body["dialogue"].size(), 20u);
  // That is 160 + 12 = 172 lines; a change to the catalogue has to change this sum.
  EXPECT_EQ(b.body["lines"].size(), 5u * 32 + 12);
}

}  // namespace
