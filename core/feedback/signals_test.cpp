/*
 * Drives apply_signal, an owner's tap on a delivered notice, against a fresh database and checks
 * both the answer and what it leaves behind. A test inserts a recommendation whose goal_refs may
 * name actions, taps it through the fixture, then reads back the feedback, recommendation, action
 * and intake rows along with the recorded pushes. Refused taps are checked for adding no feedback
 * row. The receipt wording is tested apart from the fixture, since receipt_line needs only a JSON
 * row.
 */
#include "feedback/signals.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "response/outcome_trust.hpp"
#include "response/response_lifecycle.hpp"
#include "deliver/voice.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::feedback {
namespace {

using json = nlohmann::ordered_json;
namespace ledger = actions::ledger;

// GoogleTest builds a new fixture for each test, so rows, ids and pushes do not carry over between
// tests. Within one test they add up, which is why the looping test below compares against counts
// taken beforehand.
class Signals : public ::testing::Test {
 protected:
  // Stores a notice already marked delivered, dated an hour before the fixed clock. The id is read
  // back as MAX(id), which is the new row as long as the newest row has the highest id. An empty
  // goals array makes a notice with no actions to decide.
  std::int64_t rec(const json& goals) {
    con.exec("INSERT INTO recommendations (ts, domain, type, goal_refs, delivered) VALUES (?, 'admin', 'test', ?, 1)",
             {std::string("2026-03-10T11:00:00Z"), goals.dump()});
    con.commit();
    return *con.scalar_int("SELECT MAX(id) FROM recommendations");
  }
  // Proposes an action that needs confirming, so it starts as "proposed". With an empty text the
  // note param is left out altogether, which lets a test cover an action that has no wording of
  // its own for the receipt.
  std::int64_t note(const std::string& text) {
    ledger::Proposal p;
    p.action_type = "memory.note";
    p.disposition = "notify_confirm";
    p.params = {{"body", "b"}};
    if (!text.empty()) p.params["note"] = text;
    return ledger::propose_action(con, clock, p);
  }
  std::string status(std::int64_t id) { return *con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id}); }
  long long count(const char* sql) { return *con.scalar_int(sql); }
  // Sends through the recording push, so receipts can be counted and read from pushes.calls().
  // False means that the tap was refused.
  bool apply(std::int64_t id, const std::string& signal, const std::string& reason = "") {
    return apply_signal(con, cfg, clock, id, signal, reason, true, true, deliver::Push::of(pushes.push()));
  }

  // Must stay declared before con: members are destroyed in reverse order, so the connection
  // closes before the directory holding its database goes away.
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Time stands still at noon UTC, so stored timestamps can be compared as exact text.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"}, {"delivery", {{"channel", "companion"}}}};
  kavio::testing::peers::RecordingPush pushes;
};

// The link under test runs from the recommendation through delivery_ref to the response, and from
// the response's kind, nudge, to the weight whose key ends in that kind. One tap has to move all
// three: outcome, response state and weight.
TEST_F(Signals, FeedbackOnATracedDeliveredNoticeBecomesItsOutcome) {
  const auto id = rec(json::array());
  response::CreateArgs args;
  args.option_ref = "option:1";
  response::create(con, clock, "response:1", "response", "nudge", args);
  response::TransitionArgs moved;
  // This reference is what ties the later tap to response:1; apply is given only the
  // recommendation's id.
  moved.delivery_ref = "recommendation:" + std::to_string(id);
  response::transition(con, clock, "response:1", "delivered", "delivery:succeeded", moved);
  response::WeightSpec w;
  w.initial_units = 1000;
  w.minimum_units = 800;
  w.maximum_units = 1200;
  w.accepted_step_units = 50;
  response::register_weight(con, clock, "candidate.response_kind.nudge", w);
  ASSERT_TRUE(apply(id, "up"));
  const auto fid = *con.scalar_int("SELECT MAX(id) FROM feedback");
  EXPECT_EQ(response::get_outcome(con, "outcome:feedback:" + std::to_string(fid)).outcome_kind, "accepted");
  EXPECT_EQ(response::get(con, "response:1")->state, "completed");
  // The start of 1000 units plus one accepted step of 50 gives 1050, inside the 800 to 1200 range,
  // so no limit hides the step.
  EXPECT_EQ(response::get_trust_state(con, "candidate.response_kind.nudge").value_units, 1050);
}

