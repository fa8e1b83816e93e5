// The caretaker's judgement against a fake local engine: size bound, model
// refusal, the two attempts and the receipts each ending leaves.
#include "llm/caretaker_judgement.hpp"

#include <gtest/gtest.h>

#include "llm/testing/llm_test_db.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_tools.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace kavio::llm::caretaker {
namespace {

using kavio::testing::peers::FakeModelServer;

// The task schema the tests hand to judge. Its enum admits act and ignore alone, so a verdict of
// "maybe" can sit in a well-formed envelope and still fail the task check.
const json VERDICT = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", {"verdict"}},
                      {"properties", {{"verdict", {{"type", "string"}, {"enum", {"act", "ignore"}}}}}}};

// The answer is dumped to a string because it travels as JSON text inside the chat message. A
// reply is therefore JSON within JSON, and the inner text has to be parsed again by the reader.
json chat(const json& content) {
  return json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content.dump()}}},
                        {"done", true}, {"prompt_eval_count", 3}, {"eval_count", 2}}}};
}

// Runs judge against one fake engine that the whole suite shares, with the test database and
// environment taken from LlmDbTest. SetUp resets the engine, so replies and requests of one test
// do not reach the next.
class JudgeTest : public LlmDbTest {
 protected:
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    LlmDbTest::SetUp();
    // Clears a value inherited from the surrounding environment, leaving the address given in
    // cfg() as the one these tests configure.
    env_.set("KAVIO_BUNDLED_MODEL_URL", std::nullopt);
    engine->reset();
  }
  // Scripts the inspection reply that comes before a chat. The parameter count decides the
  // outcome: 1000000000 lets the job go on, 4000000000 ends it.
  void show(std::int64_t parameters) {
    engine->script("/api/show", json::array({json{{"json", {{"model_info", {{"general.parameter_count", parameters}}},
                                                             {"capabilities", {"completion"}}}}}}));
  }
  json cfg() {
    return json{{"inference", {{"mode", "hybrid"}}},
                {"caretaker", {{"enabled", true}, {"name", "tiny:1b"}, {"base_url", engine->base_url()}}}};
  }
  // Counts attempts at an answer. Inspection requests go to /api/show and are left out; each
  // comparison adds 0 or 1.
  std::size_t chats() {
    std::size_t n = 0;
    for (const auto& r : engine->requests()) n += r.path == "/api/chat";
    return n;
  }
  // Gives a null value when no receipt is stored, so a test can tell "nothing recorded" from a
  // recorded failure.
  json receipt(const std::string& purpose) {
    const auto v = store::kv_get(con, "caretaker.status." + purpose);
    return v ? json::parse(*v) : json();
  }
  // Turns the exception into its message so that tests can compare the exact code. If judge
  // returns normally, the text "no failure" makes the comparison fail visibly. The exception's
  // type is not checked here.
  std::string failure(const std::string& user, bool local_only = true) {
    try {
      judge(&con, cfg(), "Pick one.", user, "event-detail", VERDICT, nullptr, local_only);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
  static FakeModelServer* engine;
};
FakeModelServer* JudgeTest::engine = nullptr;

TEST_F(JudgeTest, ACompleteValidAnswerIsReturnedWithALocalReceipt) {
  show(1000000000);
  engine->script("/api/chat", json::array({chat({{"disposition", "complete"}, {"missing", ""},
                                                 {"result", {{"verdict", "act"}}}})}));
  EXPECT_EQ(judge(&con, cfg(), "Pick one.", "évidence", "event-detail", VERDICT, nullptr, true),
            json({{"verdict", "act"}}));
  EXPECT_EQ(receipt("event-detail")["status"], "local");
  const auto reqs = engine->requests();
  ASSERT_EQ(reqs.back().path, "/api/chat");
  const json body = json::parse(reqs.back().body);
  EXPECT_EQ(body["model"], "tiny:1b");
  EXPECT_EQ(body["messages"][0]["content"], system_text());
  const json packet = json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(packet, json({{"job", "event-detail"}, {"task", "Pick one."}, {"evidence", "évidence"},
                          {"result_schema", VERDICT}}));
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("évidence"), std::string::npos);
  // The engine is given the envelope schema rather than VERDICT itself, since the answer wraps the
  // result together with disposition and missing.
  EXPECT_EQ(body["format"], envelope_schema(VERDICT));
}

