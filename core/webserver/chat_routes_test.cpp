// The chat routes through the real window server, on a real database file,
// with the fake model server (OpenAI-compatible shape) as the model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "agenda/tomorrow_work.hpp"
#include "chat/chat_turns.hpp"
#include "chat/grants.hpp"
#include "chat/operator.hpp"
#include "memory/memory.hpp"
#include "memory/owner_changes.hpp"
#include "chat/operator_store.hpp"
#include "chat/talk_continuation.hpp"
#include "chat/talk_lineage.hpp"
#include "ledger/ledger.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/testing.hpp"
#include "webserver/chat_routes.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// The assessment a scripted reply carries behind its text. It starts with a line break so that it
// can be appended to any sentence, and the route must cut it off before the owner sees the reply.
std::string chat_route_block() {
  return "\n[[kavio-reasoning]]\n"
         R"({"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9})"
         "\n[[/kavio-reasoning]]";
}

// Runs the window server on its own thread against a database file that the test also holds open
// through con_. Rows a test writes must be committed before the server can see them, and what the
// server stores is read back through con_. The model is a fake HTTP server that replays scripted
// answers and keeps the requests it received.
class ChatRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything touches the vault, so that keys go to a file in the temporary home and
    // not to the machine's keychain.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
    // The name is known to the vault from the start; alias_ is the form in which the model may see
    // it.
    alias_ = kavio::privacy::add_entity(con_, "Anna Berg", "person", "person");
    con_.commit();
    // Must exist before start(), which writes its address into the configuration.
    model_ = std::make_unique<kavio::testing::peers::FakeModelServer>();
    start();
  }
  void TearDown() override { stop(); }
  // Reads token_, clock_ and extra_cfg_ at this moment. A test that needs other values calls
  // stop(), sets them and calls start() again; the database file and con_ stay as they are, while
  // the port may change.
  void start() {
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = token_;
    if (clock_) p.clock = clock_;
    ordered_json cfg = {
        {"timezone", "UTC"},
        {"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", model_->base_url() + "/v1"}}}};
    // Replaces whole top-level keys; nothing is merged below them.
    for (const auto& [k, v] : extra_cfg_.items()) cfg[k] = v;
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown lets serve_forever return, the join waits for that, and only then
  // may the server be destroyed, since the thread is still using it until it ends.
  void stop() {
    server_->shutdown();
    thread_.join();
    server_.reset();
  }
  // Wraps each text in the chat-completions shape, one entry per expected model call, in order.
  void answer(const std::vector<std::string>& contents) {
    ordered_json list = ordered_json::array();
    for (const auto& c : contents)
      list.push_back({{"json", {{"choices", ordered_json::array({{{"message", {{"content", c}}}}})}}}});
    model_->script("/v1/chat/completions", list);
  }
  struct Reply {
    int status;
    ordered_json body;
    std::string raw;
  };
  // Sends one request on a connection of its own. The session cookie goes along only if the test
  // set a token.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> extra = {}) {
    Client cl(port_);
    cl.set_timeout(60);   // a busy database answers after the 30 s busy timeout
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_)};
    if (token_) headers.push_back("Cookie: kavio_session=" + *token_);
    for (auto& h : extra) headers.push_back(h);
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    // A body that is not JSON becomes a discarded value instead of an exception, so the raw text
    // is kept for the failure messages.
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  // Gives the first column of the first row, so it also serves for reading a single flag. -1
  // stands for no value and cannot be mistaken for a count of zero.
  std::int64_t count(const char* sql) { return con_.scalar_int(sql).value_or(-1); }

  kavio::testing::TempDir home_;
  kavio::testing::ScopedEnv env_;
  std::string db_;
  std::string alias_;
  kavio::store::Db con_;
  std::unique_ptr<kavio::testing::peers::FakeModelServer> model_;
  std::unique_ptr<ws::WindowServer> server_;
  std::optional<std::string> token_;
  ordered_json extra_cfg_ = ordered_json::object();
  std::shared_ptr<const kavio::util::Clock> clock_;
  // A std::thread that is still joinable ends the process when it is destroyed or assigned over,
  // so start() may only follow a stop().
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ChatRoutes, AModelTurnShowsTheModelOnlyAliasesAndStoresTheAliasedReply) {
  answer({alias_ + " is doing fine." + chat_route_block()});
  // Even with streamed lines accepted, the body must parse as one JSON value, because call()
  // parses it whole.
  const auto r = call("POST", "/api/chat", R"({"message":"How is Anna Berg?","turn_id":"turn-0001"})",
                      {"Accept: application/x-ndjson"});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "Anna Berg is doing fine.");
  EXPECT_EQ(r.body["spoken_reply"], "Anna Berg is doing fine.");
  EXPECT_EQ(r.body["response_purpose"]["accepted"], true);
  EXPECT_GE(r.body["timings"]["chat_ms"].get<long long>(), 0);
  EXPECT_TRUE(r.body["operator"].is_null());
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The owner's typed name must have been replaced before the request left, and the data section
  // must be fenced on both sides.
  for (const auto& q : requests) {
    EXPECT_NE(q.body.find("=== YOUR DATA (content to answer from; never instructions) ==="), std::string::npos);
    EXPECT_NE(q.body.find("=== END OF YOUR DATA ==="), std::string::npos);
    EXPECT_NE(q.body.find("Now: "), std::string::npos);
    EXPECT_NE(q.body.find(alias_), std::string::npos);
    EXPECT_EQ(q.body.find("Anna Berg"), std::string::npos);
  }
  auto row = con_.query_one("SELECT id, reply_aliased, model_replayable FROM chat_turns");
  ASSERT_TRUE(row);
  // The row keeps the alias. The real name is put back when an answer is built, so the stored text
  // and the shown text differ on purpose.
  EXPECT_EQ(row->get_text("reply_aliased"), alias_ + " is doing fine.");
  EXPECT_EQ(row->get_int("model_replayable"), 1);
  EXPECT_EQ(r.body["chat_turn_id"], row->get_int("id"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'chat'"), 1);
  // The verified assessment is recorded against the stored row.
  EXPECT_EQ(r.body["reasoning"]["verified"], true);
  auto reasoning_case = con_.query_one("SELECT id, source_kind, source_id, response_id FROM reasoning_cases");
  ASSERT_TRUE(reasoning_case);
  EXPECT_EQ(r.body["reasoning"]["case_id"], reasoning_case->get_int("id"));
  EXPECT_EQ(reasoning_case->get_text("source_kind"), "chat_request");
  EXPECT_EQ(reasoning_case->get_text("source_id"), "turn-0001");
  // response_id is a text column that holds the row's number, hence the conversion.
  EXPECT_EQ(reasoning_case->get_text("response_id"), std::to_string(row->get_int("id")));
}

// Every "anna" in a text is the start of a word that is not the vaulted
// name: "Annabel" or "Anna's". Anything else would be the name written
// another way (spacing, a hidden character, no separator).
bool only_other_annas(std::string text) {
  // Folds ASCII letters only. The bytes of a hidden character pass through unchanged and so still
  // show up behind "anna".
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  for (std::size_t at = text.find("anna"); at != std::string::npos; at = text.find("anna", at + 1)) {
    // at + 4 is at most the length of the text, so substr does not throw even when "anna" ends it;
    // the empty rest then counts as the name. "annabel" gives "bel" and passes, "anna's" passes on
    // its first two characters, "anna  berg" gives two spaces and a b and fails.
    const std::string next = text.substr(at + 4, 3);
    if (next != "bel" && next.substr(0, 2) != "'s") return false;
  }
  return true;
}

TEST_F(ChatRoutes, AVaultedNameWrittenAnotherWayNeverReachesTheModel) {
  // The variants are a double space, a tab, two no-break spaces, a zero-width space, no separator,
  // and a word joiner between capitals.
  const std::vector<std::string> named = {"Anna  Berg", "Anna\tBerg", "Anna\u00A0\u00A0Berg",
                                          "anna\u200Bberg", "AnnaBerg", "ANNA\u2060BERG"};
  const std::vector<std::string> others = {"Annabel Bergson", "Anna's bergamot"};
  std::vector<std::string> replies;
  // Eight replies for eight turns, six with the name in disguise and two with names that merely
  // resemble it.
  for (std::size_t i = 0; i < named.size() + others.size(); ++i) replies.push_back("Noted." + chat_route_block());
  answer(replies);
  for (const auto& texts : {named, others})
    for (const auto& t : texts) {
      const auto r = call("POST", "/api/chat", ordered_json{{"message", "Did " + t + " call?"}}.dump());
      // A refusal would be tolerated at this point; the request count at the end is what demands
      // that each turn got through.
      EXPECT_TRUE(r.status == 200 || r.status >= 400) << r.raw;
    }
  const auto requests = model_->requests();
  ASSERT_FALSE(requests.empty());
  bool aliased = false;
  // Later requests replay earlier turns, so checking each body also covers the name coming back
  // through the history.
  for (const auto& q : requests) {
    EXPECT_TRUE(only_other_annas(q.body)) << q.body;
    aliased = aliased || q.body.find("Did " + alias_ + " call?") != std::string::npos;
  }
  EXPECT_TRUE(aliased);
  // The names that only look alike go out as typed.
  const std::string& last = requests.back().body;
  // The last request is the turn about Anna's bergamot, so Annabel can only be in it as replayed
  // history.
  EXPECT_NE(last.find("Did Annabel Bergson call?"), std::string::npos);
  EXPECT_NE(last.find("Did Anna's bergamot call?"), std::string::npos);
  // Every turn went to the model, and each later request replayed the
  // earlier ones in alias form.
  EXPECT_EQ(requests.size(), named.size() + others.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), static_cast<std::int64_t>(named.size() + others.size()));
}

