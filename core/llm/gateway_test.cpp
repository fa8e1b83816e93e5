// The gateway end to end: a real database file, the vault, and the fake
// model server on a loopback port.
#include "llm/gateway.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/api_keys.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "config/managed_cloud.hpp"
#include "llm/managed_limit.hpp"
#include "llm/model_activity.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "llm/transport_errors.hpp"
#include "privacy/model_text.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/deferred_sync.hpp"
#include "store/testing/sync_counter.hpp"
#include "util/errors.hpp"

namespace kavio::llm::gateway {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// One fake server serves the whole suite, and its reset before each test keeps scripted replies
// and recorded requests from reaching the next one. openai_cfg points a seat at it, and
// user_text_sent reads back what arrived there.
class GatewayTest : public LlmDbTest {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    LlmDbTest::SetUp();
    server->reset();
    // Answers that no key is stored, so a test neither reads nor depends on the keychain of the
    // machine it runs on.
    api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  }
  void TearDown() override {
    api_keys::set_keychain_lookup({});
    LlmDbTest::TearDown();
  }
  json openai_cfg() {
    return json{{"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", server->base_url() + "/v1"}}}};
  }
  // Message 0 is the system prompt and message 1 the user's text. A request that never arrived
  // makes at() throw, which fails the test.
  std::string user_text_sent(std::size_t i = 0) {
    json body = json::parse(server->requests().at(i).body);
    return body["messages"][1]["content"];
  }
  static FakeModelServer* server;
};
FakeModelServer* GatewayTest::server = nullptr;

TEST_F(GatewayTest, AVaultedNameLeavesOnlyAsItsAliasAndTheCallIsLogged) {
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  const std::string reply = ask(con, "You help JO MARSH.", "Please call Jo Marsh today.", openai_cfg(), "chat");
  EXPECT_EQ(reply, "fake reply");
  ASSERT_EQ(server->requests().size(), 1u);
  const std::string body = server->requests()[0].body;
  EXPECT_EQ(body.find("Marsh"), std::string::npos);
  EXPECT_EQ(user_text_sent(), "Please call [[Contact1]] today.");
  // No transaction was open before the call, so the gateway has to commit its row and leave none
  // open behind it.
  EXPECT_FALSE(con.in_transaction());
  auto rows = con.query("SELECT * FROM llm_calls");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("brain"), "cloud");
  EXPECT_EQ(rows[0].get_text("provider"), "openai_compat");
  EXPECT_EQ(rows[0].get_text("model"), "gpt-x");
  EXPECT_EQ(rows[0].get_text("purpose"), "chat");
  EXPECT_EQ(rows[0].get_text("endpoint_scope"), "loopback");
  EXPECT_EQ(rows[0].get_int("ok"), 1);
  EXPECT_EQ(rows[0].opt_int("input_tokens"), 12);
  EXPECT_EQ(rows[0].opt_int("output_tokens"), 5);
  auto dialogue = con.query_one("SELECT * FROM model_dialogues WHERE call_id = ?", {rows[0].get_int("id")});
  ASSERT_TRUE(dialogue);
  EXPECT_EQ(dialogue->get_text("user"), "Please call [[Contact1]] today.");
  // The upper-case spelling gets the same alias as the stored one. The exact match also shows that
  // no routing notice was added for this seat.
  EXPECT_EQ(dialogue->get_text("system"), "You help [[Contact1]].");
  EXPECT_EQ(dialogue->get_text("response"), "fake reply");
}

