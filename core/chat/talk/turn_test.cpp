/*
 * Exercises whole conversational turns, the prompt-cutting helpers and the effect receipts against
 * a test database, with scripted text in place of a real model. A fake ask records every prompt it
 * gets and hands back the next prepared answer, so a test can compare what the model saw with what
 * the owner got. One test leaves the ask empty and goes through the real gateway to a fake HTTP
 * server. The receipt tests write a run and its steps to the operator store first, then check the
 * words and the marker derived from them.
 */
#include "chat/talk/turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "chat/agent/operator_store.hpp"
#include "chat/chat_turns.hpp"
#include "chat/talk/context.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::chat::turn {
namespace {

using nlohmann::ordered_json;

// Builds the trailing block that a draft needs to be accepted. Only the chosen move varies; the
// empty evidence list, rationale and confidence stay the same. The turn strips the block, so
// neither the reply nor the stored history contains it.
std::string turn_test_block(const std::string& move) {
  return "\n[[kavio-reasoning]]\n" +
         ordered_json{{"candidate_action_id", move}, {"evidence_refs", ordered_json::array()},
                      {"rationale", "fits"}, {"confidence", 0.9}}
             .dump() +
         "\n[[/kavio-reasoning]]";
}

// What one model call received. The purpose tells a first draft ("chat") from a rewrite
// ("chat_semantic_rewrite").
struct TurnCall {
  std::string system, user;
  std::optional<std::string> purpose;
};

// Shared fixture: the clock stands still at 14:05 UTC on 2026-03-07, which makes date words such
// as "tomorrow" predictable. Set answers before running a turn that reaches the scripted ask.
class TurnTest : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
  std::vector<TurnCall> calls;
  std::vector<std::string> answers;
  kavio::util::testing::ScopedEnv testing_env;

  // The returned function captures the fixture by pointer, so it must not be called after the test
  // object is gone.
  llm::gateway::AskCall scripted() {
    return [this](store::Db&, const std::string& system, const std::string& user, const ordered_json&,
                  const std::optional<std::string>& purpose) {
      calls.push_back({system, user, purpose});
      // The call is already recorded here, so call n reads answers[n - 1] and calls beyond the
      // list repeat the last answer: with two answers, call 3 reads index 1. With no answers the
      // subtraction wraps around and at() throws std::out_of_range.
      const auto i = std::min(calls.size(), answers.size()) - 1;
      return answers.at(i);
    };
  }
  AskOptions options() {
    AskOptions o;
    o.ask = scripted();
    return o;
  }
};

// The question and the scripted answer both carry the alias, so the test can tell the two outputs
// apart: the reply has the real name, the history keeps the alias.
TEST_F(TurnTest, DirectTurnSendsTheFencedPacketAndStoresTheAliasedReply) {
  const auto alias = privacy::add_entity(con, "Anna Berg", "person", "person");
  con.commit();
  answers = {"Things look calm for " + alias + "." + turn_test_block("answer:general_knowledge")};
  History history = {{"Earlier?", "Yes."}};
  const auto result = ask_once(con, cfg, clock, "How is " + alias + "?", history, options());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].purpose, "chat");
  const auto& user = calls[0].user;
  // The reasoning packet comes first inside the fence, directly under its heading, and starts as a
  // JSON object.
  EXPECT_NE(user.find(std::string(context::FENCE_OPEN) + "\n" + REASONING_HEADING + "\n{"), std::string::npos);
  EXPECT_NE(user.find(context::FENCE_CLOSE), std::string::npos);
  EXPECT_NE(user.find("\nYou: Earlier?\nKavio: Yes.\nYou: How is " + alias + "?"), std::string::npos);
  // The packet must end with the question: the last match has to start exactly one question length
  // before the end.
  EXPECT_EQ(user.rfind("You: How is " + alias + "?"), user.size() - ("You: How is " + alias + "?").size());
  EXPECT_NE(calls[0].system.find("Known entities:\n"), std::string::npos);
  EXPECT_EQ(calls[0].system.find("VOICE CONVERSATION"), std::string::npos);
  EXPECT_EQ(result.reply, "Things look calm for Anna Berg.");
  ASSERT_EQ(result.history.size(), 2u);
  EXPECT_EQ(result.history[1].second, "Things look calm for " + alias + ".");
  EXPECT_EQ(history.size(), 1u);   // the caller's list is not changed
  ASSERT_TRUE(result.decision);
  EXPECT_TRUE(result.decision->accepted);
}