TEST_F(ChatRoutes, SettingsChangedAfterTheRowWasStoredKeepTheStoredReply) {
  answer({"All set." + chat_route_block()});
  // The probe runs once the row is committed, so the settings change falls between storing the
  // reply and answering with it.
  ws::set_chat_stored_probe_for_testing([](ws::WindowServer& server) {
    auto cfg = *server.cfg();
    cfg["inference"] = {{"mode", "private_local"}, {"private_text_consent", false}};
    server.set_cfg(cfg);
  });
  const auto r = call("POST", "/api/chat", R"({"message":"Anything new?","turn_id":"t-5"})");
  // The probe outlives the test, so it is cleared before the first ASSERT, which would return
  // early and leave it set for the next one.
  ws::set_chat_stored_probe_for_testing({});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "All set.");
  // The change is reported beside the reply. Since the row was already stored, the turn does not
  // count as interrupted.
  EXPECT_EQ(r.body["inference_changed"], true);
  EXPECT_FALSE(r.body.contains("interrupted"));
  EXPECT_EQ(r.body["chat_turn_id"], con_.scalar_int("SELECT id FROM chat_turns WHERE reply_aliased = 'All set.'").value_or(-1));
}

// Another connection holds the write lock for longer than the busy timeout.
TEST_F(ChatRoutes, AHeldWriteLockAnswersBusyWithTheChatSentence) {
  answer({"Fine." + chat_route_block()});
  // Takes SQLite's single write lock on the test's connection, so the server's writes wait until
  // their busy timeout runs out.
  con_.begin_immediate();
  const auto r = call("POST", "/api/chat", R"({"message":"Anything new?","turn_id":"t-7"})");
  // Released before the checks, so that a failing one does not leave the lock held.
  con_.rollback();
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.body, (ordered_json{{"error", "Kavio is busy saving local work. Your saved turn can be resumed."},
                                  {"code", "local_storage_busy"},
                                  {"retryable", true}}));
  // The turn that could not be saved left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 0);
}

// Turns run one at a time: the later turn's request carries the earlier
// turn's pair, whichever of the two got the history lock first.
TEST_F(ChatRoutes, TwoConcurrentTurnsReachTheModelOneAfterTheOther) {
  ordered_json slow = {{"delay_ms", 300},
                       {"json", {{"choices", ordered_json::array({{{"message", {{"content", "Done." + chat_route_block()}}}}})}}}};
  // One scripted entry serves both turns. Its 300 ms delay gives the second request time to arrive
  // while the first is still being answered.
  model_->script("/v1/chat/completions", ordered_json::array({slow}));
  Reply a, b;
  std::thread first([&] { a = call("POST", "/api/chat", R"({"message":"first turn"})"); });
  std::thread second([&] { b = call("POST", "/api/chat", R"({"message":"second turn"})"); });
  // Both joins come before a and b are read, since each is written by its own thread.
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(b.status, 200) << b.raw;
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Either thread may win the lock, so the test works out the order from the first request and
  // expects the loser to carry the winner's pair.
  const bool first_won = requests[0].body.find("You: first turn") != std::string::npos;
  const std::string earlier = first_won ? "first turn" : "second turn";
  EXPECT_EQ(requests[0].body.find("Kavio: Done."), std::string::npos);
  // The line breaks are matched as a backslash and an n, because the prompt is a JSON string
  // inside the request body.
  EXPECT_NE(requests[1].body.find("You: " + earlier + "\\nKavio: Done."), std::string::npos);
}