TEST_F(GatewayTest, RefusalsBeforeAnythingIsSent) {
  privacy::add_entity(con, "123456", "contact", "pin");
  // The stored number is refused, not replaced by an alias. The two calls place it once in the
  // user text and once in the system prompt, since either must stop the request.
  EXPECT_THROW(ask(con, "s", "the code is 123456", openai_cfg()), privacy::LeakError);
  EXPECT_THROW(ask(con, "code 123456", "u", openai_cfg()), privacy::LeakError);

  json trial = openai_cfg();
  trial["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", false}};
  // No service address: no model is set up, and nothing is looked up or sent.
  ::unsetenv("KAVIO_CLOUD_BASE_URL");
  // Consent is missing here too, yet the error is the one for a missing address: the set-up test
  // in _ask runs before the effective config is worked out. With an address set, the same config
  // fails on consent further down.
  EXPECT_THROW(ask(con, "s", "u", trial), privacy::ModelNotSetUp);
  json unset = openai_cfg();
  // An empty address counts as none at all, even with a provider and a model name given.
  unset["model"]["base_url"] = "";
  EXPECT_THROW(ask(con, "s", "u", unset), privacy::ModelNotSetUp);
  ::setenv("KAVIO_CLOUD_BASE_URL", "https://cloud.test/kavio/v1", 1);
  try {
    ask(con, "s", "u", trial);
    FAIL();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Remote text processing needs your explicit permission; connect it in Settings");
  }
  ::unsetenv("KAVIO_CLOUD_BASE_URL");
  json unknown = openai_cfg();
  // Unlike the refusals above, this one passes the scrub and fails in _complete, when the registry
  // has no such name. It must still leave no row and no marker.
  unknown["model"]["provider"] = "mystery";
  try {
    ask(con, "s", "u", unknown);
    FAIL();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown model.provider 'mystery' \u2014 valid: anthropic, ollama, openai_compat, claude_cli");
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(count("llm_calls"), 0);
  // The marker folder may be absent or present but empty; only a file left in it would be wrong.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".model-activity") &&
               !std::filesystem::is_empty(path_ + ".model-activity"));
}

