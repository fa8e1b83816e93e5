/*
 * Tests the store's rules against a real database from the ChatDbTest fixture, with a fixed clock
 * so that timestamps can be compared as exact text. Most tests walk a run through begin,
 * record_step (intent, then result) and finish or set_status, then read it back with load to see
 * what was really stored. Refused calls go through one helper that turns the ValueError into its
 * message, so the wording of each message is part of what is checked. The refusal tests also look
 * at the tables or the pointer afterwards, because a refusal must leave nothing behind.
 */
#include "chat/agent/operator_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "chat/agent_runtime.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::chat::operator_store {
namespace {

using nlohmann::ordered_json;

// Stored JSON comes back with its keys sorted; compare the canonical texts.
std::string canon(const std::optional<ordered_json>& v) {
  // An absent value gets a word of its own, so a comparison against an empty optional shows up as
  // a plain mismatch instead of dereferencing nothing.
  return v ? agent_runtime::canonical_text(*v) : std::string("absent");
}

// Each test sets up its own runs through con; the clock stands still until a test advances it.
class OperatorStoreTest : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};

  // Only ValueError is caught, so an exception of another type escapes and fails the test. A call
  // that goes through yields "no refusal", which matches none of the expected messages.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const util::ValueError& e) {
      return e.what();
    }
    return "no refusal";
  }
  // The table name is joined into the SQL text because a bound parameter cannot stand for a table
  // name; pass literals only.
  std::int64_t rows(const char* table) {
    return *con.scalar_int(std::string("SELECT COUNT(*) FROM ") + table);
  }
};

// Repeating begin with the same question leaves a running run as it was, puts a stopped one back
// to running and returns a finished one still finished. A different question under the same key is
// refused, and the stored question stays.
TEST_F(OperatorStoreTest, BeginIsIdempotentForOneQuestionAndResumesUnfinishedRuns) {
  const auto run = begin(con, clock, "turn-1", "How is Anna?");
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.created_at, "2026-03-07T14:05:00Z");
  EXPECT_EQ(run.updated_at, run.created_at);
  EXPECT_FALSE(run.result);
  // Without this minute a needless rewrite of updated_at would go unseen, as both times would be
  // equal.
  clock.advance({.minutes = 1});
  EXPECT_EQ(begin(con, clock, "turn-1", "How is Anna?").updated_at, "2026-03-07T14:05:00Z");
  EXPECT_EQ(refusal([&] { begin(con, clock, "turn-1", "Something else"); }),
            "Request identity already belongs to a different owner turn");
  EXPECT_EQ(load(con, "turn-1")->question, "How is Anna?");

  // The clock moves between set_status and begin, so updated_at can equal the current time only if
  // begin wrote it. In the first pass "waiting" is set at 14:06 and begin stamps 14:07, while
  // created_at stays at 14:05.
  for (const char* status : {"waiting", "cancelled", "interrupted", "failed"}) {
    set_status(con, clock, "turn-1", status);
    clock.advance({.minutes = 1});
    const auto again = begin(con, clock, "turn-1", "How is Anna?");
    EXPECT_EQ(again.status, "running") << status;
    EXPECT_EQ(again.updated_at, util::iso_utc(clock.now())) << status;
    EXPECT_EQ(again.created_at, "2026-03-07T14:05:00Z") << status;
  }
  finish(con, clock, "turn-1", {{"draft", "Fine."}, {"packet", ordered_json::object()}});
  EXPECT_EQ(begin(con, clock, "turn-1", "How is Anna?").status, "finished");
}