TEST_F(Signals, MuteSilencesVoiceOutForTwoHoursWithTheSignal) {
  const auto id = rec(json::array());
  ASSERT_TRUE(apply(id, "mute"));
  // Two hours after the fixed noon.
  EXPECT_EQ(store::kv_get(con, "voice.muted_until"), "2026-03-10T14:00:00Z");
  EXPECT_TRUE(deliver::voice::is_muted(con, clock));
}

TEST_F(Signals, RefusalsWriteNothing) {
  const auto id = rec(json::array());
  struct Case {
    std::int64_t rec;
    std::string signal, reason;
  };
  // In order: an unknown signal, a reason one character too long, an uppercase letter, a space,
  // and a recommendation id that does not exist.
  for (const auto& c : std::vector<Case>{{id, "like", ""},
                                         {id, "up", std::string(65, 'a')},
                                         {id, "up", "Upper"},
                                         {id, "up", "sp ace"},
                                         {id + 100, "up", ""}}) {
    EXPECT_FALSE(apply(c.rec, c.signal, c.reason)) << c.signal << " " << c.reason;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  // 64 characters is the longest reason accepted, one below the refused case above.
  EXPECT_TRUE(apply(id, "up", std::string(64, 'a')));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
}

TEST_F(Signals, ReasonJoinsTheOutcomeAndOnlyTheFirstVerdictReferenceIsTaken) {
  const auto id = rec(json::array({"promise:7", "promise:8"}));
  EXPECT_TRUE(apply(id, "confirm", "track_commitment"));
  // A reason is appended to the signal after a colon; the later tap without one stores the bare
  // signal.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {id}),
            std::optional<std::string>("confirm:track_commitment"));
  auto row = con.query_one("SELECT rec_id, ts, signal, reason FROM feedback");
  EXPECT_EQ(row->get_int("rec_id"), id);
  EXPECT_EQ(row->get_text("ts"), "2026-03-10T12:00:00Z");
  EXPECT_EQ(row->get_text("signal"), "confirm");
  EXPECT_EQ(row->get_text("reason"), "track_commitment");
  // None of the goal references names an action, so there is nothing to send a receipt about.
  EXPECT_TRUE(pushes.calls().empty());
  // A second tap is its own row; the latest wins the outcome.
  EXPECT_TRUE(apply(id, "down"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 2);
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {id}), std::optional<std::string>("down"));
}

TEST_F(Signals, ConfirmApprovesEveryActionRunsOnePassAndSendsOneReceipt) {
  const auto a = note("likes tea");
  const auto b = note("");
  ASSERT_EQ(status(a), "proposed");
  const auto id = rec(json::array({"action:" + std::to_string(a), "action:" + std::to_string(b)}));
  EXPECT_TRUE(apply(id, "confirm"));
  // The final status is left open; what matters is that both actions moved past "proposed", and
  // the first also past "approved".
  EXPECT_NE(status(a), "proposed");
  EXPECT_NE(status(b), "proposed");
  EXPECT_NE(status(a), "approved");   // the pass ran
  ASSERT_EQ(pushes.calls().size(), 1u);
  const auto n = pushes.calls()[0];
  EXPECT_EQ(n.title, "Kavio: done");
  EXPECT_EQ(n.priority, 2);
  // Two actions share one push, one line each, hence exactly one newline.
  EXPECT_EQ(std::count(n.body.begin(), n.body.end(), '\n'), 1) << n.body;
  EXPECT_NE(n.body.find("likes tea"), std::string::npos);
  EXPECT_NE(n.body.find("that"), std::string::npos);
}

TEST_F(Signals, RejectLeavesActionsAloneAndSaysSo) {
  const auto a = note("call mum");
  const auto id = rec(json::array({"action:" + std::to_string(a)}));
  EXPECT_TRUE(apply(id, "reject"));
  EXPECT_EQ(status(a), "rejected");
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].body, "Left alone: call mum");
}

