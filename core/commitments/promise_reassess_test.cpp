/*
 * Runs the reassessment against a test database and a fake model server, and checks what it stores
 * and how often it asks. A test creates a message and a candidate, scripts the reply for
 * /api/chat, runs one or more passes, then reads the promise row, the receipt, the cursor or the
 * recorded calls. The server is shared by the whole suite and reset before each test, so scripted
 * replies and captured requests do not carry over. Several tests write the cursor or a receipt
 * directly to reach a state that a plain pass would not give.
 */
#include "persona/registry.hpp"
#include "commitments/promise_reassess.hpp"

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "llm/api_keys.hpp"
#include "scheduler/foreground_lease.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/json_text.hpp"

namespace kavio::commitments::promise_reassess {
namespace {

using nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;
using testing::CommitmentsTest;

// The answer is dumped to a string because the model's JSON arrives as text inside the message
// content, not as a nested object.
ordered_json reply(const ordered_json& answer) {
  return ordered_json{{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                        {"done", true},
                        {"prompt_eval_count", 30},
                        {"eval_count", 7}}}};
}

// supported is taken as JSON, not bool, so that a test can pass the string "true" and get an
// answer with the wrong type.
ordered_json answer(const ordered_json& supported, const std::string& quote, double confidence) {
  return ordered_json{{"supported", supported}, {"same_activity", true}, {"quote", quote}, {"confidence", confidence}};
}

class Reassess : public CommitmentsTest {
 protected:
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    CommitmentsTest::SetUp();
    engine->reset();
    // Makes each key lookup through this hook find nothing, whatever the machine holds; TearDown
    // clears the hook again.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  }
  void TearDown() override {
    llm::api_keys::set_keychain_lookup({});
    CommitmentsTest::TearDown();
  }
  ordered_json cfg() {
    return ordered_json{
        {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
        {"inference", {{"mode", "hybrid"}}},
        {"caretaker", {{"enabled", true}}}};
  }
  // Builds an eligible candidate: one message from the owner, named as the only entry of the
  // provenance.
  std::int64_t legacy(const std::string& body) {
    const auto m = message(body, true);
    return candidate("send the form", "[\"message:" + std::to_string(m) + "\"]");
  }
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM promises WHERE id = ?", {id}); }
  // Counts recorded calls by purpose, so the literal has to stay equal to PURPOSE.
  std::int64_t calls() {
    return *con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'legacy-promise-reassess'");
  }
  // Needs a receipt to exist for the id, since the result of kv_get is dereferenced unchecked by
  // the helper.
  std::string state(std::int64_t id) {
    return ordered_json::parse(*store::kv_get(con, _KEY + std::to_string(id)))["state"].get<std::string>();
  }
  static FakeModelServer* engine;
};
FakeModelServer* Reassess::engine = nullptr;

TEST_F(Reassess, VerifiedQuoteRepairsTheCandidate) {
  const auto id = legacy("Thanks!\nI'll send the form tomorrow\nBye");
  // The quote carries a space at both ends, which support() trims before searching; the pledge is
  // on the second line of the body, so the search must go past "Thanks!".
  engine->script("/api/chat", ordered_json::array({reply(answer(true, " I'll send the form tomorrow ", 0.9))}));
  const auto c = reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(c.json(), (ordered_json{{"checked", 1}, {"updated", 1}, {"insufficient", 0}, {"failed", 0}}));
  const auto r = row(id);
  EXPECT_DOUBLE_EQ(r.get_double("confidence"), 0.9);
  EXPECT_EQ(r.get_text("evidence_quote"), "I'll send the form tomorrow");
  EXPECT_EQ(r.get_text("what"), "send the form");
  EXPECT_EQ(r.get_int("user_confirmed"), 0);
  EXPECT_EQ(state(id), "done");
  EXPECT_EQ(calls(), 1);
  // The obligation carries the new confidence.
  auto oid = obligations::obligation_for_promise(con, id);
  ASSERT_TRUE(oid);
  EXPECT_DOUBLE_EQ(obligations::get(con, *oid)->at("confidence").get<double>(), 0.9);
  // The user text holds the candidate and the message.
  const auto sent = ordered_json::parse(engine->requests().at(0).body);
  const auto user = ordered_json::parse(sent["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["candidate_activity"], "send the form");
  EXPECT_EQ(user["owner_message"], "Thanks!\nI'll send the form tomorrow\nBye");
  // The system text leads with the configured persona's stance.
  const std::string stance = persona::load_persona("kavio").compose_stance();
  ASSERT_FALSE(stance.empty());
  const std::string system = sent["messages"][0]["content"].get<std::string>();
  // rfind with position 0 can match only at the start, so this tests a prefix: stance, blank line,
  // then the rules.
  EXPECT_EQ(system.rfind(stance + "\n\nCheck one existing", 0), 0u) << system.substr(0, 200);
}

TEST_F(Reassess, UnverifiedAnswersAreInsufficientOrFailed) {
  struct Case {
    std::string body;
    ordered_json answer;
    const char* state;
  };
  const std::string q = "I'll send the form tomorrow";
  // In turn: the line starts with "Sure," and not with a pledge; 0.7 is under 0.75; the quote has
  // 5 + 236 = 241 characters, one over the limit; the model says no; and supported is a string, so
  // the answer is malformed and counts as failed.
  const Case cases[] = {
      {"Sure, I'll send the form tomorrow", answer(true, q, 0.9), "insufficient"},
      {q, answer(true, q, 0.7), "insufficient"},
      {q, answer(true, "I'll " + std::string(236, 'x'), 0.9), "insufficient"},
      {q, answer(false, q, 0.9), "insufficient"},
      {q, answer("true", q, 0.9), "failed"},
  };
  for (const auto& c : cases) {
    engine->reset();
    const auto id = legacy(c.body);
    engine->script("/api/chat", ordered_json::array({reply(c.answer)}));
    // The scan takes ids above the cursor, so id - 1 makes this candidate the first one read.
    store::kv_set(con, _CURSOR, std::to_string(id - 1));
    con.commit();
    reassess_legacy(con, cfg(), clock);
    EXPECT_EQ(state(id), c.state) << c.body;
    EXPECT_DOUBLE_EQ(row(id).get_double("confidence"), 0.6);
    EXPECT_EQ(row(id).get_text("evidence_quote"), "");
    // Takes the row out of the legacy filter, leaving the next case with its own candidate only.
    con.exec("UPDATE promises SET status = 'rejected' WHERE id = ?", {id});
    con.commit();
  }
}

TEST_F(Reassess, StageReportsFailureAndPassesAreCapped) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(legacy("I'll send the form tomorrow"));
  // The string "true" makes each answer malformed, so the pass ends with failures and the stage
  // has to throw.
  engine->script("/api/chat", ordered_json::array({reply(answer("true", "I'll send the form tomorrow", 0.9))}));
  try {
    reassess_promise_evidence(con, cfg(), clock);
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), STAGE_FAILED);
  }
  // Five candidates are eligible, but the pass stops after three claims, with the cursor on the
  // third.
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(*store::kv_get(con, _CURSOR), std::to_string(ids[2]));
  // Failed receipts wait six hours; the rest go next pass, and the scan wraps.
  engine->script("/api/chat", ordered_json::array({reply(answer(true, "I'll send the form tomorrow", 0.95))}));
  // Starts after the third id, so the two candidates not yet asked are claimed and repaired.
  EXPECT_EQ(reassess_promise_evidence(con, cfg(), clock), 2);
  EXPECT_EQ(calls(), 5);
  // Nothing lies after the cursor, so the scan restarts at 0. It finds the three failed rows still
  // matching the filter, but their receipts are too recent for another call.
  EXPECT_EQ(reassess_promise_evidence(con, cfg(), clock), 0);
  EXPECT_EQ(calls(), 5);
}

// Covers four refusals in snapshot(): two counting messages, a provenance entry that is not a
// message, a message from someone else, and a confirmed obligation.
TEST_F(Reassess, IneligibleCandidatesAreNeverSent) {
  const auto a = message("I'll send the form", true);
  const auto b = message("I'll send the form", true);
  candidate("x", "[\"message:" + std::to_string(a) + "\", \"message:" + std::to_string(b) + "\"]");
  candidate("x", "[\"message:" + std::to_string(a) + "\", \"corpus:notes.md\"]");
  const auto theirs = message("I'll send the form", false);
  candidate("x", "[\"message:" + std::to_string(theirs) + "\"]");
  const auto confirmed = legacy("I'll send the form");
  // Creates the obligation that the update below then confirms; without this there would be no row
  // to change.
  obligations::sync_from_promises(con, clock);
  con.exec("UPDATE obligations SET user_confirmed = 1 WHERE evidence = ?",
           {"[\"promise:" + std::to_string(confirmed) + "\"]"});
  con.commit();
  // A reply that would pass is scripted, so a candidate sent by mistake would show up as a repair.
  engine->script("/api/chat", ordered_json::array({reply(answer(true, "I'll send the form", 0.9))}));
  const auto c = reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(c.checked, 0);
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(Reassess, ReceiptsDecideWhenACandidateIsAskedAgain) {
  const auto id = legacy("Sure, I'll send the form tomorrow");
  engine->script("/api/chat", ordered_json::array({reply(answer(true, "I'll send the form tomorrow", 0.9))}));
  reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(state(id), "insufficient");
  // The scan wraps and reads the same row again; the unchanged digest meets an insufficient
  // receipt, so no second call is made.
  reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(calls(), 1);   // final for this digest
  // A changed body is a new digest.
  con.exec("UPDATE messages SET body = ?", {"I'll send the form tomorrow"});
  con.commit();
  reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(state(id), "done");

  // A live claim of another pass holds the candidate for ten minutes.
  const auto other = legacy("I'll send the form tomorrow");
  reassess_legacy(con, cfg(), clock);   // writes the receipt for `other`
  EXPECT_EQ(calls(), 3);
  // Puts back the values the filter asks for. Neither column is part of the digest, so the stored
  // receipt still applies to the row.
  con.exec("UPDATE promises SET confidence = 0.6, evidence_quote = '' WHERE id = ?", {other});
  con.commit();
  auto receipt = ordered_json::parse(*store::kv_get(con, _KEY + std::to_string(other)));
  receipt["state"] = "working";
  receipt["token"] = std::string(32, 'a');
  // Nine minutes old plus a ten-minute lease ends one minute from now, so the claim still holds.
  receipt["at"] = util::iso_utc(clock.now() - std::chrono::minutes(9));
  store::kv_set(con, _KEY + std::to_string(other), util::readable_json(receipt));
  con.commit();
  reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(calls(), 3);
  // At exactly ten minutes the lease ends now, and the inclusive comparison lets this pass take
  // the claim over.
  receipt["at"] = util::iso_utc(clock.now() - std::chrono::minutes(10));
  store::kv_set(con, _KEY + std::to_string(other), util::readable_json(receipt));
  con.commit();
  reassess_legacy(con, cfg(), clock);
  EXPECT_EQ(calls(), 4);
  EXPECT_EQ(state(other), "done");
}

TEST_F(Reassess, StageWaitsWhileTheOwnerIsAtTheMachine) {
  legacy("I'll send the form tomorrow");
  engine->script("/api/chat", ordered_json::array({reply(answer(true, "I'll send the form tomorrow", 0.9))}));
  // While the foreground is claimed the stage returns before it scans, so the candidate is
  // untouched and can be repaired after the release.
  scheduler::foreground::claim(con, clock);
  EXPECT_EQ(reassess_promise_evidence(con, cfg(), clock), 0);
  EXPECT_TRUE(engine->requests().empty());
  scheduler::foreground::release(con);
  con.commit();
  EXPECT_EQ(reassess_promise_evidence(con, cfg(), clock), 1);
}

TEST_F(Reassess, UnreadableCursorAndReceiptCountAsNone) {
  const auto id = legacy("I'll send the form tomorrow");
  // Valid JSON but not an integer, so the scan starts from 0; the receipt below does not parse at
  // all and so does not hold the candidate back.
  store::kv_set(con, _CURSOR, "\"soon\"");
  store::kv_set(con, _KEY + std::to_string(id), "{broken");
  con.commit();
  engine->script("/api/chat", ordered_json::array({reply(answer(true, "I'll send the form tomorrow", 0.9))}));
  EXPECT_EQ(reassess_legacy(con, cfg(), clock).updated, 1);
  // The pass has replaced the unreadable cursor with the id it read.
  EXPECT_EQ(*store::kv_get(con, _CURSOR), std::to_string(id));
}

}  // namespace
}  // namespace kavio::commitments::promise_reassess
