// Selected prepared material in a chat turn (resolver, handover seat, the
// private-local branch), steering lineage and the terminal chat loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "chat/chat_testing.hpp"
#include "chat/handover_chat.hpp"
#include "chat/local_answers.hpp"
#include "chat/operator_store.hpp"
#include "chat/repl.hpp"
#include "chat/talk_lineage.hpp"
#include "chat/turn.hpp"
#include "inbox/inbox.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// Builds the reasoning block that a scripted answer carries after its visible text. `move` names
// the chosen candidate action and `refs` the evidence cited for it.
std::string handover_test_block(const std::string& move, const std::vector<std::string>& refs = {}) {
  return "\n[[kavio-reasoning]]\n" +
         ordered_json{{"candidate_action_id", move}, {"evidence_refs", refs},
                      {"rationale", "fits"}, {"confidence", 0.9}}
             .dump() +
         "\n[[/kavio-reasoning]]";
}

// One recorded model call: both prompts, the configuration it ran under and its purpose, kept so
// that tests can inspect what would have reached a model.
struct HandoverCall {
  std::string system, user;
  ordered_json cfg;
  std::optional<std::string> purpose;
};

class HandoverTest : public testing::ChatDbTest {
 protected:
  // Time stands still here, and the last test relies on it when it expects the reply "It's 14:05."
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
  std::vector<HandoverCall> calls;
  std::vector<std::string> answers;
  // Counts up so that each case row from case_row() gets a source node of its own.
  std::int64_t case_nodes = 0;

  // The returned callable captures the fixture and records into `calls`, so it must not outlive
  // the test.
  llm::gateway::AskCall scripted() {
    return [this](store::Db&, const std::string& system, const std::string& user, const ordered_json& c,
                  const std::optional<std::string>& purpose) {
      calls.push_back({system, user, c, purpose});
      // Without this return, the index below would be 0 - 1 on an unsigned size and at() would
      // throw.
      if (answers.empty()) return std::string("no answer scripted");
      // The call is already recorded, so the first call takes answer 0. Once the answers run out
      // the last one repeats: with two answers, a third call computes min(3, 2) - 1 = 1.
      return answers.at(std::min(calls.size(), answers.size()) - 1);
    };
  }
  // Writes the outbox row directly, so a test can pick its status and body without going through
  // the code that normally proposes actions.
  std::int64_t proposal(const std::string& status, const std::string& body = "Running late, sorry.") {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, source_refs) "
             "VALUES ('2026-03-07T10:00:00Z', '2026-03-07T10:00:00Z', 'email.send', ?, ?, 'notify_confirm', "
             "'[\"message:4\"]')",
             {ordered_json{{"to", "sam@example.org"}, {"body", body}}.dump(), status});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::int64_t case_row(const std::string& state) {
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, rationale, operation, state, evidence) VALUES ('2026-03-07T10:00:00Z', "
             "'2026-03-07T10:00:00Z', ?, '2026-03-07T10:00:00Z', 'changed', 'Answer the landlord', 'rent is due', "
             "'prepare', ?, '[\"message:9\"]')",
             {++case_nodes, state});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The main model has a remote address and the local one a loopback address, so a test can tell
  // from a recorded configuration which of the two was used.
  ordered_json local_cfg(long long num_ctx = 16384) {
    ordered_json c = cfg;
    c["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", "https://models.example.org/v1"}};
    c["local_model"] = {{"name", "qwen-local"}, {"base_url", "http://127.0.0.1:11434"}, {"num_ctx", num_ctx}};
    return c;
  }
};