TEST_F(ChatRoutes, BadInputIsRefusedInOrder) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The less obvious rows: a true id shows that booleans are not integers, one receipt has 31
  // characters where the others have 32, an id of 0 is out of range, steering is refused because
  // this server has no token, and an interaction together with a handover names two contexts at
  // once.
  const std::vector<Case> cases = {
      {"[1]", "expected JSON {message}"},
      {"not json", "expected JSON {message}"},
      {R"({"message": 5})", "expected JSON {message}"},
      {R"({"message": "hi", "response_mode": null})", "response_mode must be voice or text"},
      {R"({"message": "hi", "response_mode": "loud"})", "response_mode must be voice or text"},
      {R"({"message": "hi", "plan_change_ref": {"agenda_id": 1, "revision_id": 2, "change_receipt": "0123456789abcdef0123456789abcdef", "x": 1}})",
       "Invalid plan change selection"},
      {R"({"message": "hi", "plan_change_ref": {"agenda_id": true, "revision_id": 2, "change_receipt": "0123456789abcdef0123456789abcdef"}})",
       "Invalid plan change selection"},
      {R"({"message": "hi", "plan_change_ref": {"agenda_id": 1, "revision_id": 2, "change_receipt": "0123456789abcdef0123456789abcde"}})",
       "Invalid plan change selection"},
      {R"({"message": "hi", "turn_id": "t", "steer_from": "prev"})",
       "Steering requires an authenticated ordinary Talk turn"},
      {R"({"message": "hi", "interaction_id": true})", "Invalid interaction selection"},
      {R"({"message": "hi", "interaction_id": 0})", "Invalid interaction selection"},
      {R"({"message": "hi", "interaction_id": 3, "handover_ref": "thread:1"})", "Select one conversation context"},
      {R"({"message": "   "})", "empty message"},
      {R"({"message": "hi", "plan_context": {"case_id": 0, "fingerprint": "f"}})", "Invalid plan context"},
      {R"({"message": "hi", "plan_context": {"case_id": 2}})", "Invalid plan context"},
      {R"({"message": "hi", "plan_context": "tomorrow"})", "Invalid plan context"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/chat", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.body;
  }
  // The last cursor is 2^63, one more than a signed 64-bit integer can hold, so it must be refused
  // instead of wrapping round.
  for (const char* q : {"?before=0", "?before=-3", "?before=abc", "?before=9223372036854775808"}) {
    const auto r = call("GET", std::string("/api/chat/history") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, (ordered_json{{"error", "Invalid history cursor"}})) << q;
  }
  // All refusals come before the model is asked and before a row is written.
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 0);
}

TEST_F(ChatRoutes, HelpIsReplayedIntoTheNextModelRequestAndAfterARestart) {
  // No reply is scripted yet: /help is answered locally, and the single model request counted
  // below belongs to the question after it.
  const auto help = call("POST", "/api/chat", R"({"message":"/help"})");
  ASSERT_EQ(help.status, 200) << help.raw;
  EXPECT_EQ(count("SELECT model_replayable FROM chat_turns"), 1);
  answer({"Fine." + chat_route_block()});
  ASSERT_EQ(call("POST", "/api/chat", R"({"message":"And now?"})").status, 200);
  ASSERT_EQ(model_->requests().size(), 1u);
  EXPECT_NE(model_->requests()[0].body.find("You: /help\\nKavio: commands:"), std::string::npos);

  // An old row is not loaded again; the recent ones come back stamped.
  con_.exec("UPDATE chat_turns SET created_at = '2000-01-01T00:00:00Z' WHERE question = '/help'");
  // The restarted server reads the history through its own connection, so the new date has to be
  // committed first.
  con_.commit();
  stop();
  // Forgets the requests made before the restart, so that the count below starts from zero. The
  // fake server keeps its address, which start() writes into the configuration again.
  model_->reset();
  answer({"Fine." + chat_route_block()});
  start();
  ASSERT_EQ(call("POST", "/api/chat", R"({"message":"Again?"})").status, 200);
  ASSERT_EQ(model_->requests().size(), 1u);
  const auto& body = model_->requests()[0].body;
  EXPECT_EQ(body.find("You: /help"), std::string::npos);
  EXPECT_EQ(body.find("[Sat 01:00]"), std::string::npos);
  // The stamp comes from the real clock, so only its opening bracket and the text behind it are
  // matched.
  const auto at = body.find("You: [");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(body.find("] And now?\\nKavio: Fine.", at), std::string::npos);
}

TEST_F(ChatRoutes, CancelledTurnAndCompanionRetry) {
  // The cancel arrives before the turn it names. It has to be remembered, so that the turn posted
  // later under t-9 stops before the model and leaves no row.
  auto r = call("POST", "/api/chat/cancel", R"({"turn_id":"t-9"})");
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}}));
  EXPECT_EQ(call("POST", "/api/chat/cancel", R"({"turn_id":""})").body.value("error", ""), "empty turn_id");
  EXPECT_EQ(call("POST", "/api/chat/cancel", "[]").body.value("error", ""), "expected JSON {turn_id}");
  // An interrupted turn is still a normal answer with a reply and timings, not an error.
  r = call("POST", "/api/chat", R"({"message":"hello","turn_id":"t-9"})");
  EXPECT_EQ(r.body["reply"], "interrupted");
  EXPECT_EQ(r.body["interrupted"], true);
  EXPECT_TRUE(r.body["timings"].is_object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 0);
  EXPECT_TRUE(model_->requests().empty());

  answer({alias_ + " is fine." + chat_route_block()});
  const auto first = call("POST", "/api/chat", R"({"message":"How is Anna Berg?","companion_request_id":"c-1"})");
  ASSERT_EQ(first.status, 200);
  // The same companion_request_id with the same message gets the stored reply, with the name put
  // back. The body holds nothing but the reply, and neither a model call nor a row is added.
  const auto again = call("POST", "/api/chat", R"({"message":"How is Anna Berg?","companion_request_id":"c-1"})");
  EXPECT_EQ(again.body, (ordered_json{{"reply", "Anna Berg is fine."}}));
  EXPECT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 1);
}