TEST_F(Signals, ATapOnActionsAlreadyDecidedIsRefusedAndWritesNothing) {
  struct Case {
    const char* first;
    const char* second;
    // Null where the end state is not pinned: a confirmed action is run, so only its staying
    // unchanged is checked.
    const char* status;
  } cases[] = {{"confirm", "reject", nullptr}, {"reject", "confirm", "rejected"}, {"reject", "reject", "rejected"}};
  for (const auto& c : cases) {
    const auto a = note("call mum");
    const auto id = rec(json::array({"action:" + std::to_string(a)}));
    const auto feedback_before = count("SELECT COUNT(*) FROM feedback");
    const auto pushes_before = pushes.calls().size();
    ASSERT_TRUE(apply(id, c.first)) << c.first;
    // Whatever the first tap led to is kept here, so the refused second tap can be shown to change
    // nothing.
    const std::string settled = status(a);
    if (c.status) {
      EXPECT_EQ(settled, c.status);
    }
    EXPECT_FALSE(apply(id, c.second)) << c.first << " then " << c.second;
    EXPECT_EQ(status(a), settled) << "the first tap's answer stands";
    EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), feedback_before + 1) << "no feedback row for the loser";
    EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {id}),
              std::optional<std::string>(c.first));
    EXPECT_EQ(pushes.calls().size(), pushes_before + 1) << "one receipt";
    // A refusal must not leave a transaction open, or later writes on this connection would fall
    // into it.
    EXPECT_FALSE(con.in_transaction());
  }
  // A notice without actions still takes every tap.
  const auto plain = rec(json::array());
  EXPECT_TRUE(apply(plain, "reject"));
  EXPECT_TRUE(apply(plain, "reject"));
}

TEST_F(Signals, SnoozeKeepsTheIntakeDecisionOpenDismissResolvesIt) {
  const auto id = rec(json::array());
  con.exec("INSERT INTO intake_decisions (source_ref, decision, recommendation_id) VALUES ('message:1', 'ask', ?)", {id});
  con.commit();
  EXPECT_TRUE(apply(id, "snooze"));
  // The table holds a single row, so the bare SELECT is unambiguous.
  EXPECT_EQ(count("SELECT resolved FROM intake_decisions"), 0);
  EXPECT_TRUE(apply(id, "dismiss"));
  EXPECT_EQ(count("SELECT resolved FROM intake_decisions"), 1);
}

TEST(ReceiptLine, ByStateAndType) {
  struct Case {
    // Shaped like an outbox row: params is JSON kept as text, not a nested object.
    json row;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{{"status", "executed"}, {"action_type", "calendar.create"}, {"params", R"({"summary":"Party"})"}},
            "In your calendar: Party"},
           {{{"status", "executed"}, {"action_type", "email.unsubscribe"}, {"params", R"({"sender":"News"})"}},
            "Unsubscribed: News"},
           {{{"status", "executed"}, {"action_type", "email.send"}, {"params", R"({"summary":"","title":"Hi"})"}},
            "Done: Hi"},
           {{{"status", "failed"}, {"action_type", "x"}, {"params", "{}"}, {"failure", ""}},
            "Couldn't do it: that — no reason recorded"},
           {{{"status", "failed"}, {"action_type", "x"}, {"params", "{}"}, {"failure", "smtp down"}},
            "Couldn't do it: that — smtp down"},
           {{{"status", "expired"}, {"action_type", "x"}, {"params", R"({"note":"n"})"}}, "n: expired"},
       }) {
    EXPECT_EQ(receipt_line(c.row), c.line);
  }
  // The 90 character text is cut to 80, and the prefix does not count towards that limit.
  EXPECT_EQ(receipt_line({{"status", "rejected"}, {"params", json{{"text", std::string(90, 'x')}}.dump()}}),
            "Left alone: " + std::string(80, 'x'));
}

}  // namespace
}  // namespace kavio::feedback