TEST_F(HandoverTest, ResolveRefusesBadReferencesAndRevisions) {
  struct Case {
    std::string ref;
    std::optional<std::string> revision;
    std::string message;
  };
  // The first four references fail on form: a zero id, a leading zero, an unknown kind and a
  // 19-digit id. The next two have a revision that is not 64 lower-case hex digits. The last is
  // well formed but names no proposal. This test inserts none, yet the bad revisions give
  // STALE_REVISION and not NOT_READY.
  const std::vector<Case> cases = {
      {"document:0", std::nullopt, handover_chat::INVALID_SELECTION},
      {"thread:01", std::nullopt, handover_chat::INVALID_SELECTION},
      {"note:5", std::nullopt, handover_chat::INVALID_SELECTION},
      {"decision:1234567890123456789", std::nullopt, handover_chat::INVALID_SELECTION},
      {"decision:1", std::string(63, 'a'), handover_chat::STALE_REVISION},
      {"decision:1", std::string(64, 'A'), handover_chat::STALE_REVISION},
      {"decision:999", std::nullopt, handover_chat::NOT_READY},
  };
  for (const auto& c : cases) {
    // ADD_FAILURE does not stop the loop, so the trace is needed to show which reference a failure
    // belongs to.
    SCOPED_TRACE(c.ref);
    try {
      handover_chat::resolve(con, clock, c.ref, c.revision, cfg);
      ADD_FAILURE() << "resolved";
    } catch (const handover_chat::Unavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(HandoverTest, ProposedActionsAndOpenCasesResolveWithAStableRevision) {
  const auto id = proposal("proposed");
  const auto first = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  // Passing the revision back is how a caller asks for exactly the material it saw; with the row
  // unchanged this must succeed and give the same value.
  const auto again = handover_chat::resolve(con, clock, first.ref, first.revision, cfg);
  EXPECT_EQ(first.revision, again.revision);
  EXPECT_EQ(first.revision.size(), 64u);
  const auto material = ordered_json::parse(first.content);
  EXPECT_EQ(material["kind"], "decision");
  EXPECT_EQ(material["status"], "proposed; not approved or executed by this chat");
  EXPECT_EQ(material["params"]["body"], "Running late, sorry.");
  const auto packet = first.packet().as_dict();
  ASSERT_EQ(packet["evidence"].size(), 1u);
  EXPECT_EQ(packet["evidence"][0]["ref"], first.ref);
  // The selected material enters the packet as tainted evidence, although the owner chose it.
  EXPECT_EQ(packet["evidence"][0]["tainted"], true);
  ASSERT_EQ(packet["candidate_actions"].size(), 2u);
  EXPECT_EQ(packet["candidate_actions"][0]["id"], "handover:discuss");
  EXPECT_EQ(packet["candidate_actions"][1]["class"], "defer_with_recovery");

  // Approved meanwhile: no longer a current decision.
  con.exec("UPDATE action_outbox SET status = 'approved' WHERE id = ?", {id});
  con.commit();
  // No revision is passed, so the refusal comes from the changed status and not from a mismatch.
  EXPECT_THROW(handover_chat::resolve(con, clock, first.ref, std::nullopt, cfg), handover_chat::Unavailable);

  const auto open = case_row("waiting_owner");
  const auto sel = handover_chat::resolve(con, clock, "responsibility:" + std::to_string(open), std::nullopt, cfg);
  EXPECT_EQ(ordered_json::parse(sel.content)["title"], "Answer the landlord");
  // Another revision than the one the window saw is refused.
  EXPECT_THROW(handover_chat::resolve(con, clock, sel.ref, std::string(64, '0'), cfg), handover_chat::Unavailable);
  // "done" is refused even without a revision, while "waiting_owner" above resolved: the state
  // decides whether a case is still open.
  const auto done = case_row("done");
  EXPECT_THROW(handover_chat::resolve(con, clock, "responsibility:" + std::to_string(done), std::nullopt, cfg),
               handover_chat::Unavailable);
}

TEST_F(HandoverTest, TheHandoverSeatIsTheLoopbackLocalModel) {
  // The local model's settings move into the main model's place and local_model ends up empty, so
  // the resulting configuration no longer names the remote model.
  const auto seat = handover_chat::model_config(local_cfg());
  EXPECT_EQ(seat["model"]["name"], "qwen-local");
  EXPECT_EQ(seat["model"]["provider"], "ollama");
  EXPECT_TRUE(seat["local_model"].empty());
  // Each address breaks one condition: the first is plain http but not loopback, the second is
  // loopback but not http.
  for (const auto& base : {"http://10.0.0.4:11434", "ftp://127.0.0.1:11434"}) {
    auto c = local_cfg();
    c["local_model"]["base_url"] = base;
    try {
      handover_chat::model_config(c);
      ADD_FAILURE() << base;
    } catch (const handover_chat::Unavailable& e) {
      EXPECT_EQ(std::string(e.what()), handover_chat::LOCAL_UNAVAILABLE);
    }
  }
  auto nameless = local_cfg();
  // A local model without a name is refused; the remote model does not step in for it.
  nameless["local_model"].erase("name");
  EXPECT_THROW(handover_chat::model_config(nameless), handover_chat::Unavailable);
}

TEST_F(HandoverTest, APrivateLocalTurnDiscussesTheMaterialOnTheLocalModel) {
  const auto id = proposal("proposed");
  const auto sel = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  // The block cites the selected reference and picks a move the packet offers, which lets the
  // decision be accepted below.
  answers = {"Here is a warmer version, running late and so sorry." + handover_test_block("handover:discuss", {sel.ref})};
  turn::AskOptions o;
  o.ask = scripted();
  o.handover = sel;
  // A notification question about selected work goes to the model.
  const auto result = turn::ask_once(con, local_cfg(), clock, "why #12", {}, o);
  ASSERT_EQ(calls.size(), 1u);
  // The configuration passed in names "gpt-x" as its main model, so this shows that the selection
  // switched the turn to the local one.
  EXPECT_EQ(calls[0].cfg["model"]["name"], "qwen-local");
  EXPECT_NE(calls[0].system.find(handover_chat::INSTRUCTION), std::string::npos);
  // The material must reach the prompt unchanged, directly under its heading.
  EXPECT_NE(calls[0].user.find(std::string(turn::SELECTION_HEADING) + "\n" + sel.content), std::string::npos);
  EXPECT_NE(calls[0].user.find("\"handover:discuss\""), std::string::npos);
  // Only the visible text is returned; the reasoning block has been cut off.
  EXPECT_EQ(result.reply, "Here is a warmer version, running late and so sorry.");
  ASSERT_TRUE(result.decision);
  EXPECT_TRUE(result.decision->accepted);
  ASSERT_TRUE(result.assessment);
  EXPECT_NE(result.assessment->brain, "cloud");
}

TEST_F(HandoverTest, MaterialTooLongForTheLocalWindowIsRefusedBeforeAnyCall) {
  // The 20000-character body still resolves. The refusal comes later, from ask_once, which is set
  // against a num_ctx of 16384.
  const auto id = proposal("proposed", std::string(20000, 'x'));
  const auto sel = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  turn::AskOptions o;
  o.ask = scripted();
  o.handover = sel;
  try {
    turn::ask_once(con, local_cfg(), clock, "Make it shorter", {}, o);
    ADD_FAILURE() << "answered";
  } catch (const handover_chat::Unavailable& e) {
    EXPECT_EQ(std::string(e.what()), handover_chat::TOO_LONG);
  }
  // The refusal has to come before the model is called, so not even a shortened prompt was sent.
  EXPECT_TRUE(calls.empty());
}

TEST_F(HandoverTest, AnOpenQuestionIsCurrentWhileItsCaseCarriesIt) {
  namespace rs = kavio::responsibility;
  rs::OpenCase c;
  c.source_node_id = 7;
  c.source_changed_at = "2026-03-01T09:00:00Z";
  c.source_reason = "owner_input";
  c.judgment = "Ask about the trip";
  c.operation = "ask";
  const auto case_id = rs::open_case(con, clock, c);
  // The case already waits on the owner when the question is admitted in its name.
  rs::transition(con, clock, case_id, "waiting_owner");
  const auto admitted =
      inbox::admit(con, clock, "Is the trip on?", "responsibility:" + std::to_string(case_id),
                   ordered_json::array({"Yes", "No"}), "Assume yes", ordered_json::array({"graph_node:7"}),
                   "consequence.ask", ordered_json::object(), false);
  // On failure this prints the reason admit gave, and it guards the dereferences of the id that
  // follow.
  ASSERT_TRUE(admitted.id) << admitted.reason.value_or("");
  // The state stays the same; this step records the question's id on the case, which ties the two
  // together in both directions.
  rs::transition(con, clock, case_id, "waiting_owner", {ordered_json{{"inbox_question_id", *admitted.id}}});
  con.commit();
  const std::string ref = "question:" + std::to_string(*admitted.id);
  const auto sel = handover_chat::resolve(con, clock, ref, std::nullopt, cfg);
  const auto material = ordered_json::parse(sel.content);
  EXPECT_EQ(material["kind"], "question");
  EXPECT_EQ(material["question"], "Is the trip on?");
  EXPECT_EQ(material["choices"], ordered_json::array({"Yes", "No"}));
  EXPECT_EQ(material["default_reading"], "Assume yes");
  // The case moved on: the question no longer supports a conversation.
  rs::transition(con, clock, case_id, "done");
  con.commit();
  // The question itself was not touched; moving its case to "done" is enough to refuse it.
  EXPECT_THROW(handover_chat::resolve(con, clock, ref, std::nullopt, cfg), handover_chat::Unavailable);
}

// ---- steering lineage ---------------------------------------------------

class LineageTest : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
  // Begins and finishes a turn, because bind() accepts only a finished turn as predecessor.
  void finished_run(const std::string& key) {
    operator_store::begin(con, clock, key, "question of " + key);
    operator_store::finish(con, clock, key, ordered_json{{"draft", "done"}, {"packet", ordered_json::object()}});
  }
  // Returns the message of a refused bind, or an empty string when the bind succeeded. It also
  // checks that a refusal leaves no transaction open; exceptions of other types pass through and
  // fail the test.
  std::string refusal(const std::string& key, const std::string& parent, const std::string& question) {
    try {
      talk_lineage::bind(con, key, parent, question);
    } catch (const util::ValueError& e) {
      EXPECT_FALSE(con.in_transaction());
      return e.what();
    }
    return "";
  }
};

TEST_F(LineageTest, OneCurrentDirectionPerOutcome) {
  // Neither turn exists yet: an unknown predecessor gets the same answer as one still running,
  // while a turn named as its own predecessor gets a different one.
  EXPECT_EQ(refusal("t-2", "t-1", "Shorter"), "Wait for the previous turn to finish stopping");
  EXPECT_EQ(refusal("t-1", "t-1", "Shorter"), "Invalid steering predecessor");
  finished_run("t-1");
  EXPECT_TRUE(talk_lineage::is_current(con, "t-1", "t-1"));
  // t-2 is bound before it begins. The outcome keeps the id of the first turn, t-1, however long
  // the chain grows.
  const auto b = talk_lineage::bind(con, "t-2", "t-1", "Shorter");
  EXPECT_EQ(b.outcome_id, "t-1");
  EXPECT_EQ(b.ancestors, (std::vector<std::string>{"t-1"}));
  // Binding moves the head at once: t-1 stops being current although t-2 has not started.
  EXPECT_FALSE(talk_lineage::is_current(con, "t-1", "t-1"));
  EXPECT_TRUE(talk_lineage::is_current(con, "t-2", "t-1"));
  EXPECT_EQ(talk_lineage::outcome_id(con, "t-2"), "t-1");
  // A turn that was never bound is its own outcome.
  EXPECT_EQ(talk_lineage::outcome_id(con, "t-9"), "t-9");
  // A repeated request changes nothing; another question is another direction.
  EXPECT_EQ(talk_lineage::bind(con, "t-2", "t-1", "Shorter").question_digest, b.question_digest);
  EXPECT_EQ(refusal("t-2", "t-1", "Longer"), "This turn already belongs to another direction");
  // A sibling of the current head is refused.
  EXPECT_EQ(refusal("t-3", "t-1", "Warmer"), "A newer direction already owns this outcome; check the current turn");
  // t-4 has begun on its own, so it can no longer join a chain. Its would-be parent t-2 has not
  // finished either, yet the message is about t-4.
  operator_store::begin(con, clock, "t-4", "q");
  EXPECT_EQ(refusal("t-4", "t-2", "Again"), "An existing turn cannot be attached to different work");
  operator_store::begin(con, clock, "t-2", "Shorter");
  // t-2 has now begun but not finished, so nothing can follow it yet.
  EXPECT_EQ(refusal("t-5", "t-2", "Again"), "Wait for the previous turn to finish stopping");
}

TEST_F(LineageTest, AChainOfThirtyThreeTurnsEndsSteering) {
  finished_run("c-0");
  // With c-0 as root, 32 binds make a chain of 33 turns. c-32 then has 32 ancestors, and c-33,
  // which would have 33, is refused.
  for (int i = 1; i <= 32; ++i) {
    const auto key = "c-" + std::to_string(i);
    talk_lineage::bind(con, key, "c-" + std::to_string(i - 1), "step " + std::to_string(i));
    finished_run(key);
  }
  EXPECT_EQ(talk_lineage::ancestors(con, "c-32").size(), 32u);
  EXPECT_EQ(refusal("c-33", "c-32", "one more"), "This conversation has reached its steering limit");
}

// ---- the terminal loop --------------------------------------------------

TEST_F(HandoverTest, ReplAnswersLocallyThenAsksTheModelWithItsOwnHistory) {
  // Two answers are enough for the whole script, since /help is answered without the model.
  answers = {"First answer." + handover_test_block("answer:general_knowledge"),
             "Second answer." + handover_test_block("answer:general_knowledge")};
  // Blank lines, a command, two questions and a line after /quit: only the two questions may reach
  // the model.
  std::istringstream in("\n   \n/help\nhello there\nand then?\n/quit\nnever read\n");
  std::ostringstream out;
  repl(con, cfg, clock, in, out, scripted());
  const std::string text = out.str();
  // Searching backwards from position 0 can match only there, which makes this a test of the
  // prefix.
  EXPECT_EQ(text.rfind("you> ", 0), 0u);
  EXPECT_NE(text.find("you> commands:\n"), std::string::npos);
  EXPECT_NE(text.find("you> First answer.\nyou> Second answer.\nyou> "), std::string::npos);
  // The output ends with the prompt at which /quit was typed; nothing is printed after it.
  EXPECT_EQ(text.substr(text.size() - 5), "you> ");
  ASSERT_EQ(calls.size(), 2u);
  // The local reply never enters the model history; the first model pair does.
  EXPECT_EQ(calls[0].user.find("You: /help"), std::string::npos);
  // The second prompt carries the first exchange, with the reasoning block already removed from
  // the reply.
  EXPECT_NE(calls[1].user.find("You: hello there\nKavio: First answer.\nYou: and then?"), std::string::npos);
  // The history the second call saw was therefore not read from chat_turns, which the loop leaves
  // empty.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM chat_turns"), 0);
}

TEST_F(HandoverTest, ReplEndsAtTheEndOfInput) {
  // The line has no newline and no /quit follows. It must still be answered, and the loop then
  // prompts once more before it meets the end of input.
  std::istringstream in("please, what time is it");
  std::ostringstream out;
  repl(con, cfg, clock, in, out, scripted());
  EXPECT_EQ(out.str(), "you> It's 14:05.\nyou> ");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kavio::chat