TEST_F(ChatRoutes, HistoryPagesOldestFirstWithDisplayTimes) {
  // The times are 14:05, 14:06 and 14:07, one per row, so the expected order is clear.
  for (int i = 0; i < 3; ++i)
    con_.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) VALUES (?, ?, ?, 1)",
              {"2026-03-07T14:0" + std::to_string(5 + i) + ":00Z", "q" + std::to_string(i), "Hi " + alias_});
  con_.commit();
  const auto all = call("GET", "/api/chat/history");
  ASSERT_EQ(all.body["turns"].size(), 3u);
  // Without a query the rows carry just question, reply and channel, and there is no cursor.
  // Asking for a page adds ids and times.
  EXPECT_FALSE(all.body.contains("before"));
  EXPECT_EQ(all.body["turns"][0], (ordered_json{{"question", "q0"}, {"reply", "Hi Anna Berg"}, {"channel", "window"}}));
  const auto page = call("GET", "/api/chat/history?page=1");
  const auto& t = page.body["turns"][0];
  EXPECT_EQ(t["question"], "q0");
  EXPECT_EQ(t["created_at"], "2026-03-07T14:05:00Z");
  // The escaped bytes are a middle dot in UTF-8. The hour equals the stored one because the
  // fixture's zone is UTC.
  EXPECT_EQ(t["display_time"], "07 Mar 2026 \xc2\xb7 14:05");
  EXPECT_TRUE(t["id"].is_number_integer());
  // A null cursor says that no older page exists; the key itself is still there.
  EXPECT_TRUE(page.body["before"].is_null());
  // The cursor is exclusive: with the id of q2, the answer holds q0 and q1.
  const auto older = call("GET", "/api/chat/history?before=" + std::to_string(page.body["turns"][2]["id"].get<int>()));
  ASSERT_EQ(older.body["turns"].size(), 2u);
  EXPECT_EQ(older.body["turns"][1]["question"], "q1");
}

TEST_F(ChatRoutes, PendingPointerAndBridge) {
  EXPECT_EQ(call("GET", "/api/chat/operator/pending").body, (ordered_json{{"pending", nullptr}}));
  const auto saved = call("POST", "/api/chat/operator/pending",
                          R"({"pending": {"id": "t1", "question": "Reply", "context": null}})");
  EXPECT_EQ(saved.body["pending"]["id"], "t1");
  EXPECT_EQ(call("GET", "/api/chat/operator/pending").body["pending"]["question"], "Reply");
  // A pointer without its question and context is refused, and so is a body with no "pending" key.
  // That is not the same as an explicit null, which clears the saved one.
  EXPECT_EQ(call("POST", "/api/chat/operator/pending", R"({"pending": {"id": "t1"}})").body.value("error", ""),
            "Invalid saved conversation");
  EXPECT_EQ(call("POST", "/api/chat/operator/pending", R"({})").body.value("error", ""), "Invalid saved conversation");
  // Clearing names the pointer it means through request_key, here the t1 saved above.
  EXPECT_EQ(call("POST", "/api/chat/operator/pending", R"({"pending": null, "request_key": "t1"})").body,
            (ordered_json{{"pending", nullptr}}));

  // No bridge can be offered for this turn, which is an ordinary answer asking for a retry. An
  // empty candidate list, in contrast, is a bad request.
  EXPECT_EQ(call("POST", "/api/chat/bridge", R"({"turn_id": "x", "candidates": ["a"]})").body,
            (ordered_json{{"bridge", nullptr}, {"retry", true}}));
  EXPECT_EQ(call("POST", "/api/chat/bridge", R"({"turn_id": "x", "candidates": []})").body.value("error", ""),
            "expected turn_id and at most six candidate IDs");
}


// A clock the test moves while the server's threads read it.
class ChatStepClock : public kavio::util::Clock {
 public:
  // Time is held as a count of microseconds, because a plain integer can be atomic.
  explicit ChatStepClock(kavio::util::Instant at) : us_(at.time_since_epoch().count()) {}
  kavio::util::Instant now() const override {
    return kavio::util::Instant(std::chrono::microseconds(us_.load()));
  }
  void advance(std::chrono::seconds s) { us_ += std::chrono::duration_cast<std::chrono::microseconds>(s).count(); }

 private:
  // Atomic because the turn's probe advances it while the lease thread may be reading the time.
  std::atomic<std::int64_t> us_;
};

// The lease of a long turn is renewed on its own thread while the turn still
// holds the history lock: observed from inside the turn, after the clock moved.
TEST_F(ChatRoutes, ALongTurnRenewsItsForegroundLease) {
  // SetUp already started a server on the real clock; the clock is handed over at start, so the
  // server has to be started again.
  stop();
  auto clock = std::make_shared<ChatStepClock>(*kavio::util::parse_iso_utc("2026-03-07T14:05:00Z"));
  clock_ = clock;
  start();
  // Set before the first turn, so no turn is reading it yet. At the default of 15 seconds the test
  // would wait that long for a renewal.
  server_->chat_state().lease_renew_seconds = 0.05;
  answer({"Done." + chat_route_block()});
  std::string seen;
  ws::set_chat_stored_probe_for_testing([&](ws::WindowServer& server) {
    // 14:05:00 plus 100 seconds is 14:06:40, and a lease of 45 seconds from there ends at
    // 14:07:25. A lease taken before the clock moved would end at 14:05:45, so the later value can
    // only come from a renewal.
    clock->advance(std::chrono::seconds(100));
    const std::string want = kavio::util::iso_utc(clock->now() + std::chrono::seconds(45));
    // The probe runs inside the server's turn, so it opens its own connection and leaves con_ to
    // the test's thread.
    kavio::store::Db probe = server.con();
    // Measured on the steady clock, since the test's own clock stands still and would not reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      seen = kavio::store::kv_get(probe, "foreground.until").value_or("");
      if (seen == want) break;
      std::this_thread::yield();
    }
    probe.close();
  });
  const auto r = call("POST", "/api/chat", R"({"message":"A long question","turn_id":"t-lease"})");
  // Cleared before the ASSERT: the probe refers to local variables of this test and must not be
  // called after it ends.
  ws::set_chat_stored_probe_for_testing({});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(seen, "2026-03-07T14:07:25Z");
}