TEST_F(JudgeTest, AnOversizedPacketIsNeverSent) {
  show(1000000000);
  // The packet's fixed part with an empty evidence text, then fill to one byte over.
  const std::string empty_packet = json{{"job", "event-detail"}, {"task", "Pick one."}, {"evidence", ""},
                                        {"result_schema", VERDICT}}.dump();
  // The bound covers system text and serialized packet together. If they took 1000 and 300 bytes,
  // room would be 14000 - 1000 - 300 = 12700. Each 'x' adds one byte, so room + 1 characters
  // overshoot by exactly one. The packet built here must serialize to the same length as the one
  // judge builds.
  const std::size_t room = MAX_INPUT_BYTES - system_text().size() - empty_packet.size();
  std::string user(room + 1, 'x');
  EXPECT_EQ(failure(user), "caretaker_local_job_unavailable:input_too_large");
  // The list would also show an /api/show request, so this proves that the size is checked before
  // the model is inspected.
  EXPECT_TRUE(engine->requests().empty());
  const json r = receipt("event-detail");
  EXPECT_EQ(r["status"], "unavailable");
  EXPECT_EQ(r["reason"], "input_too_large");
  EXPECT_EQ(r["protected"], true);
  // The receipt identifies the job by a hash of the evidence, not by its text. The comparison has
  // to come before pop_back changes the string.
  EXPECT_EQ(r["job_fingerprint"], util::sha256_hex(user));

  // Exactly at the bound the model is asked.
  user.pop_back();
  // The /api/show reply scripted at the start is still waiting, because the refused call sent no
  // request.
  engine->script("/api/chat", json::array({chat({{"disposition", "complete"}, {"missing", ""},
                                                 {"result", {{"verdict", "ignore"}}}})}));
  EXPECT_EQ(judge(&con, cfg(), "Pick one.", user, "event-detail", VERDICT, nullptr, true)["verdict"], "ignore");
}

TEST_F(JudgeTest, ALargeModelIsRefusedBeforeAnyChat) {
  show(4000000000);
  // The recorded reason is the general word Unavailable, not the more detailed code that the
  // inspection itself throws.
  EXPECT_EQ(failure("e"), "caretaker_local_job_unavailable:Unavailable");
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(receipt("event-detail")["reason"], "Unavailable");
}

TEST_F(JudgeTest, DispositionsAndInvalidAnswers) {
  // The answers are served in order, reason is the expected suffix of the error code, and chats is
  // the number of attempts expected before judge gives up.
  struct Case { std::vector<json> answers; const char* reason; std::size_t chats; };
  // A missing text of blanks counts as no explanation, so this escalation is an invalid answer and
  // earns a second attempt. With a real explanation, escalation ends the job after one chat.
  const json blank_escalate = {{"disposition", "escalate"}, {"missing", "  "}, {"result", nullptr}};
  const Case cases[] = {
      {{blank_escalate, blank_escalate}, "invalid_result", 2},
      {{{{"disposition", "escalate"}, {"missing", "needs a long reading"}, {"result", nullptr}}}, "model_escalate", 1},
      {{{{"disposition", "unavailable"}, {"missing", "no date"}, {"result", nullptr}}}, "model_unavailable", 1},
      {{{{"disposition", "complete"}, {"missing", ""}, {"result", {{"verdict", "maybe"}}}},
        {{"disposition", "complete"}, {"missing", ""}, {"result", nullptr}}},
       "invalid_result", 2},
  };
  for (const auto& c : cases) {
    // Without this reset, requests from earlier rows would be added to chats() and the expected
    // counts would no longer hold.
    engine->reset();
    show(1000000000);
    json replies = json::array();
    for (const auto& a : c.answers) replies.push_back(chat(a));
    engine->script("/api/chat", replies);
    EXPECT_EQ(failure("e"), std::string("caretaker_local_job_unavailable:") + c.reason);
    EXPECT_EQ(chats(), c.chats) << c.reason;
    EXPECT_EQ(receipt("event-detail")["reason"], c.reason);
  }
  // The second attempt carries the validation notice.
  const auto reqs = engine->requests();
  const json second = json::parse(reqs.back().body);
  EXPECT_EQ(second["messages"][0]["content"], system_text() + "\n" +
            "The previous response failed code validation. Return a complete valid result.");
}

TEST_F(JudgeTest, WithoutASchemaNothingIsAskedOrRecorded) {
  try {
    judge(&con, cfg(), "s", "u", "event-detail", std::nullopt, nullptr, true);
    ADD_FAILURE();
  } catch (const Unavailable& e) {
    EXPECT_STREQ(e.what(), "caretaker_requires_a_task_schema");
  }
  EXPECT_TRUE(engine->requests().empty());
  // A missing schema ends the call before a receipt is written, unlike the size and model refusals
  // above.
  EXPECT_TRUE(receipt("event-detail").is_null());
}

TEST_F(JudgeTest, NotLocalOnlyButHybridStillDoesNotDelegate) {
  // 20000 bytes exceed the 14000 limit on their own. With local_only false the job might be handed
  // on, but the hybrid mode in cfg() keeps it local, and the receipt's protected field follows the
  // flag.
  EXPECT_EQ(failure(std::string(20000, 'x'), false), "caretaker_local_job_unavailable:input_too_large");
  EXPECT_EQ(receipt("event-detail")["protected"], false);
}