// Neither draft has a reasoning block, so both are refused. The call count of two proves that no
// second rewrite is tried.
TEST_F(TurnTest, RejectedTwiceGivesThePolicyLineAfterOneRewrite) {
  answers = {"No block at all.", "Still no block."};
  const auto result = ask_once(con, cfg, clock, "What now?", {}, options());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].purpose, "chat");
  EXPECT_EQ(calls[1].purpose, "chat_semantic_rewrite");
  EXPECT_NE(calls[1].user.find(REASONING_HEADING), std::string::npos);
  EXPECT_FALSE(result.decision->accepted);
  // Text of a refused draft must not reach the owner, not even in part.
  EXPECT_EQ(result.reply.find("No block"), std::string::npos);
  EXPECT_EQ(result.reply.find("Still no block"), std::string::npos);
  EXPECT_FALSE(result.reply.empty());
}

// The turn reports the brain that answered: a cloud call that failed and was
// answered on the local model by the gateway's fallback is a local answer,
// also when only the rewrite fell back.
TEST_F(TurnTest, ReportedBrainIsTheOneThatAnsweredAfterAFallback) {
  cfg["local_model"] = {{"name", "qwen-small"}, {"num_ctx", 262144}};
  // Each case names the purposes whose cloud call throws; the retry arrives under the same purpose
  // with "_local_fallback" appended, which is not in the failing set and so succeeds.
  struct Case {
    const char* what;
    std::set<std::string> failing;   // purposes whose cloud call fails
    std::vector<std::string> answers;
    std::string brain;
  };
  const std::string good = "Fine." + turn_test_block("answer:general_knowledge");
  const std::vector<Case> cases = {
      {"cloud answered", {}, {good}, "cloud"},
      {"cloud failed, local answered", {"chat"}, {good}, "local"},
      {"cloud draft refused, rewrite fell back", {"chat_semantic_rewrite"}, {"No block.", good}, "local"},
      {"local draft refused, cloud rewrite", {"chat"}, {"No block.", good}, "cloud"},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> purposes;
    // Counts only calls that returned text. A throwing call leaves it alone, so the fallback gets
    // the answer the cloud call would have had. In the last case "chat" throws,
    // "chat_local_fallback" gets "No block." and the cloud rewrite gets the good answer.
    std::size_t answered = 0;
    AskOptions o;
    o.ask = [&](store::Db&, const std::string&, const std::string&, const ordered_json&,
                const std::optional<std::string>& purpose) -> std::string {
      purposes.push_back(purpose);
      if (purpose && c.failing.count(*purpose)) throw std::runtime_error("cloud unreachable");
      return c.answers.at(std::min(answered++, c.answers.size() - 1));
    };
    const auto result = ask_once(con, cfg, clock, "How is the week?", {}, o);
    ASSERT_TRUE(result.assessment) << c.what;
    EXPECT_TRUE(result.decision->accepted) << c.what;
    EXPECT_EQ(result.assessment->brain, c.brain) << c.what;
    if (!c.failing.empty()) {
      const std::string fallback = *c.failing.begin() + "_local_fallback";
      EXPECT_NE(std::find(purposes.begin(), purposes.end(), std::optional<std::string>(fallback)), purposes.end())
          << c.what;
    }
  }
}