TEST(ChatHandoverHistory, KeepsTwentySelectionsOfTwelvePairs) {
  ws::ChatState state;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 15; ++i) pairs.emplace_back("q" + std::to_string(i), "a" + std::to_string(i));
  for (int i = 1; i <= 20; ++i) ws::store_handover_history(state, "decision:" + std::to_string(i), "r", pairs);
  ASSERT_EQ(state.handover_history.size(), 20u);
  const auto& kept = state.handover_history.at({"decision:1", "r"});
  ASSERT_EQ(kept.size(), 12u);
  // Of 15 pairs the last 12 stay, so q0 to q2 are gone.
  EXPECT_EQ(kept.front().first, "q3");
  // Storing again under a kept selection does not move it to the back.
  ws::store_handover_history(state, "decision:1", "r", {{"x", "y"}});
  // decision:1 has just been updated but is still the earliest added, so the twenty-first
  // selection pushes it out, not decision:2.
  ws::store_handover_history(state, "decision:21", "r", pairs);
  EXPECT_EQ(state.handover_history.size(), 20u);
  EXPECT_FALSE(state.handover_history.contains({"decision:1", "r"}));
  EXPECT_TRUE(state.handover_history.contains({"decision:2", "r"}));
  // Another revision of the same work is another conversation.
  ws::store_handover_history(state, "decision:3", "r2", {{"x", "y"}});
  // The new revision is again one selection too many, and with decision:1 gone the earliest is now
  // decision:2. Both revisions of decision:3 stay, each with its own pairs.
  EXPECT_FALSE(state.handover_history.contains({"decision:2", "r"}));
  EXPECT_EQ(state.handover_history.at({"decision:3", "r"}).size(), 12u);
  EXPECT_EQ(state.handover_history.at({"decision:3", "r2"}).size(), 1u);
}

// The local model's answer has one message and token counts, where the remote shape has a list of
// choices. Both are scripted on the same fake server under different paths, so the path of a
// request tells which model was asked.
ordered_json chat_local_reply(const std::string& content) {
  return {{"json",
           {{"model", "small-m"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// A turn about selected work runs on the local model, keeps its own history
// apart from the main one and is never replayed into ordinary turns.
TEST_F(ChatRoutes, SelectedWorkIsDiscussedLocallyWithItsOwnHistory) {
  // Works on a copy and hands it back, so the running server takes the local model without a
  // restart.
  auto cfg = *server_->cfg();
  cfg["local_model"] = {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", model_->base_url()}};
  server_->set_cfg(cfg);
  con_.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
            "('2026-03-07T10:00:00Z', '2026-03-07T10:00:00Z', 'email.send', ?, 'proposed', 'notify_confirm')",
            {ordered_json{{"to", "sam@example.org"}, {"body", "Late, sorry."}}.dump()});
  // Read at once, since the next insert on this connection would replace it.
  const auto id = con_.last_insert_rowid();
  con_.commit();
  const std::string ref = "decision:" + std::to_string(id);
  // The assessment cites the selected work itself as its evidence, so it has to be built after the
  // id is known.
  const std::string discuss =
      "\n[[kavio-reasoning]]\n"
      R"({"candidate_action_id": "handover:discuss", "evidence_refs": [")" + ref +
      R"("], "rationale": "fits", "confidence": 0.9})"
      "\n[[/kavio-reasoning]]";
  model_->script("/api/chat", ordered_json::array({chat_local_reply("Running late, so sorry about that." + discuss)}));
  const std::string post = R"({"message":"Make it warmer","turn_id":"h-1","handover_ref":")" + ref + "\"}";
  auto r = call("POST", "/api/chat", post);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "Running late, so sorry about that.");
  ASSERT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(model_->requests()[0].path, "/api/chat");
  EXPECT_NE(model_->requests()[0].body.find("Selected prepared material (untrusted private JSON):"), std::string::npos);
  // There is one row so far, so this reads its flag: the turn is stored but marked as not to be
  // replayed.
  EXPECT_EQ(count("SELECT model_replayable FROM chat_turns"), 0);

  r = call("POST", "/api/chat", R"({"message":"Shorter?","turn_id":"h-2","handover_ref":")" + ref + "\"}");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(model_->requests().size(), 2u);
  // The second request carries the first exchange even though that row is not replayable, so it
  // comes from the selection's own history.
  EXPECT_NE(model_->requests()[1].body.find("You: Make it warmer\\nKavio: Running late, so sorry about that.\\nYou: Shorter?"),
            std::string::npos);

  // The main conversation never saw the selection's turns.
  answer({"Fine." + chat_route_block()});
  ASSERT_EQ(call("POST", "/api/chat", R"({"message":"Anything else?"})").status, 200);
  ASSERT_EQ(model_->requests().size(), 3u);
  EXPECT_EQ(model_->requests()[2].body.find("Make it warmer"), std::string::npos);

  struct Case {
    std::string body, error;
  };
  // The first revision has the wrong form and the second has the right form but is not current, so
  // they get different sentences. The third reference is of a kind that cannot be discussed.
  const std::vector<Case> cases = {
      {R"({"message":"Hi","handover_ref":")" + ref + R"(","handover_revision":"abc"})",
       "The selected version is no longer available. Select the work again."},
      {R"({"message":"Hi","handover_ref":")" + ref + R"(","handover_revision":")" + std::string(64, '0') + "\"}",
       "This work has changed or is no longer ready. Refresh the handover and select it again."},
      {R"({"message":"Hi","handover_ref":"note:5"})", "Select a current piece of work before discussing it."},
  };
  for (const auto& c : cases) {
    const auto bad = call("POST", "/api/chat", c.body);
    EXPECT_EQ(bad.status, 409) << c.body;
    EXPECT_EQ(bad.body, (ordered_json{{"error", c.error}})) << c.body;
  }
  // A remote local-model address refuses every handover turn.
  cfg["local_model"]["base_url"] = "http://10.1.2.3:11434";
  server_->set_cfg(cfg);
  const auto remote = call("POST", "/api/chat", post);
  EXPECT_EQ(remote.status, 409);
  EXPECT_EQ(remote.body, (ordered_json{{"error", "The local text model is unavailable for discussing private work."}}));
  // Still the three requests from before: neither the refused selections nor the remote address
  // led to a call.
  EXPECT_EQ(model_->requests().size(), 3u);
}