TEST_F(JudgeTest, ARateLimitedMediumModelEndsDelegation) {
  kavio::testing::peers::FakeTool claude{dir_ / "bin", "claude"};
  // Makes the fake the command found under the name claude, so the claude_cli provider starts it.
  env_.set("PATH", claude.search_path());
  claude.script({{"json", kavio::testing::peers::claude_records::result("Rate limit reached", "claude-sonnet-5", true)}});
  json remote = cfg();
  // Replaces the whole inference section, dropping hybrid mode. Consent to send private text is
  // held here, apart from the medium model's own consent below.
  remote["inference"] = {{"mode", "claude_subscription"}, {"private_text_consent", true}};
  remote["caretaker"]["medium_model"] = {{"consent", true}, {"provider", "claude_cli"}, {"name", "claude-sonnet-5"}};
  try {
    // The oversized evidence makes the local job fail without contacting the engine, and
    // local_only false then permits delegation.
    judge(&con, remote, "Pick one.", std::string(20000, 'x'), "event-detail", VERDICT, nullptr, false);
    ADD_FAILURE();
  } catch (const Unavailable& e) {
    EXPECT_STREQ(e.what(), "caretaker_delegation_failed");
  }
  const auto runs = claude.runs();
  ASSERT_EQ(runs.size(), 1u) << "no large-model attempt after the medium model's refusal";
  EXPECT_NE(runs[0].dump().find("claude-sonnet-5"), std::string::npos);
  EXPECT_EQ(receipt("event-detail")["reason"], "delegation_failed");
  EXPECT_TRUE(engine->requests().empty());

  // Without consent nothing is handed on and the refusal is recorded.
  remote["inference"]["private_text_consent"] = false;
  EXPECT_THROW(judge(&con, remote, "Pick one.", std::string(20000, 'x'), "event-detail", VERDICT, nullptr, false),
               util::ValueError);
  EXPECT_EQ(receipt("event-detail")["reason"], "remote_consent_missing");
  // Still the one run from the first half, so the missing consent stopped the job before the tool
  // was started.
  EXPECT_EQ(claude.runs().size(), 1u);
}

TEST_F(JudgeTest, SourceCheckRefusesEscalationOutsideObservation) {
  try {
    // An empty reference list is refused before the engine is contacted.
    check_consequence(&con, cfg(), "{}", {}, nullptr);
    ADD_FAILURE();
  } catch (const Unavailable& e) {
    EXPECT_STREQ(e.what(), "protected_check_needs_source_references");
  }
  EXPECT_TRUE(engine->requests().empty());

  const json escalate = {{"disposition", "complete"}, {"missing", ""},
                         {"result", {{"next_step", "escalate"}, {"reason", "long"}, {"evidence_refs", {"mail:1"}}}}};
  show(1000000000);
  engine->script("/api/chat", json::array({chat(escalate), chat(escalate)}));
  try {
    // The answer is valid, yet without the observing flag a next step of escalate is refused. The
    // same answer is returned further down when the last argument is true, and that call's receipt
    // is stored under a different purpose.
    check_consequence(&con, cfg(), "{}", {"mail:1"}, nullptr);
    ADD_FAILURE();
  } catch (const Unavailable& e) {
    EXPECT_STREQ(e.what(), "protected_work_needs_large_model");
  }
  EXPECT_EQ(receipt("routine-work-check")["reason"], "protected_work_needs_large_model");
  EXPECT_EQ(receipt("routine-work-check")["protected"], true);

  // No new chat reply is scripted here; the answer comes from the two set above.
  show(1000000000);
  EXPECT_EQ(check_consequence(&con, cfg(), "{}", {"mail:1"}, nullptr, true)["next_step"], "escalate");
  EXPECT_EQ(receipt("observe-work-check")["status"], "local");

  // A reference that was not offered fails the task schema.
  show(1000000000);
  json stray = escalate;
  stray["result"]["evidence_refs"] = {"mail:2"};
  // Two replies are needed because an invalid answer is followed by a second attempt.
  engine->script("/api/chat", json::array({chat(stray), chat(stray)}));
  EXPECT_THROW(check_consequence(&con, cfg(), "{}", {"mail:1"}, nullptr, true), LocalJobUnavailable);
}

TEST_F(JudgeTest, SideCheckNeedsObservationAndGrants) {
  json on = cfg();
  on["caretaker"]["observe_work"] = true;
  // The side check reports each unmet condition by returning false instead of throwing, first for
  // a null connection and then for a configuration without observe_work.
  EXPECT_FALSE(observe_consequence(nullptr, on, "{}", {"mail:1"}, nullptr));
  EXPECT_FALSE(observe_consequence(&con, cfg(), "{}", {"mail:1"}, nullptr));
  // No proactive read is granted yet, so nothing is asked or stored.
  EXPECT_FALSE(observe_consequence(&con, on, "{}", {"mail:1", "mail:1"}, nullptr));
  // Opens a transaction on the caller's behalf, which the side check must neither commit nor roll
  // back.
  con.exec("INSERT INTO sys_kv(key, value) VALUES ('probe', '1')");
  ASSERT_TRUE(con.in_transaction());
  EXPECT_FALSE(observe_consequence(&con, on, "{}", {"mail:1"}, nullptr));
  EXPECT_TRUE(con.in_transaction()) << "the caller's transaction is left open";
  con.rollback();
  EXPECT_TRUE(engine->requests().empty());
  EXPECT_EQ(count("caretaker_observations"), 0);
}

}  // namespace
}  // namespace kavio::llm::caretaker