// Either the channel or the response mode alone is enough to switch the listening rules on; the
// second call sets the channel back to text to prove it.
TEST_F(TurnTest, VoiceModeAddsTheListeningRules) {
  answers = {"Sure." + turn_test_block("answer:general_knowledge")};
  auto o = options();
  o.channel = "voice";
  ask_once(con, cfg, clock, "Hi", {}, o);
  o.channel = "text";
  o.response_mode = "voice";
  ask_once(con, cfg, clock, "Hi", {}, o);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_NE(c.system.find(VOICE_RESPONSE_MODE), std::string::npos);
}

TEST_F(TurnTest, InferenceChangeStopsTheTurn) {
  answers = {"Sure." + turn_test_block("answer:general_knowledge")};
  auto o = options();
  int checks = 0;
  // The third check returns false, after the model has answered. The turn then throws instead of
  // returning that answer, though one call was made.
  o.inference_current = [&] { return ++checks < 3; };   // start, before the call, then changed
  EXPECT_THROW(ask_once(con, cfg, clock, "Hi", {}, o), InferenceRouteChanged);
  EXPECT_EQ(calls.size(), 1u);
  o.inference_current = [] { return false; };
  calls.clear();
  EXPECT_THROW(ask_once(con, cfg, clock, "Hi", {}, o), InferenceRouteChanged);
  EXPECT_TRUE(calls.empty());
}

// A question about a notification number is answered locally, yet ask_once still appends the pair
// to the history.
TEST_F(TurnTest, NotificationQuestionIsAnsweredWithoutAModel) {
  answers = {"unused"};
  const auto result = ask_once(con, cfg, clock, "why #12", {}, options());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(result.reply, "I don't have a #12.");
  ASSERT_EQ(result.history.size(), 1u);
  EXPECT_EQ(result.history[0], (std::pair<std::string, std::string>{"why #12", "I don't have a #12."}));
}

// Unlike the scripted tests, the owner's question holds the real name here, so the gateway itself
// has to replace it before the request leaves.
TEST_F(TurnTest, RoadTurnThroughTheGatewayShowsTheModelOnlyAliases) {
  testing_env.set("HOME", dir_.string());
  kavio::testing::peers::FakeModelServer server;
  const auto alias = privacy::add_entity(con, "Anna Berg", "person", "person");
  con.commit();
  cfg["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", server.base_url() + "/v1"}};
  // Wraps the text as a chat completion response, with the content at choices[0].message.content.
  auto answer = [](const std::string& content) {
    return ordered_json{{"json", {{"choices", ordered_json::array({{{"message", {{"content", content}}}}})}}}};
  };
  server.script("/v1/chat/completions",
                ordered_json::array({answer(alias + " is doing fine." + turn_test_block("answer:general_knowledge"))}));
  AskOptions o;   // the gateway's own ask
  const auto result = ask_once(con, cfg, clock, "How is Anna Berg?", {}, o);
  EXPECT_EQ(result.reply, "Anna Berg is doing fine.");
  EXPECT_TRUE(result.decision->accepted);
  EXPECT_EQ(result.history.at(0).second, alias + " is doing fine.");

  server.script("/v1/chat/completions", ordered_json::array({answer("No block."), answer("No block again.")}));
  const auto fallback = ask_once(con, cfg, clock, "How is Anna Berg?", result.history, o);
  EXPECT_FALSE(fallback.decision->accepted);
  EXPECT_EQ(fallback.reply.find("No block"), std::string::npos);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bodies are raw JSON, so a line break in a prompt shows up as a backslash and an n. That is
  // why the history check below escapes it.
  for (const auto& r : requests) {
    EXPECT_NE(r.body.find(context::FENCE_OPEN), std::string::npos);
    EXPECT_NE(r.body.find(context::FENCE_CLOSE), std::string::npos);
    EXPECT_NE(r.body.find(alias), std::string::npos);
    EXPECT_EQ(r.body.find("Anna Berg"), std::string::npos);
  }
  EXPECT_NE(requests[0].body.find("Now: "), std::string::npos);
  // The second turn replays the first pair in alias form.
  EXPECT_NE(requests[1].body.find("You: How is " + alias + "?\\nKavio: " + alias + " is doing fine."),
            std::string::npos);
  // The call log keeps one row per request: one for the accepted first turn, then a draft and its
  // rewrite for the refused second turn.
  std::vector<std::string> purposes;
  for (const auto& row : con.query("SELECT purpose FROM llm_calls ORDER BY id")) purposes.push_back(row.get_text("purpose"));
  EXPECT_EQ(purposes, (std::vector<std::string>{"chat", "chat", "chat_semantic_rewrite"}));
}