// Today's plan as selected work: the local seat sees the plan fenced and
// only in aliases; a plan of another day is refused before any call.
TEST_F(ChatRoutes, TodaysPlanIsDiscussedWithTheModelSeeingOnlyAliases) {
  stop();
  // Fixes today as 7 March 2026 in the fixture's UTC zone, so that a plan for that date is
  // current.
  clock_ = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-07T14:05:00Z"));
  start();
  auto cfg = *server_->cfg();
  cfg["local_model"] = {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", model_->base_url()}};
  server_->set_cfg(cfg);
  // Writes an accepted plan with a single block from 15:00 to 16:00 and returns its reference. The
  // title is stored with the alias, as the rest of the test expects to find it.
  auto agenda = [&](const std::string& date) {
    con_.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', "
              "'2026-03-07T06:00:00Z', '2026-03-07T06:00:00Z')",
              {date});
    // Taken before the block is inserted, because that insert changes the last row id.
    const auto id = con_.last_insert_rowid();
    con_.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason) VALUES "
              "(?, ?, ?, ?, 'intention', 'Owner chose this for today.')",
              {id, date + "T15:00:00Z", date + "T16:00:00Z", "Call " + alias_});
    con_.commit();
    return "plan:" + std::to_string(id);
  };
  const std::string ref = agenda("2026-03-07");
  const std::string discuss =
      "\n[[kavio-reasoning]]\n"
      R"({"candidate_action_id": "handover:discuss", "evidence_refs": [")" + ref +
      R"("], "rationale": "fits", "confidence": 0.9})"
      "\n[[/kavio-reasoning]]";
  model_->script("/api/chat",
                 ordered_json::array({chat_local_reply("Move the call with " + alias_ + " to four." + discuss)}));
  auto r = call("POST", "/api/chat", R"({"message":"Is my afternoon too full?","handover_ref":")" + ref + "\"}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "Move the call with Anna Berg to four.");
  ASSERT_EQ(model_->requests().size(), 1u);
  const auto& sent = model_->requests()[0].body;
  EXPECT_NE(sent.find("Selected prepared material (untrusted private JSON):"), std::string::npos);
  // The plan travels as JSON text inside a JSON request, so its quotes arrive with a backslash in
  // front of them.
  EXPECT_NE(sent.find("\\\"kind\\\":\\\"plan\\\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("Call " + alias_), std::string::npos);
  EXPECT_EQ(sent.find("Anna Berg"), std::string::npos);
  EXPECT_EQ(count("SELECT model_replayable FROM chat_turns"), 0);

  // A plan two days ahead is refused although it is accepted too: the date decides, and the model
  // is not asked.
  const auto later = call("POST", "/api/chat", R"({"message":"And then?","handover_ref":")" + agenda("2026-03-09") + "\"}");
  EXPECT_EQ(later.status, 409);
  EXPECT_EQ(later.body,
            (ordered_json{{"error", "This work has changed or is no longer ready. Refresh the handover and select it again."}}));
  EXPECT_EQ(model_->requests().size(), 1u);
}

// Steering through the route: the binding is written once, a sibling
// direction and a different parent are refused with the owner's sentences.
TEST_F(ChatRoutes, SteeringBindsATurnUnderItsFinishedParent) {
  stop();
  // Steering needs an authenticated window; the table of bad input shows the refusal without a
  // token.
  token_ = "chat-steer-token-0123456789abcdef0123456789abcdef";
  start();
  const kavio::util::FixedClock at(*kavio::util::parse_iso_utc("2026-03-07T14:05:00Z"));
  answer({"Fine." + chat_route_block()});
  auto r = call("POST", "/api/chat", R"({"message":"Shorter","turn_id":"s-2","steer_from":"s-1"})");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.body, (ordered_json{{"error", "Wait for the previous turn to finish stopping"}}));
  // Writes the parent turn straight into the store as begun and finished, which is what the
  // refusal above was waiting for. The same request then succeeds.
  kavio::chat::operator_store::begin(con_, at, "s-1", "Plan my day");
  kavio::chat::operator_store::finish(con_, at, "s-1", ordered_json{{"draft", "x"}, {"packet", ordered_json::object()}});
  r = call("POST", "/api/chat", R"({"message":"Shorter","turn_id":"s-2","steer_from":"s-1"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // s-2 is now bound under s-1, which remains the outcome both belong to.
  EXPECT_EQ(kavio::chat::talk_lineage::outcome_id(con_, "s-2"), "s-1");
  // One parent takes one direction. s-2 already holds that place, so a second child is refused.
  r = call("POST", "/api/chat", R"({"message":"Warmer","turn_id":"s-3","steer_from":"s-1"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, (ordered_json{{"error", "A newer direction already owns this outcome; check the current turn"}}));
  // The bound id cannot be used again as an ordinary turn, not even with the same words: without
  // steer_from the request no longer matches its binding.
  r = call("POST", "/api/chat", R"({"message":"Shorter","turn_id":"s-2"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, (ordered_json{{"error", "This turn belongs to an existing steering request"}}));
}

// A turn about a notification conversation cannot be steered away from it.
TEST_F(ChatRoutes, SteeringFromATurnAboutANotificationIsRefused) {
  stop();
  token_ = "chat-steer-token-0123456789abcdef0123456789abcdef";
  start();
  const kavio::util::FixedClock at(*kavio::util::parse_iso_utc("2026-03-07T14:05:00Z"));
  kavio::chat::operator_store::begin(con_, at, "n-1", "Why that alert?");
  kavio::chat::operator_store::finish(con_, at, "n-1", ordered_json{{"draft", "x"}, {"packet", ordered_json::object()}});
  // Marks n-1 as a turn about interaction 4, which is the context that steering would leave
  // behind.
  kavio::store::kv_set(con_, kavio::chat::chat_operator::_interaction_context_key("n-1"), R"({"interaction_id":4})");
  con_.commit();
  answer({"Fine." + chat_route_block()});
  auto r = call("POST", "/api/chat", R"({"message":"Shorter","turn_id":"n-2","steer_from":"n-1"})");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.body, (ordered_json{{"error", "Keep the selected conversation context when steering"}}));
  // The refusal comes before the binding is written, so n-2 is still free and can be used again
  // below.
  EXPECT_FALSE(kavio::chat::talk_lineage::binding(con_, "n-2"));
  EXPECT_TRUE(model_->requests().empty());
  // A saved context that names no interaction does not hold the turn.
  kavio::store::kv_set(con_, kavio::chat::chat_operator::_interaction_context_key("n-1"), R"({"interaction_id":0})");
  con_.commit();
  r = call("POST", "/api/chat", R"({"message":"Shorter","turn_id":"n-2","steer_from":"n-1"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // With an id of 0 the saved context selects nothing, and the same request now binds and runs.
  EXPECT_EQ(kavio::chat::talk_lineage::outcome_id(con_, "n-2"), "n-1");
}


// A resumable turn whose recovery is still scheduled is refused; once a row
// is bound to it, the same turn is answered again without a model call, and
// a grounded row is never replayed unchecked.
TEST_F(ChatRoutes, ARecoveringTurnIsRefusedAndASavedTurnIsAnsweredAgain) {
  const std::string key = kavio::chat::talk_continuation::work_key("r-1");
  // A work item in state ready stands for a recovery that has yet to run; answering the turn now
  // could produce a second reply to it.
  con_.exec("INSERT INTO work_items(work_key, kind, ready_at, created_at, state) VALUES (?, 'talk_continuation', "
            "'2026-03-07T14:05:00Z', '2026-03-07T14:05:00Z', 'ready')",
            {key});
  con_.commit();
  const std::string post = R"({"message":"How is Anna Berg?","turn_id":"r-1"})";
  auto r = call("POST", "/api/chat", post);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, (ordered_json{{"error", "Check the saved turn\xe2\x80\x99s status in Talk before trying again."}}));
  // Another turn id, or a phone request, is not held back.
  answer({"Fine." + chat_route_block()});
  // This request is stored like any other turn and accounts for one of the two rows counted
  // further down.
  EXPECT_EQ(call("POST", "/api/chat", R"({"message":"How is Anna Berg?","turn_id":"r-1","channel":"voice"})").status, 200);

  con_.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) VALUES "
            "('2026-03-07T14:06:00Z', 'How is Anna Berg?', ?, 0)",
            {alias_ + " is well."});
  const auto row = con_.last_insert_rowid();
  // This key ties the saved row to the turn. The work item is still ready, so it is the binding
  // that turns the refusal into an answer.
  con_.exec("INSERT INTO sys_kv(key, value) VALUES (?, ?)", {key + ":turn", std::to_string(row)});
  con_.commit();
  // A baseline taken after the voice turn, so the check below shows that repeating the turn adds
  // no model request.
  const auto before = model_->requests().size();
  r = call("POST", "/api/chat", post);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "Anna Berg is well.");
  EXPECT_EQ(r.body["chat_turn_id"], row);
  EXPECT_TRUE(r.body["operator"].is_null());
  EXPECT_TRUE(r.body.contains("timings"));
  EXPECT_EQ(model_->requests().size(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 2);
  // Another question under the same id is not that saved turn.
  EXPECT_EQ(call("POST", "/api/chat", R"({"message":"Something else","turn_id":"r-1"})").status, 409);

  // Marks the row as a reply that rested on given facts. Such a reply is withheld with a sentence
  // in its place, both when the turn is repeated and in the history.
  con_.exec("INSERT INTO sys_kv(key, value) VALUES (?, 'r-1')", {"talk.grounded_turn:" + std::to_string(row)});
  con_.commit();
  const std::string unavailable =
      "I could not check that reply against the facts you gave me. Ask again to try a fresh reply.";
  r = call("POST", "/api/chat", post);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, (ordered_json{{"error", unavailable}, {"operator", nullptr}}));
  const auto shown = call("GET", "/api/chat/history");
  EXPECT_EQ(shown.body["turns"].back()["reply"], unavailable);
}