TEST_F(GatewayTest, DisguisedVaultValuesAreAliasedOrRefusedNeverSent) {
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  privacy::add_entity(con, "Strau\u00DF", "place", "street");
  privacy::add_entity(con, "123456", "contact", "pin");
  // Stored before values were trimmed on write.
  con.exec("INSERT INTO entities (alias, real_value, kind, role, variants, safe_facts, sensitivity) "
           "VALUES ('[[Friend1]]', 'Kim Park ', 'person', 'friend', '[]', '', 1)");
  // Ends the transaction of the insert above. If it stayed open, the gateway would take it for the
  // caller's own and leave its log rows uncommitted.
  con.commit();
  struct Case {
    const char* text;
    const char* sent;   // null: refused before any byte leaves
  };
  // The names and numbers are broken up by characters a reader does not see, such as a soft hyphen
  // or a zero-width space, or carry a combining mark. STRAUSS matches the stored name because the
  // sharp s folds to ss. The mark U+0345 stays behind the alias, while the cedilla U+0327
  // disappears into it.
  const Case cases[] = {
      {"code \u0345123456 ok", nullptr},
      {"code \u037A123456 ok", nullptr},
      {"STRAUSS\u0345 called", "[[Street1]]\u0345 called"},
      {"Jo Mar\u00ADsh", "[[Contact1]]"},
      {"Jo Mar\u200Bsh", "[[Contact1]]"},
      {"Jo\u2060 Marsh", "[[Contact1]]"},
      {"code 1234\u200B56", nullptr},
      {"Jo Marsh\u0327", "[[Contact1]]"},
      {"call Kim Park now", "call [[Friend1]] now"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty request list, so the counts below belong to this case alone.
    server->reset();
    if (!c.sent) {
      EXPECT_THROW(ask(con, "s", c.text, openai_cfg(), "chat"), privacy::LeakError) << c.text;
      EXPECT_TRUE(server->requests().empty()) << c.text;
      continue;
    }
    EXPECT_NO_THROW(ask(con, "s", c.text, openai_cfg(), "chat")) << c.text;
    ASSERT_EQ(server->requests().size(), 1u) << c.text;
    EXPECT_EQ(user_text_sent(), c.sent) << c.text;
    const std::string& bytes = server->requests()[0].body;
    // Looks at the raw bytes, not the parsed message, so a value left anywhere in the request
    // counts. The piece with the soft hyphen would show a name that was found only in part.
    for (const char* value : {"Marsh", "Mar\u00AD", "STRAUSS", "Kim Park", "123456"})
      EXPECT_EQ(bytes.find(value), std::string::npos) << c.text << " sent " << value;
  }
}

// What a model reads of a request: its texts with the JSON literals they hold
// decoded, lower-cased.
std::string read_by_model(const std::string& body) {
  // Two passes, because the quoting is nested: the first undoes the JSON of the request body, the
  // second the literals held inside the message text.
  std::string reading = privacy::decoded_reading(privacy::decoded_reading(body));
  // The cast matters for the bytes of non-ASCII text: tolower is undefined for a negative char.
  for (char& c : reading) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reading;
}

TEST_F(GatewayTest, JsonHeldInTheTextsIsScrubbedAndCheckedAsTheModelReadsIt) {
  privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna.berg@example.org"});
  // The chat agent's user text: headings and serialised values.
  const std::string lines[] = {"hi\nAnna Berg", "x\tAnna Berg", "mail \tanna.berg@example.org", "\\jo@x.org",
                               "\u201CAnna Berg\u201D", "\u00C9l\u00E9a\r\nAnna Berg"};
  for (const auto& line : lines) {
    server->reset();
    // Serialising turns a line break into a backslash and an n, so in the raw text "hi", break,
    // "Anna Berg" reads as nAnna Berg, and a search for whole words would miss the name. The
    // second value is dumped with non-ASCII characters escaped, which hides the quotation marks
    // and accents the same way.
    const std::string user = "Current owner message:\n" + json(line).dump() +
                             "\nSaved conversation metadata (not permission or source content):\n" +
                             json{{"q", line}}.dump(-1, ' ', true);
    ask(con, "s", user, openai_cfg(), "chat");
    ASSERT_EQ(server->requests().size(), 1u) << line;
    const std::string& body = server->requests()[0].body;
    EXPECT_EQ(read_by_model(body).find("berg"), std::string::npos) << body;
    const std::string sent = user_text_sent();
    // Cuts out the first literal, from after the first line break up to the one before "Saved",
    // and parses it again: putting in an alias must not break the quoting or an escape next to it.
    const auto value = json::parse(sent.substr(sent.find('\n') + 1, sent.find("\nSaved") - sent.find('\n') - 1),
                                   nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << sent;
  }
  // A typed-judgement packet whose evidence holds an address after a tab
  // still parses once scrubbed.
  const json packet = {{"state", {{"note", "from\tanna.berg@example.org and\tjo@x.org"}}},
                       {"questions", {{"q1", {{"type", "noul"}, {"criteria", {{"true", "yes"}, {"false", "no"}}}}}}}};
  std::string seen;
  // Stands in for the provider and keeps the packet as it would have been sent. Its reply must
  // name exactly q1, or vesk_branch would throw.
  TransportHook hook = [&](const Transport&, const std::string&, const std::string& user, const json&) {
    seen = user;
    return json{{"answers", {{"q1", true}}}}.dump();
  };
  const json cfg = {{"model", {{"provider", "cloudflare_vesk"}, {"name", "vesk"}, {"managed", false}}}};
  _ask(con, "judge", packet.dump(), cfg, "vesk_concrete_work", nullptr, &hook);
  // The first address is a stored variant of the contact and gets that alias; the second is not in
  // the vault and becomes the general email mark. Both tabs survive as tabs.
  EXPECT_EQ(json::parse(seen)["state"]["note"], "from\t[[Contact1]] and\t[[Email]]");
}

TEST_F(GatewayTest, EverySpellingOfAVaultedNameIsAliasedOrRefusedAndLookAlikesPass) {
  privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna.berg@example.org"});
  const char* spellings[] = {"hi\nAnna Berg", "x\tAnna Berg", "Berg, A.", "Berg A.", "Frau Berg", "Anna+Berg",
                             "Anna (Berg)", "A-n-n-a B-e-r-g", "Anna\u2022Berg", "Anna|Berg", "Anna:Berg",
                             "Anna;Berg", "Anna~Berg", "Anna*Berg", "Anna\u2010Berg"};
  // Puts the same line into three settings, once as a bare literal and twice as a field of an
  // object, where other text comes directly before or after it.
  auto user_of = [](const std::string& line) {
    // A chat line, a mail subject and a mail body, as callers serialise them.
    return "Current owner message:\n" + json(line).dump() + "\nMail:\n" +
           json{{"subject", "Re: " + line}, {"body", "Hello,\n" + line + "\nBye"}}.dump(-1, ' ', true);
  };
  for (const char* line : spellings) {
    server->reset();
    // Both outcomes are accepted, an alias or a refusal. A refusal must come before the request,
    // so the server may have seen nothing.
    try {
      ask(con, "s", user_of(line), openai_cfg(), "chat");
    } catch (const privacy::LeakError&) {
      EXPECT_TRUE(server->requests().empty()) << line;
      continue;
    }
    ASSERT_EQ(server->requests().size(), 1u) << line;
    EXPECT_EQ(read_by_model(server->requests()[0].body).find("berg"), std::string::npos)
        << line << "\n" << server->requests()[0].body;
  }
  // These begin like the stored name or its parts without being it: "Anna Bergmann" contains "Anna
  // Berg" in full, but the word goes on. They have to arrive unchanged.
  for (const char* line : {"Anna Bergmann", "Bergen", "Annabelle", "Mrs Bergen"}) {
    server->reset();
    ask(con, "s", user_of(line), openai_cfg(), "chat");
    ASSERT_EQ(server->requests().size(), 1u) << line;
    const std::string sent = user_text_sent();
    // Compares the whole serialised literal with its quotes, so an alias put in for part of the
    // word would fail the test.
    EXPECT_NE(sent.find(json(line).dump()), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"Re: " + std::string(line) + "\""), std::string::npos) << sent;
  }
}

TEST_F(GatewayTest, UnreadableTextIsRefusedBeforeAnythingLeavesOrIsLogged) {
  privacy::add_entity(con, "Anna Berg", "person", "contact");
  struct Bad {
    std::string user;
    const char* reason;
  };
  // The padding is 5 MiB long and the brackets nest 10000 deep. The byte FF occurs nowhere in
  // valid UTF-8. The last text is valid UTF-8, as its escape is plain ASCII; only decoding it
  // shows half of a surrogate pair.
  const Bad cases[] = {
      {"Anna Berg " + std::string(5u * 1024u * 1024u, 'x'), privacy::PAYLOAD_TOO_LARGE},
      {"Anna Berg " + std::string(10000, '[') + std::string(10000, ']'), privacy::PAYLOAD_TOO_DEEP},
      {"{\"q\":\"Anna Berg \xFF\"}", privacy::PAYLOAD_INVALID_UTF8},
      {"{\"q\":\"Anna Berg \\ud800\"}", privacy::PAYLOAD_LONE_SURROGATE},
  };
  for (const auto& c : cases) {
    try {
      ask(con, "s", c.user, openai_cfg(), "chat");
      ADD_FAILURE() << c.reason;
    } catch (const privacy::PayloadInvalid& e) {
      EXPECT_EQ(e.reason(), c.reason);
      // The message must not quote the refused text, because it can travel on to places where the
      // name does not belong.
      EXPECT_EQ(std::string(e.what()).find("Anna"), std::string::npos);
    }
  }
  const json cfg = {{"model", {{"provider", "cloudflare_vesk"}, {"name", "vesk"}, {"managed", false}}}};
  try {
    // This packet gets further than the others: as plain text it can be scrubbed, and it fails
    // when vesk_branch parses it. That is still before _complete, so no row is written.
    ask(con, "judge", "{\"state\": Anna Berg", cfg, "vesk_concrete_work");
    ADD_FAILURE();
  } catch (const privacy::PayloadInvalid& e) {
    EXPECT_EQ(e.reason(), privacy::PAYLOAD_UNPARSABLE);
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(count("llm_calls"), 0);
  EXPECT_EQ(count("model_dialogues"), 0);
  // The four texts above are refused ahead of the recogniser step, which is what parks names in
  // quarantine.
  EXPECT_EQ(count("quarantine"), 0);
}

TEST_F(GatewayTest, TransportFailuresAreLoggedAndPassedOnUnchanged) {
  // The message of 300 letters is longer than what the log keeps, so the cut can be seen below.
  server->script("/v1/chat/completions",
                 json::array({json{{"status", 400},
                                   {"json", {{"error", {{"type", "invalid_request_error"},
                                                        {"message", std::string(300, 'm')}}}}}}}));
  try {
    ask(con, "s", "u", openai_cfg(), "chat");
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(std::string(e.what()).find(" \u2014 invalid_request_error: mmm"), std::string::npos);
  }
  auto row = *con.query_one("SELECT * FROM llm_calls");
  EXPECT_EQ(row.get_int("ok"), 0);
  EXPECT_EQ(row.get_text("error").rfind("HTTP 400 Bad Request \u2014 invalid_request_error: ", 0), 0u);
  // The stored error is cut to 200, counted in characters: the dash in it takes three bytes, so
  // the byte length is larger.
  EXPECT_EQ(privacy::char_count(row.get_text("error")), 200u);
  // A failed call stores null, which keeps it apart from a model that replied with empty text.
  EXPECT_TRUE(con.query_one("SELECT response FROM model_dialogues")->is_null("response"));

  // The limit of 0.3 seconds runs out well before the server's scripted delay of 2000 ms.
  json slow = {{"model", {{"provider", "ollama"}, {"name", "qwen"}, {"base_url", server->base_url()},
                          {"timeout_seconds", 0.3}}}};
  server->script("/api/chat", json::array({json{{"delay_ms", 2000}}}));
  EXPECT_THROW(ask(con, "s", "u", slow, "message-extract"), HttpTimeout);
  auto timed = *con.query_one("SELECT * FROM llm_calls ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(timed.get_int("ok"), 0);
  EXPECT_EQ(timed.get_text("endpoint_scope"), "loopback");
  EXPECT_EQ(timed.get_text("error"), "HTTP request failed: Timeout was reached");
}

TEST_F(GatewayTest, ManagedDailyRefusalStopsTheDayAndRemoteRoutingIsAnnounced) {
  env_.set(config::managed_cloud::BASE_URL_ENV, server->base_url() + "/kavio/v1");
  // Only the mode and the consent are given; the model, the address and the token limit seen in
  // the request are filled in on the way.
  json trial = {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}}};
  ask(con, "Base.", "u", trial, "chat");
  json sent = json::parse(server->requests().at(0).body);
  const std::string system = sent["messages"][0]["content"];
  EXPECT_EQ(system.rfind("Base.\nRuntime routing: the owner enabled @cf/openai/gpt-oss-120b through Kavio cloud on "
                         "Cloudflare for text processing.", 0),
            0u);
  EXPECT_EQ(sent["max_tokens"], 8192);

  server->script("/kavio/v1/chat/completions",
                 json::array({json{{"status", 429},
                                   {"json", {{"error", {{"type", managed_limit::REFUSAL_TYPE},
                                                        {"message", managed_limit::REFUSAL_MESSAGE}}}}}}}));
  // The first refusal comes from the server, so it costs a request and leaves a row. That row
  // keeps the server's wording although the caller sees another type of exception.
  EXPECT_THROW(ask(con, "s", "u", trial), DailyAllowanceExceeded);
  auto row = *con.query_one("SELECT * FROM llm_calls ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(row.get_text("error"), "HTTP 429 Too Many Requests \u2014 kavio_cloud_error: This Kavio connection has "
                                   "reached its daily allowance.");
  EXPECT_TRUE(store::kv_get(con, managed_limit::EXHAUSTED_DAY_KEY));
  // From here on the recorded day is enough: managed_limit::check throws first, so neither the
  // request count nor the row count may move.
  const auto before = server->requests().size();
  const auto rows = count("llm_calls");
  EXPECT_THROW(ask(con, "s", "u", trial), DailyAllowanceExceeded);
  EXPECT_EQ(server->requests().size(), before);
  EXPECT_EQ(count("llm_calls"), rows);
}

// A caller that defers its commits' syncs sends no text away on the strength
// of one that is not on disk: what it committed is synced once before the
// request, and the call's log row after it waits for the caller's own sync.
TEST_F(GatewayTest, DeferredCommitsAreOnDiskBeforeTheTextLeaves) {
  store::testing::SyncCounter syncs;
  store::Db caller = store::Db::open(path_);
  int at_request = -1;
  TransportHook hook = [&](const Transport&, const std::string&, const std::string&, const json&) {
    // Reads the counter at the moment the text would leave, which is the only point where the
    // order of sync and request can be seen.
    at_request = syncs.log_syncs();
    return std::string("fine");
  };
  {
    store::DeferredSync one_sync(caller);
    store::kv_set(caller, "test.before_the_call", "1");
    caller.commit();
    // Drops the syncs counted so far, so the 1 seen by the hook is the one _ask makes just before
    // the call. The commit of the log row adds none until finish brings the count to 2.
    syncs.reset();
    EXPECT_EQ(_ask(caller, "s", "u", openai_cfg(), "chat", nullptr, &hook), "fine");
    EXPECT_EQ(at_request, 1);
    EXPECT_EQ(syncs.log_syncs(), 1) << "the call's log row waits for the caller";
    one_sync.finish();
    EXPECT_EQ(syncs.log_syncs(), 2);
  }
  EXPECT_EQ(count("llm_calls"), 1);
}

// A caller that holds a transaction across a call keeps it: the gateway
// commits nothing of it, the call row is written inside it, and a rollback
// takes both away. Without one the row is committed at once.
TEST_F(GatewayTest, ACallersTransactionRolledBackAfterACallStaysRolledBack) {
  store::Db caller = store::Db::open(path_);
  // A second connection sees committed data only. That is how the test tells a row written inside
  // the open transaction, 1 for the caller and 0 here, from one that was committed.
  store::Db other = store::Db::open(path_);
  TransportHook hook = [&](const Transport&, const std::string&, const std::string&, const json&) {
    return std::string("fine");
  };
  caller.begin();
  store::kv_set(caller, "test.callers_own_row", "1");
  EXPECT_EQ(_ask(caller, "s", "u", openai_cfg(), "chat", nullptr, &hook), "fine");
  EXPECT_TRUE(caller.in_transaction());
  EXPECT_EQ(*caller.scalar_int("SELECT COUNT(*) FROM llm_calls"), 1);
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM llm_calls"), 0) << "nothing of the caller's transaction is committed";
  caller.rollback();
  EXPECT_FALSE(other.scalar_text("SELECT value FROM sys_kv WHERE key = 'test.callers_own_row'").has_value());
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM llm_calls"), 0);
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM model_dialogues"), 0);

  // The same connection after the rollback, now with no transaction open: the gateway commits its
  // row itself, and the other connection sees it at once.
  EXPECT_EQ(_ask(caller, "s", "u", openai_cfg(), "chat", nullptr, &hook), "fine");
  EXPECT_FALSE(caller.in_transaction());
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM llm_calls"), 1);
}

TEST_F(GatewayTest, TypedJudgementBranchBatchesMergesAndCheckpoints) {
  json questions = json::object();
  // 70 questions are more than one batch holds, so they go out as 64 and then 6.
  for (int i = 0; i < 70; ++i)
    questions["q" + std::to_string(i)] = {{"type", "noul"}, {"criteria", {{"true", "yes"}, {"false", "no"}}}};
  const json packet = {{"state", {{"note", "x"}}}, {"questions", questions}};
  const json cfg = {{"model", {{"provider", "cloudflare_vesk"}, {"name", "vesk"}, {"managed", false}}}};
  std::vector<std::size_t> sizes;
  bool drop_one = false;
  // Plays the model: it notes how many questions each batch holds and answers every one, unless
  // drop_one takes an answer away.
  TransportHook hook = [&](const Transport& t, const std::string&, const std::string& user, const json&) {
    EXPECT_EQ(t.name, "cloudflare_vesk");
    json batch = json::parse(user);
    sizes.push_back(batch["questions"].size());
    json answers = json::object();
    for (const auto& [name, q] : batch["questions"].items()) answers[name] = true;
    // Leaves 63 answers to the 64 questions of the first batch, so vesk_branch throws there and
    // the second batch is never sent.
    if (drop_one) answers.erase(answers.begin());
    return json{{"answers", answers}}.dump();
  };
  const std::string text = packet.dump();
  json merged = json::parse(_ask(con, "judge", text, cfg, "vesk_concrete_work", nullptr, &hook));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 6}));
  EXPECT_EQ(merged["answers"].size(), 70u);
  EXPECT_EQ(count("llm_calls"), 2);

  // The earlier run had another purpose and saved nothing, so both batches are asked again and the
  // rows go from 2 to 4. The repeat finds both checkpoints and adds none; the last run, under the
  // first purpose, ignores them and brings the count to 6.
  _ask(con, "judge", text, cfg, "vesk_situation_coverage", nullptr, &hook);
  EXPECT_EQ(count("llm_calls"), 4);
  _ask(con, "judge", text, cfg, "vesk_situation_coverage", nullptr, &hook);   // from checkpoints
  EXPECT_EQ(count("llm_calls"), 4);
  _ask(con, "judge", text, cfg, "vesk_concrete_work", nullptr, &hook);   // other purposes call again
  EXPECT_EQ(count("llm_calls"), 6);

  drop_one = true;
  try {
    _ask(con, "judge", text, cfg, "vesk_concrete_work", nullptr, &hook);
    FAIL();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Incomplete Vesk answers");
  }
}