TEST_F(OperatorStoreTest, BeginRefusesBadKeysAndQuestions) {
  struct Case {
    std::string key;
    ordered_json question;
    const char* message;
  };
  // The length limit is tested from both sides: 201 characters are refused here and 200 are
  // accepted at the end. The last three rows use a good key, so the message about the question is
  // the one that surfaces.
  const std::vector<Case> cases = {
      {"", "q", "A valid request identity is required"},
      {"   ", "q", "A valid request identity is required"},
      {std::string(201, 'k'), "q", "A valid request identity is required"},
      {"k", "", "An owner question is required"},
      {"k", 5, "An owner question is required"},
      {"k", nullptr, "An owner question is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { begin(con, clock, c.key, c.question); }), c.message) << c.key;
  // No refused call may have left a run row behind.
  EXPECT_EQ(rows("chat_operator_runs"), 0);
  EXPECT_EQ(begin(con, clock, std::string(200, 'k'), "q").status, "running");
}

// Follows one step key through its whole life: an intent, a repeated intent, two conflicting
// intents, the result, the same result again and a conflicting result.
TEST_F(OperatorStoreTest, StepsGoFromIntentToCompletedOnce) {
  begin(con, clock, "t", "Move my dentist");
  // The keys are deliberately not in alphabetical order, so the stored text below shows that they
  // were sorted on writing.
  const ordered_json args = {{"query", "dentist"}, {"limit", 2}};
  auto step = record_step(con, clock, "t", "s1", "calendar_update", args, true);
  EXPECT_EQ(step.status, "intent");
  EXPECT_TRUE(step.uncertain());
  EXPECT_FALSE(step.replay_safe());
  EXPECT_EQ(*con.scalar_text("SELECT args FROM chat_operator_steps"), R"({"limit":2,"query":"dentist"})");
  // The same intent again (keys in another order) changes nothing.
  record_step(con, clock, "t", "s1", "calendar_update", ordered_json{{"limit", 2}, {"query", "dentist"}}, true);
  // Name and arguments match the stored intent and only the mutation flag differs, which is enough
  // to make it another intent.
  EXPECT_EQ(refusal([&] { record_step(con, clock, "t", "s1", "calendar_update", args, false); }),
            "Step identity already belongs to a different tool intent");
  EXPECT_EQ(refusal([&] { record_step(con, clock, "t", "s1", "calendar_cancel", args, true); }),
            "Step identity already belongs to a different tool intent");
  const ordered_json receipt = {{"status", "executed"}, {"evidence_refs", ordered_json::array()}};
  clock.advance({.seconds = 5});
  // With neither name nor arguments the call only adds the result to the stored intent. The false
  // passed for mutation does not count as a conflict, although the intent was recorded with true.
  step = record_step(con, clock, "t", "s1", std::nullopt, std::nullopt, false, receipt);
  EXPECT_EQ(step.status, "completed");
  EXPECT_EQ(canon(step.result), canon(receipt));
  EXPECT_TRUE(step.replay_safe());
  // Recording a result also stamps the run, not just the step: five seconds after 14:05:00 gives
  // 14:05:05.
  EXPECT_EQ(load(con, "t")->updated_at, "2026-03-07T14:05:05Z");
  // The same receipt again is accepted, another one refused.
  record_step(con, clock, "t", "s1", std::nullopt, std::nullopt, false, receipt);
  EXPECT_EQ(refusal([&] {
              record_step(con, clock, "t", "s1", std::nullopt, std::nullopt, false, ordered_json{{"status", "failed"}});
            }),
            "A completed tool receipt cannot be replaced");
  // A null result is a result.
  record_step(con, clock, "t", "s2", "graph_search", ordered_json::object(), false);
  // The null is wrapped in ordered_json so that the optional holds a value; std::nullopt here
  // would mean that no result was given.
  EXPECT_EQ(record_step(con, clock, "t", "s2", std::nullopt, std::nullopt, false, ordered_json(nullptr)).status,
            "completed");
  const auto run = load(con, "t");
  ASSERT_EQ(run->steps.size(), 2u);
  EXPECT_EQ(run->steps[0].step_key, "s1");
  // An empty optional never equals a value, so this also proves that the null came back as a
  // present result.
  EXPECT_EQ(run->steps[1].result, ordered_json(nullptr));
}

// Covers calls that must be refused while the run is open, then calls against a run that has
// stopped.
TEST_F(OperatorStoreTest, RecordStepRefusals) {
  begin(con, clock, "t", "q");
  struct Case {
    const char* name;
    std::string request_key;
    std::string step_key;
    std::optional<std::string> tool;
    std::optional<ordered_json> args;
    ordered_json mutation;
    std::optional<ordered_json> result;
    const char* message;
  };
  // When more than one thing is missing the order of the checks shows: the third row lacks both a
  // tool name and an intent and is told about the name, while the fourth gives a name and is told
  // about the intent. The number 1 does not pass for a boolean.
  const std::vector<Case> cases = {
      {"blank step key", "t", " ", "x", ordered_json::object(), false, std::nullopt,
       "A valid step identity is required"},
      {"no run", "other", "s", "x", ordered_json::object(), false, std::nullopt,
       "Begin the owner turn before recording steps"},
      {"result without intent or name", "t", "s", std::nullopt, std::nullopt, false, ordered_json{{"status", "ok"}},
       "A valid tool name is required"},
      {"result without intent", "t", "s", "x", ordered_json::object(), false, ordered_json{{"status", "ok"}},
       "Commit tool intent before recording its result"},
      {"arguments not an object", "t", "s", "x", ordered_json::array(), false, std::nullopt,
       "Tool arguments and mutation classification are required"},
      {"mutation not a boolean", "t", "s", "x", ordered_json::object(), 1, std::nullopt,
       "Tool arguments and mutation classification are required"},
      {"blank tool name", "t", "s", "", ordered_json::object(), false, std::nullopt, "A valid tool name is required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { record_step(con, clock, c.request_key, c.step_key, c.tool, c.args, c.mutation, c.result); }),
              c.message)
        << c.name;
  EXPECT_EQ(rows("chat_operator_steps"), 0);

  // An intent of a run that stopped cannot be completed, and no new one added.
  record_step(con, clock, "t", "w", "message_draft", ordered_json::object(), true);
  // Stopping the run freezes its open step. The result that arrives afterwards is refused and the
  // step stays at intent, so a mutation remains uncertain; begin is the call that puts such a run
  // back to running.
  set_status(con, clock, "t", "interrupted");
  EXPECT_EQ(refusal([&] { record_step(con, clock, "t", "w", std::nullopt, std::nullopt, false, ordered_json{{"status", "ok"}}); }),
            "The owner turn is finished");
  EXPECT_EQ(refusal([&] { record_step(con, clock, "t", "n", "graph_search", ordered_json::object(), false); }),
            "The owner turn is finished");
  EXPECT_EQ(load(con, "t")->steps.at(0).status, "intent");
}

// finish is refused while a step is still at intent, may be repeated with an equal result, and
// cannot be given a different one.
TEST_F(OperatorStoreTest, FinishNeedsEveryResultAndIsFixedOnceDone) {
  begin(con, clock, "t", "q");
  const ordered_json result = {{"draft", "Done."}, {"packet", {{"facts", ordered_json::array()}}}};
  record_step(con, clock, "t", "s", "message_draft", ordered_json::object(), true);
  EXPECT_EQ(refusal([&] { finish(con, clock, "t", result); }),
            "Resolve pending tool intents before finishing the owner turn");
  // The refused finish must not have moved the run out of running.
  EXPECT_EQ(load(con, "t")->status, "running");
  record_step(con, clock, "t", "s", std::nullopt, std::nullopt, false, ordered_json{{"status", "ok"}});
  const auto done = finish(con, clock, "t", result);
  EXPECT_EQ(done.status, "finished");
  EXPECT_EQ(canon(done.result), canon(result));
  EXPECT_EQ(finish(con, clock, "t", result).status, "finished");
  EXPECT_EQ(refusal([&] { finish(con, clock, "t", {{"draft", "Other."}, {"packet", ordered_json::object()}}); }),
            "A finished owner turn cannot be replaced");
  EXPECT_EQ(refusal([&] { finish(con, clock, "nope", result); }), "Unknown owner turn");
  // A finished run and an unknown one get the same message from set_status, so a caller cannot
  // tell them apart by it.
  EXPECT_EQ(refusal([&] { set_status(con, clock, "t", "waiting"); }), "An unfinished owner turn is required");
  EXPECT_EQ(refusal([&] { set_status(con, clock, "nope", "waiting"); }), "An unfinished owner turn is required");
  begin(con, clock, "u", "q");
  // These two statuses are not open to set_status: "finished" is reached through finish, which
  // demands a result and no open intents, and "running" through begin.
  EXPECT_EQ(refusal([&] { set_status(con, clock, "u", "finished"); }), "Unsupported chat-loop status");
  EXPECT_EQ(refusal([&] { set_status(con, clock, "u", "running"); }), "Unsupported chat-loop status");
}

TEST_F(OperatorStoreTest, UncertainStepSurvivesAReopenedConnection) {
  begin(con, clock, "t", "Send it");
  record_step(con, clock, "t", "w", "message_draft", ordered_json{{"to", "x"}}, true);
  // Closing the connection drops whatever was not committed. Nothing in the test commits, so the
  // step can be read back only because record_step did so itself.
  con.close();
  con = store::Db::open(path_);
  const auto run = load(con, "t");
  ASSERT_EQ(run->steps.size(), 1u);
  EXPECT_TRUE(run->steps[0].uncertain());
  EXPECT_FALSE(run->steps[0].result);
  // The refusal now rests on the stored rows alone, since the connection that wrote the intent is
  // gone.
  EXPECT_EQ(refusal([&] { finish(con, clock, "t", {{"draft", "x"}, {"packet", ordered_json::object()}}); }),
            "Resolve pending tool intents before finishing the owner turn");
}

TEST_F(OperatorStoreTest, CheckpointAndCancellationFence) {
  // No run "t" exists yet: the progress record can be read and saved without one.
  EXPECT_EQ(checkpoint(con, "t"), (ordered_json{{"calls", 0}}));
  save_checkpoint(con, "t", {{"calls", 3}, {"selection", nullptr}});
  // Reads the raw record to pin down the key, which is the prefix followed by the request key, and
  // the compact text with null members kept.
  EXPECT_EQ(*store::kv_get(con, "chat.operator_checkpoint:t"), R"({"calls":3,"selection":null})");
  EXPECT_EQ(checkpoint(con, "t")["calls"], 3);
  EXPECT_EQ(refusal([&] { checkpoint(con, ""); }), "A valid request identity is required");

  // A refused cancellation must not leave a fence, or a run begun later under the same key would
  // start out cancelled.
  EXPECT_FALSE(request_cancel(con, clock, "t"));   // unknown run
  EXPECT_FALSE(cancellation_requested(con, "t"));
  begin(con, clock, "t", "q");
  EXPECT_TRUE(request_cancel(con, clock, "t"));
  clock.advance({.minutes = 2});
  EXPECT_TRUE(request_cancel(con, clock, "t"));
  // The second request came at 14:07 and returned true, yet the fence still holds 14:05, the time
  // of the first.
  EXPECT_EQ(*store::kv_get(con, "chat.operator_cancel:t"), "2026-03-07T14:05:00Z");
  EXPECT_TRUE(cancellation_requested(con, "t"));

  begin(con, clock, "f", "q");
  finish(con, clock, "f", {{"draft", "x"}, {"packet", ordered_json::object()}});
  EXPECT_FALSE(request_cancel(con, clock, "f"));
  EXPECT_FALSE(cancellation_requested(con, "f"));
}

// Saves, repeats, conflicts with, clears and replaces the pointer, in that order; each step relies
// on the state the one before it left.
TEST_F(OperatorStoreTest, PendingPointerIsCheckedAndOwnedByItsTurn) {
  EXPECT_FALSE(pending(con));
  const ordered_json thread = {{"id", "t1"}, {"question", "Reply to Anna"},
                               {"context", {{"title", "Anna"}, {"node_id", 4}, {"revision", "r1"}}}};
  const auto saved = save_pending(con, thread);
  // The title is accepted but not kept: a thread context is stored as node_id and revision only.
  const ordered_json stored = {{"id", "t1"}, {"question", "Reply to Anna"},
                               {"context", {{"node_id", 4}, {"revision", "r1"}}}};
  EXPECT_EQ(canon(saved), canon(stored));
  EXPECT_EQ(canon(pending(con)), canon(stored));
  // Same value again is fine; the same id with another context is not.
  save_pending(con, thread);
  EXPECT_EQ(refusal([&] {
              save_pending(con, ordered_json{{"id", "t1"}, {"question", "Reply to Anna"}, {"context", nullptr}});
            }),
            "Saved request context cannot be changed");
  // Clearing with another turn's identity leaves it.
  EXPECT_EQ(canon(save_pending(con, std::nullopt, std::string("t2"))), canon(stored));
  EXPECT_EQ(canon(pending(con)), canon(stored));
  EXPECT_FALSE(save_pending(con, std::nullopt, std::string("t1")));
  EXPECT_FALSE(pending(con));
  // Clearing needs an identity, since without one the store could not tell whose pointer is meant.
  EXPECT_EQ(refusal([&] { save_pending(con, std::nullopt, std::nullopt); }), "A valid request identity is required");

  begin(con, clock, "run", "The run's question");
  // An id that names an existing run must carry that run's question. Ids without a run, such as
  // "t1" above, are accepted as they are.
  EXPECT_EQ(refusal([&] {
              save_pending(con, ordered_json{{"id", "run"}, {"question", "Another"}, {"context", nullptr}});
            }),
            "Request identity already belongs to another question");
  EXPECT_EQ(save_pending(con, ordered_json{{"id", "run"}, {"question", "The run's question"},
                                           {"context", {{"steer_from", "prev"}}}}),
            (ordered_json{{"id", "run"}, {"question", "The run's question"}, {"context", {{"steer_from", "prev"}}}}));
  // Only one pointer: a new one replaces it.
  save_pending(con, ordered_json{{"id", "x"}, {"question", "q"}, {"context", {{"interaction_id", 3}}}});
  // The pointer for "run" was never cleared; saving "x" simply took its place.
  EXPECT_EQ((*pending(con))["id"], "x");
}

TEST_F(OperatorStoreTest, PendingPointerRefusals) {
  struct Case {
    const char* name;
    ordered_json value;
    const char* message;
  };
  // Builds a value that is valid apart from what the caller changes, so each row below fails for
  // one reason.
  auto with = [](ordered_json context, ordered_json id = "p", ordered_json question = "q") {
    return ordered_json{{"id", id}, {"question", question}, {"context", context}};
  };
  // Numeric ids must be positive integers, and true does not count as 1. The steering row with "p"
  // is refused because it names the value's own id. Unlike a title, an unknown member such as
  // "kind" in a thread context is refused.
  const std::vector<Case> cases = {
      {"not an object", ordered_json::array(), "Invalid saved conversation"},
      {"extra member", {{"id", "p"}, {"question", "q"}, {"context", nullptr}, {"x", 1}}, "Invalid saved conversation"},
      {"missing context", {{"id", "p"}, {"question", "q"}}, "Invalid saved conversation"},
      {"blank id", with(nullptr, " "), "A valid request identity is required"},
      {"id not text", with(nullptr, 5), "A valid request identity is required"},
      {"blank question", with(nullptr, "p", " \n"), "Invalid saved question"},
      {"question too long", with(nullptr, "p", std::string(20001, 'a')), "Invalid saved question"},
      {"steer from itself", with({{"steer_from", "p"}}), "Invalid steering context"},
      {"steer from empty", with({{"steer_from", ""}}), "Invalid steering context"},
      {"steer from too long", with({{"steer_from", std::string(121, 's')}}), "Invalid steering context"},
      {"interaction boolean", with({{"interaction_id", true}}), "Invalid saved interaction context"},
      {"interaction zero", with({{"interaction_id", 0}}), "Invalid saved interaction context"},
      {"thread extra member", with({{"node_id", 4}, {"revision", "r"}, {"kind", "x"}}), "Invalid saved thread context"},
      {"thread node zero", with({{"node_id", 0}, {"revision", "r"}}), "Invalid saved thread context"},
      {"thread node boolean", with({{"node_id", true}, {"revision", "r"}}), "Invalid saved thread context"},
      {"thread empty revision", with({{"node_id", 4}, {"revision", ""}}), "Invalid saved thread context"},
      {"context a text", with("thread"), "Invalid saved thread context"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { save_pending(con, c.value); }), c.message) << c.name;
  // None of the refused values may have become the pointer.
  EXPECT_FALSE(pending(con));
  // The longest accepted question, one character shorter than the refused one in the table.
  EXPECT_EQ(save_pending(con, with(nullptr, "p", std::string(20000, 'a'))).value()["id"], "p");
}

}  // namespace
}  // namespace kavio::chat::operator_store