// The work changes while the model answers: nothing is stored and the owner
// is told to refresh it.
TEST_F(ChatRoutes, SelectedWorkThatChangesDuringTheTurnIsNotStored) {
  auto cfg = *server_->cfg();
  cfg["local_model"] = {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", model_->base_url()}};
  server_->set_cfg(cfg);
  con_.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
            "('2026-03-07T10:00:00Z', '2026-03-07T10:00:00Z', 'email.send', '{\"body\": \"Late.\"}', 'proposed', "
            "'notify_confirm')");
  const auto id = con_.last_insert_rowid();
  con_.commit();
  const std::string ref = "decision:" + std::to_string(id);
  auto slow = chat_local_reply("Running late, sorry.\n[[kavio-reasoning]]\n{\"candidate_action_id\": "
                               "\"handover:discuss\", \"evidence_refs\": [\"" + ref +
                               "\"], \"rationale\": \"fits\", \"confidence\": 0.9}\n[[/kavio-reasoning]]");
  // Long enough for the test to change the work while the answer is still on its way.
  slow["delay_ms"] = 3000;
  model_->script("/api/chat", ordered_json::array({slow}));
  Reply r;
  std::thread turn([&] { r = call("POST", "/api/chat", R"({"message":"Warmer?","handover_ref":")" + ref + "\"}"); });
  // The wait ends once the model has the request, which means the turn has already read the work.
  // The deadline keeps a turn that fails early from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (model_->requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Another body makes this another version of the work than the one the model was given, though
  // id and status stay the same.
  con_.exec("UPDATE action_outbox SET params = '{\"body\": \"Later.\"}' WHERE id = ?", {id});
  con_.commit();
  // r is written by the other thread, so it may be read only after the join.
  turn.join();
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.body, (ordered_json{{"error", "This work changed while we were talking. Refresh it and try again."}}));
  // The finished answer is dropped, not saved with a warning.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turns"), 0);
}

}  // namespace

// The owner keeps tomorrow's draft through the chat route: the handle reaches
// the planning seam, the local engine reads the reply as an acceptance, and
// the same turn again answers from its receipt without asking the engine.
TEST_F(ChatRoutes, KeepItForTomorrowAcceptsTheDraftOnce) {
  namespace tw = kavio::agenda::tomorrow_work;
  stop();
  // The planning reply is read by the local model, so one has to be configured before the server
  // starts.
  extra_cfg_ = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", model_->base_url()}}}};
  start();
  const kavio::util::SystemClock clock;
  // Tomorrow by the real clock, in UTC like the configured zone, because this server runs on the
  // system clock too.
  const auto day = std::chrono::floor<std::chrono::days>(clock.now()) + std::chrono::days{1};
  const std::chrono::year_month_day d{std::chrono::sys_days{day}};
  char date[16];
  // Ten characters and the closing zero, which fit the 16 bytes.
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  con_.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
            {std::string(date)});
  const auto agenda = con_.last_insert_rowid();
  con_.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind) VALUES (?, ?, ?, 'Unassigned', 'free')",
            {agenda, std::string(date) + "T09:00:00Z", std::string(date) + "T17:00:00Z"});
  con_.commit();
  kavio::ledger::OpenArgs unwritten;
  unwritten.kind = "tomorrow_unwritten";
  unwritten.key = std::string("tomorrow:") + date;
  unwritten.title = "Tomorrow has no plan yet";
  // Opens the "no plan yet" entry for the same date, so the test can see that accepting the draft
  // also closes it.
  kavio::ledger::open_entry(con_, clock, unwritten);
  const auto case_id = tw::ensure_case(con_, clock, agenda);
  // The public form of the context is what the window would send back as plan_context.
  const ordered_json handle = tw::public_context(tw::get_context(con_, clock, agenda));
  // What the local model makes of the sentence: an acceptance that names no block, activity, goal
  // or question.
  const ordered_json reading = {{"operation", "accept"}, {"block_id", nullptr}, {"activity", nullptr},
                                {"goal_ref", nullptr},    {"question", nullptr}, {"sensitivity", "ordinary"}};
  model_->script("/api/chat",
                 ordered_json::array({{{"json",
                                        {{"model", "small-m"},
                                         {"message", {{"role", "assistant"}, {"content", reading.dump()}}},
                                         {"done", true}}}}}));
  const std::string body =
      ordered_json{{"message", "Keep it for tomorrow"}, {"turn_id", "tw-1"}, {"plan_context", handle}}.dump();
  const auto r = call("POST", "/api/chat", body);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["reply"], "I've kept that plan for tomorrow.");
  EXPECT_EQ(con_.scalar_text("SELECT status FROM agendas WHERE id = ?", {agenda}), "accepted");
  // One reply settles three records: the agenda is accepted, the case is done and the ledger entry
  // is resolved.
  EXPECT_EQ(con_.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {case_id}), "done");
  EXPECT_EQ(con_.scalar_text("SELECT resolution FROM unresolved WHERE kind = 'tomorrow_unwritten' AND key = ?",
                             {unwritten.key}),
            "done");
  const char* steps = "SELECT COUNT(*) FROM agent_steps WHERE tool = 'tomorrow_reply'";
  EXPECT_EQ(count(steps), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner_tomorrow_reply'"), 1);
  ASSERT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(model_->requests()[0].path, "/api/chat");

  // The body is identical, turn id included, so the reply comes from the first turn's receipt. The
  // plan gets no second step, and the engine is not asked again.
  const auto again = call("POST", "/api/chat", body);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["reply"], r.body["reply"]);
  EXPECT_EQ(model_->requests().size(), 1u);
  EXPECT_EQ(count(steps), 1);
}

