// The learning ledger: once per reference and text, aliased at rest, and
// answers or dismissals only of open questions.
#include "graph/learning.hpp"

#include <gtest/gtest.h>

#include "graph/testing/graph_testing.hpp"
#include "privacy/vault.hpp"

namespace kavio::graph::learning {
namespace {

using testing::GraphDb;

// Drives the ledger through its own calls on a fresh graph database per test, then reads
// learning_questions back with SQL to see what was stored. Refusals show in return values:
// add_question gives 0 instead of a new row id, while answer_question and dismiss_question give
// false. The first test follows repeats, dismissal, listing and stored defaults; the second
// follows one question from aliasing to its final answer.
TEST(LearningLedger, AsksOncePerReferenceAndTextInAnyStatus) {
  GraphDb g;
  const auto a = add_question(g.con, g.clock, "plan:param:wake_time", "plan", "When?", "why", {"plan_param"}, 0.6,
                              {"config:baseline.wake_time"});
  ASSERT_GT(a, 0);
  // A different reason does not make the question new.
  EXPECT_EQ(add_question(g.con, g.clock, "plan:param:wake_time", "plan", "When?", "other", {}), 0);
  EXPECT_TRUE(dismiss_question(g.con, a));
  EXPECT_EQ(add_question(g.con, g.clock, "plan:param:wake_time", "plan", "When?", "why", {}), 0);   // dismissed too
  g.clock.advance({.minutes = 1});
  const auto b = add_question(g.con, g.clock, "plan:param:wake_time", "plan", "When, really?", "why", {});
  const auto c = add_question(g.con, g.clock, "graph:gap:1:kid", "family", "Which school?", "so", {});
  ASSERT_GT(b, a);
  ASSERT_GT(c, b);
  // Rows a, b and c: the two refused calls added nothing, and dismissing a kept its row.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM learning_questions"), 3);

  const auto open = open_questions(g.con);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].id, c);   // same instant: the higher id first
  EXPECT_EQ(open[1].id, b);
  EXPECT_EQ(open[1].status, "open");
  EXPECT_EQ(open_questions(g.con, 1).size(), 1u);

  const auto first = *g.con.query_one("SELECT * FROM learning_questions WHERE id = ?", {a});
  EXPECT_EQ(first.get_text("reason_codes"), "[\"plan_param\"]");
  EXPECT_EQ(first.get_text("evidence"), "[\"config:baseline.wake_time\"]");
  EXPECT_DOUBLE_EQ(first.get_double("confidence"), 0.6);
  // b was added without evidence or confidence, so its row shows the defaults: an empty JSON list
  // rather than NULL, and 0.5.
  EXPECT_EQ(*g.con.scalar_text("SELECT evidence FROM learning_questions WHERE id = ?", {b}), "[]");
  EXPECT_DOUBLE_EQ(g.con.query_one("SELECT confidence FROM learning_questions WHERE id = ?", {b})->get_double("confidence"),
                   0.5);
}

TEST(LearningLedger, OnlyOpenQuestionsChangeAndTextsRestAliased) {
  GraphDb g;
  // The name must be in the vault before the question is added, or there would be no alias to put
  // in its place.
  const std::string alias = privacy::add_entity(g.con, "Jo Marsh", "person", "contact");
  g.con.commit();
  const auto id = add_question(g.con, g.clock, "x:1", "social", "Who is Jo Marsh?", "Jo Marsh writes", {});
  const auto row = *g.con.query_one("SELECT question, why FROM learning_questions WHERE id = ?", {id});
  EXPECT_EQ(row.get_text("question"), "Who is " + alias + "?");
  EXPECT_EQ(row.get_text("why"), alias + " writes");

  EXPECT_TRUE(answer_question(g.con, id, "Jo Marsh is my aunt"));
  EXPECT_EQ(*g.con.scalar_text("SELECT answer FROM learning_questions WHERE id = ?", {id}), alias + " is my aunt");
  EXPECT_FALSE(answer_question(g.con, id, "again"));
  EXPECT_FALSE(dismiss_question(g.con, id));
  EXPECT_FALSE(answer_question(g.con, 999, "none"));
  // Status and answer are joined to check both at once: the refused second answer and the
  // dismissal left the row as the first answer made it.
  EXPECT_EQ(*g.con.scalar_text("SELECT status || answer FROM learning_questions WHERE id = ?", {id}),
            "answered" + alias + " is my aunt");
}

}  // namespace
}  // namespace kavio::graph::learning