TEST_F(GatewayTest, ASecondProcessSeesASlowCallAndAKilledCallerLeavesNothingRunning) {
  // Keeps the call open for 20 seconds, long enough for the parent to find it running and kill its
  // process.
  server->script("/v1/chat/completions", json::array({json{{"delay_ms", 20000}}}));
  const json cfg = openai_cfg();
  const pid_t child = ::fork();
  // The child opens its own connection, as one open connection must not be used from two
  // processes. It leaves through _exit, so it never runs the fixture's teardown or the remaining
  // tests.
  if (child == 0) {
    try {
      store::Db own = store::open_db(path_);
      ask(own, "s", "u", cfg, "day-planning");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    ::_exit(0);
  }
  bool seen = false;
  // Polls up to 200 times with pauses of 25 ms, about 5 seconds, which ends well inside the
  // server's delay.
  for (int i = 0; i < 200 && !seen; ++i) {
    const json snap = model_activity::snapshot(con, cfg);
    // The marker written by the other process must show as running, with the purpose
    // "day-planning" turned into the wording for the owner.
    for (const auto& row : snap["models"])
      if (row["state"] == "running" && row["requests"][0]["activity"] == "Building a plan") seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL lets no destructor run, so the child could not clear its own marker. The snapshot must
  // not report it as running all the same, and the marker folder has to be empty afterwards.
  const json after = model_activity::snapshot(con, cfg);
  EXPECT_EQ(after["available"], true);
  for (const auto& row : after["models"]) EXPECT_NE(row["state"], "running");
  EXPECT_TRUE(std::filesystem::is_empty(path_ + ".model-activity"));
  // A row is written only once the transport returns or throws, and the child was killed before
  // either.
  EXPECT_EQ(count("llm_calls"), 0);
}

}  // namespace
}  // namespace kavio::llm::gateway