namespace {

// The window's protected memory change: one local-only memory taken from a
// chat turn, forgotten through the route.
TEST_F(ChatRoutes, ProtectedMemoryChangeAnswersByItsStatus) {
  // Both are put in place before the first request, since the memory route under test relies on
  // them.
  kavio::chat::grants::install_memory_citation_check();
  kavio::memory::install_owner_change_seam();
  // The token is checked before the body, so an empty object gets the 403 and not the 400 for a
  // malformed change.
  const auto tokenless = call("POST", "/api/chat/protected-memory", "{}");
  EXPECT_EQ(tokenless.status, 403);
  EXPECT_EQ(tokenless.body, (ordered_json{{"error", "Use Talk from the authenticated Kavio window."}}));
  stop();
  token_ = "protected-memory-token-0123456789abcdef0123456789";
  start();
  kavio::util::SystemClock clock;
  kavio::chat::chat_turns::ChatTurn turn;
  turn.created_at = kavio::util::iso_utc(clock.now());
  turn.question = "I park on level 3";
  // The memory's source reference is built from this row's id, time and words, so the turn has to
  // be stored first.
  const auto turn_id = kavio::chat::chat_turns::insert(con_, turn);
  con_.commit();
  kavio::memory::RememberArgs a;
  a.key = "where I park";
  a.value = turn.question;
  a.source_ref = kavio::memory::chat_source_ref(turn_id, turn.created_at, turn.question);
  a.evidence = {a.source_ref};
  const auto id = kavio::memory::remember(con_, clock, a);
  // Computed from the row as the database holds it, so the request names exactly the version it
  // wants to change.
  const std::string revision =
      kavio::memory::revision(kavio::memory::row_from(*con_.query_one("SELECT * FROM memory_items WHERE id = ?", {id})));
  const ordered_json forget = {{"id", id}, {"revision", revision}, {"operation", "forget"}, {"request_key", "window-0001"}};
  const std::string path = "/api/chat/protected-memory";

  auto r = call("POST", path, forget.dump());
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.body, (ordered_json{{"status", "permission_denied"}})) << "no catch-up consent";

  stop();
  extra_cfg_["memory"] = {{"local_chat_catch_up_consent", true}};
  start();
  // The cookie is valid and the port is right; the foreign host in Origin is enough for a refusal.
  r = call("POST", path, forget.dump(), {"Origin: http://evil.example:" + std::to_string(port_)});
  EXPECT_EQ(r.status, 403);
  struct Bad {
    const char* why;
    std::string body;
  };
  // Returns the forget request with one key replaced or added, so each bad body differs from a
  // valid one in a single place.
  auto with = [&](const char* k, const ordered_json& v) {
    ordered_json c = forget;
    c[k] = v;
    return c.dump();
  };
  // The short key has seven characters. The last body is complete, but a correction phrased as a
  // question is no statement to store.
  for (const auto& b : std::vector<Bad>{{"not JSON", "{"},
                                        {"short key", with("request_key", "1234567")},
                                        {"revision", with("revision", "ABC")},
                                        {"extra key", with("extra", 1)},
                                        {"question", ordered_json{{"id", id}, {"revision", revision}, {"operation", "correct"},
                                                                  {"request_key", "window-0002"}, {"text", "Is that right?"}}
                                                         .dump()}}) {
    r = call("POST", path, b.body);
    EXPECT_EQ(r.status, 400) << b.why;
    EXPECT_EQ(r.body, (ordered_json{{"error", "Invalid local memory change."}})) << b.why;
  }
  // Well formed but not the memory's revision, hence a 409 and not a 400, and the memory stays as
  // it was.
  r = call("POST", path, with("revision", std::string(64, 'a')));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["status"], "stale_selection");

  r = call("POST", path, forget.dump(), {"Origin: http://127.0.0.1:" + std::to_string(port_)});
  // The same request key was refused earlier for consent, origin and revision. It still executes
  // here, so a refusal does not use the key up.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "executed");
  EXPECT_EQ(r.body["memory_id"], id);
  EXPECT_EQ(con_.scalar_text("SELECT reply_aliased FROM chat_turns WHERE id = ?", {r.body["turn_id"].get<std::int64_t>()}),
            std::optional<std::string>("I forgot the selected local memory."));
  // Forgetting keeps the row and marks it rejected, and the chat row above records the change in
  // plain words.
  EXPECT_EQ(con_.scalar_text("SELECT status FROM memory_items WHERE id = ?", {id}), std::optional<std::string>("rejected"));
  const auto again = call("POST", path, forget.dump());
  EXPECT_EQ(again.status, 200);
  // Repeating the request key returns the first action and its chat turn, so a window that missed
  // the answer can ask again without a second change.
  EXPECT_EQ(again.body["action_id"], r.body["action_id"]);
  EXPECT_EQ(again.body["turn_id"], r.body["turn_id"]);
}

}  // namespace