// Of 20 pairs, q0 to q7 fall away and q8 to q19 remain.
TEST(TurnHistory, RendersOnlyTheLastTwelvePairs) {
  EXPECT_EQ(render_history({}), "");
  History h;
  for (int i = 0; i < 20; ++i) h.emplace_back("q" + std::to_string(i), "a" + std::to_string(i));
  const auto text = render_history(h);
  EXPECT_EQ(text.find("You: q7\n"), std::string::npos);
  EXPECT_EQ(text.rfind("You: q8\nKavio: a8", 0), 0u);
  // The last pair is 19 characters long, so this also proves that no newline follows it.
  EXPECT_EQ(text.substr(text.size() - 19), "You: q19\nKavio: a19");
}

TEST(TurnCompact, KeepsTheReasoningBlockAndCutsTheContextByLines) {
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  const std::string context = std::string(context::FENCE_OPEN) + "\n" + a + "\n" + b + "\n" + c + "\n" + context::FENCE_CLOSE;
  const History h = {{"old", "reply"}};
  const std::string q = "You: question";
  // Everything fits.
  const auto full = context + "\nYou: old\nKavio: reply\n" + q;
  EXPECT_EQ(compact_user(context, h, q, full.size()), full);
  // Without the pair.
  const auto without = context + "\n" + q;
  // One character too few drops the history before any of the context is touched.
  EXPECT_EQ(compact_user(context, h, q, full.size() - 1), without);
  // Cut: the longest prefix of lines, with the note.
  const auto cut = [&](const std::string& kept) {
    return std::string(context::FENCE_OPEN) + kept + "\n" + CONTEXT_CUT_NOTE + "\n" + context::FENCE_CLOSE + "\n" + q;
  };
  // Dropping the 100-character line c makes room for the shorter note, so a and b both stay.
  EXPECT_EQ(compact_user(context, h, q, without.size() - 1), cut("\n" + a + "\n" + b));
  // Fifty spare characters cannot hold line b, which needs 101 with its newline. Lines are kept
  // whole or not at all.
  EXPECT_EQ(compact_user(context, h, q, cut("\n" + a).size() + 50), cut("\n" + a));
  EXPECT_EQ(compact_user(context, h, q, cut("").size()), cut(""));
  // Below the shortest cut: the question alone, never cut.
  EXPECT_EQ(compact_user(context, h, q, cut("").size() - 1), q);
  EXPECT_EQ(compact_user(context, h, q, 5), q);
  // The reasoning block is kept whole and lowers the limit of the rest.
  EXPECT_EQ(compact_user(context, h, q, 5, "BLOCK"), "BLOCK\n" + q);
  // The extra 6 characters pay for "BLOCK" and its newline, leaving exactly enough for the full
  // packet.
  EXPECT_EQ(compact_user(context, h, q, full.size() + 6, "BLOCK"), "BLOCK\n" + full);
}

class EffectReceiptTest : public TurnTest {
 protected:
  // Records a step in two calls under one id: the first opens it as a mutation, the second leaves
  // name and arguments empty and adds the result.
  void run_with(const std::string& name, const ordered_json& result) {
    operator_store::begin(con, clock, "req", "Plan tomorrow");
    operator_store::record_step(con, clock, "req", name, name, ordered_json::object(), true);
    operator_store::record_step(con, clock, "req", name, std::nullopt, std::nullopt, false, result);
  }
};

// The date comes from the plan_prepare step, since the publish result has none: 2026-03-08 is the
// day after the fixed clock. The count comes from plan_writes. The second begin for the same
// request keeps the earlier step.
TEST_F(EffectReceiptTest, PublishedBlocksForTomorrowAreCountedOnce) {
  operator_store::begin(con, clock, "req", "Plan tomorrow");
  operator_store::record_step(con, clock, "req", "p", "plan_prepare", ordered_json::object(), false);
  operator_store::record_step(con, clock, "req", "p", std::nullopt, std::nullopt, false,
                              ordered_json{{"status", "ok"}, {"data", {{"local_date", "2026-03-08"}}}});
  run_with("plan_publish", {{"status", "executed"},
                            {"data", {{"external_action_executed", true}, {"plan_writes", 3}, {"receipts", ordered_json::array()}}}});
  EXPECT_EQ(effect_receipt_words(con, cfg, clock, "req"), "I put 3 entries on your calendar for tomorrow.");
  const auto first = write_effect_receipt(con, cfg, clock, std::string("req"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->words, "I put 3 entries on your calendar for tomorrow.");
  const auto row = chat_turns::by_id(con, first->chat_turn_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->question, "Plan tomorrow");
  EXPECT_FALSE(row->model_replayable);
  EXPECT_EQ(store::kv_get(con, "chat.effect_receipt:req"), std::to_string(first->chat_turn_id));
  // The marker written by the first call blocks a second receipt, so the conversation gets one row
  // however often this runs.
  EXPECT_FALSE(write_effect_receipt(con, cfg, clock, std::string("req")));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM chat_turns"), 1);
}

TEST_F(EffectReceiptTest, UnexecutedOutboxRowsAndInertStatusesAddNothing) {
  con.exec("INSERT INTO action_outbox(id, created_at, updated_at, action_type, status, disposition) "
           "VALUES (7, '2026-03-07T14:00:00Z', '2026-03-07T14:00:00Z', 'calendar.create', 'proposed', 'notify_confirm')");
  con.commit();
  // The step claims to be executed, but it points to outbox row 7, and that row's status decides.
  // While it is "proposed" there are no words; once it is "executed" the same step counts as one
  // entry.
  run_with("calendar_create", {{"status", "executed"}, {"data", {{"action_id", 7}}}});
  EXPECT_FALSE(effect_receipt_words(con, cfg, clock, "req"));
  con.exec("UPDATE action_outbox SET status = 'executed' WHERE id = 7");
  con.commit();
  EXPECT_EQ(effect_receipt_words(con, cfg, clock, "req"), "I put 1 entry on your calendar.");

  const std::vector<std::string> inert = {"failed", "not_run", "rejected", "permission_denied"};
  for (const auto& s : inert) {
    operator_store::OperatorStep step;
    step.mutation = true;
    // The step itself finished; the status inside its result tells whether anything took effect.
    step.status = "completed";
    step.result = ordered_json{{"status", s}};
    EXPECT_FALSE(executed_effect_step(step)) << s;
  }
  // A partial result is not an effect when it states that no external action was executed.
  operator_store::OperatorStep partial;
  partial.mutation = true;
  partial.status = "completed";
  partial.result = ordered_json{{"status", "partial"}, {"data", {{"external_action_executed", false}}}};
  EXPECT_FALSE(executed_effect_step(partial));
}

// A key without a run leaves no marker behind, even after a commit. With a run, the marker holds
// the conversation row id as text.
TEST_F(EffectReceiptTest, MarkTurnReceiptNeedsARun) {
  mark_turn_receipt(con, std::string("none"), 5);
  con.commit();
  EXPECT_FALSE(store::kv_get(con, "chat.effect_receipt:none"));
  operator_store::begin(con, clock, "req", "q");
  mark_turn_receipt(con, std::string("req"), 5);
  con.commit();
  EXPECT_EQ(store::kv_get(con, "chat.effect_receipt:req"), "5");
}

}  // namespace
}  // namespace kavio::chat::turn
