/*
 * Drives the interview functions against a GraphDb made in the test and checks both what they
 * return and the rows they leave in learning_questions, person_profile and goals. A typical case
 * calls refresh to open questions, finds the ledger id from the seed id, then answers, or plants a
 * belief directly to stand for something learned elsewhere. Expected counts and orders are tied to
 * the shipped persona pack plus the ambitions deck, so editing either changes the numbers here.
 * The closing case checks the wording of the printed status.
 */
#include "interview/intake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "graph/testing/graph_testing.hpp"
#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "interview/commands.hpp"
#include "privacy/vault.hpp"

namespace kavio::interview {
namespace {

using graph::testing::at;
using graph::testing::GraphDb;
using nlohmann::ordered_json;

// Built at the first call and shared by the tests as a const reference, so the pack is loaded and
// validated once per process. If loading throws, the static stays uninitialised and the next
// caller tries again.
const Seed& shipped() {
  static const Seed seed = seed_with_deck(persona::load_persona("kavio").intake_seed);
  return seed;
}

// Returns 0 when the question has no ledger row, so a test that needs the row must check for a
// positive id before using it.
std::int64_t ledger_id(GraphDb& g, const std::string& seed_id) {
  return g.con.scalar_int("SELECT id FROM learning_questions WHERE source_ref = ?", {"intake:" + seed_id}).value_or(0);
}

// "(none)" marks a question that was never opened, which keeps it apart from a row whose status is
// open, answered or dismissed.
std::string status_of(GraphDb& g, const std::string& seed_id) {
  return g.con.scalar_text("SELECT status FROM learning_questions WHERE source_ref = ?", {"intake:" + seed_id})
      .value_or("(none)");
}

// Plants a confirmed belief without going through answer: no ledger row is closed and nothing is
// vaulted, so an open question stays open until auto_resolve runs. A second call with the same key
// replaces the value, which the goals test relies on when ambition.first goes from work to family.
void believe(GraphDb& g, const std::string& key, const std::string& value) {
  graph::put(g.con, "person_profile",
             ordered_json{{"key", key}, {"value", value}, {"confidence", 1.0}, {"user_confirmed", 1},
                          {"evidence", ordered_json::array({"user"})}, {"updated_at", "2025-03-01T09:00:00Z"}});
  g.con.commit();
}

// Only IntakeError is turned into text; another exception type escapes and fails the test. The
// "(no error)" result makes a refusal that did not happen show up as a plain mismatch.
std::string intake_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const IntakeError& e) {
    return e.what();
  }
  return "(no error)";
}

// An empty `writes` means the belief key is the id itself, so question("a") writes belief "a". A
// case that needs a missing target has to clear the field afterwards.
IntakeQuestion question(std::string id, std::string kind = "text", std::string writes = "") {
  IntakeQuestion q;
  q.id = id;
  q.domain = "life";
  q.question = "Q " + id;
  q.why = "because";
  q.writes = writes.empty() ? id : writes;
  q.kind = std::move(kind);
  return q;
}

TEST(interview_walker, SeedRefusalsInOrder) {
  struct Case {
    std::function<Seed()> seed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { return Seed{question("a"), question("a")}; }, "duplicate intake id: 'a'"},
      {[] { return Seed{question("a", "colour")}; }, "a: unknown kind 'colour'"},
      {[] { return Seed{question("a", "choice")}; }, "a: a choice question needs options"},
      {[] {
         // Cleared by hand because question() would have filled the target with the id.
         auto q = question("a");
         q.writes.clear();
         return Seed{q};
       },
       "a: missing a `writes` belief target"},
      {[] {
         // The pair is a belief key and the value it must have. This seed writes only belief "a",
         // so nothing could ever satisfy the dependency.
         auto q = question("a");
         q.depends_on = {{"family.pets", "yes"}};
         return Seed{q};
       },
       "a: depends_on references 'family.pets', which no question writes"},
      // The first problem in seed order wins, before a later question's.
      {[] { return Seed{question("b", "colour"), question("b")}; }, "b: unknown kind 'colour'"},
  };
  for (const auto& c : cases) EXPECT_EQ(intake_error([&] { validate_seed(c.seed()); }), c.message);
  // A pack id that repeats a deck id fails as soon as the seed is built.
  EXPECT_EQ(intake_error([] { seed_with_deck({question("ambition.first")}); }), "duplicate intake id: 'ambition.first'");
  // 25 questions of the pack and 8 of the deck.
  EXPECT_EQ(shipped().size(), 33u);
  ASSERT_EQ(AMBITIONS_DECK().size(), 8u);
  EXPECT_EQ(AMBITIONS_DECK()[0].options, LIFE_OPTIONS());
  // The goals test plants this same text and expects the goal title "Home in order", so the
  // wording acts as a key as well as a label.
  EXPECT_EQ(AMBITIONS_DECK()[5].options.back(), "my home is in order");
}

// Numbers are checked for form and then kept as text, so "05" does not become "5" and "+3" keeps
// its sign. Yes/no answers ignore case, while a choice must match an option exactly: "Shared" is
// refused where "shared" passes. Outer blanks are trimmed, and a text answer of blanks alone gives
// an empty string, not a refusal.
TEST(interview_walker, CoercionKeepsNumbersAsTyped) {
  const auto b = question("x.b", "bool"), n = question("x.n", "int"), m = question("x.m", "minutes");
  auto c = question("x.c", "choice");
  c.options = {"full-time", "shared", "other"};
  const std::vector<std::tuple<IntakeQuestion, std::string, std::string>> ok = {
      {b, " Y ", "yes"}, {b, "TRUE", "yes"}, {b, "1", "yes"}, {b, "n", "no"}, {b, "False", "no"}, {b, "0", "no"},
      {n, "+3", "+3"},   {n, "05", "05"},    {n, "-12", "-12"}, {m, "1_000", "1_000"}, {c, "shared", "shared"},
      {question("x.t"), "  some words ", "some words"}, {question("x.t"), "   ", ""}};
  for (const auto& [q, in, out] : ok) EXPECT_EQ(coerce(q, in), out) << in;
  // An underscore is accepted only singly between two digits: "1_000" passes, while "1__0", "_1"
  // and "1_" fail. Each message quotes the input as typed.
  const std::vector<std::tuple<IntakeQuestion, std::string, std::string>> bad = {
      {b, "maybe", "x.b: expected yes/no, got 'maybe'"},
      {n, "3 kids", "x.n: expected a number, got '3 kids'"},
      {n, "1__0", "x.n: expected a number, got '1__0'"},
      {n, "_1", "x.n: expected a number, got '_1'"},
      {n, "1_", "x.n: expected a number, got '1_'"},
      {n, "+", "x.n: expected a number, got '+'"},
      {m, "1.5", "x.m: expected a number, got '1.5'"},
      {c, "Shared", "x.c: expected one of ('full-time', 'shared', 'other'), got 'Shared'"}};
  for (const auto& [q, in, msg] : bad) EXPECT_EQ(intake_error([&] { coerce(q, in); }), msg);
}

TEST(interview_walker, EmptyDatabaseOpensEveryFreeQuestionGateFirst) {
  GraphDb g;
  EXPECT_EQ(refresh(g.con, g.clock, shipped()), 25);   // 17 of the pack without dependencies, the deck's 8
  // A second pass opens nothing, because the 25 already have rows and the other 8 of the 33 still
  // wait on a dependency.
  EXPECT_EQ(refresh(g.con, g.clock, shipped()), 0);
  EXPECT_EQ(status_of(g, "ambition.drift_push"), "open");
  EXPECT_EQ(status_of(g, "family.kids_count"), "(none)");
  const auto row = g.con.query_one("SELECT * FROM learning_questions WHERE source_ref = 'intake:basics.wake_time'");
  // The codes are compared as stored JSON text, so their order and the space after each comma
  // matter. The second code is the question's kind, and the third marks a gate question.
  EXPECT_EQ(row->get_text("reason_codes"), "[\"intake_seed\", \"text\", \"onboarding\"]");
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 1.0);
  // Gate questions first, each group in seed order.
  std::vector<std::string> asked;
  // Dismissing takes a row out of the open set, so the next call moves on. Six gate questions are
  // open on an empty database; the seventh turn shows that an ordinary question,
  // basics.sleep_target, follows them.
  for (int i = 0; i < 7; ++i) {
    auto next = next_question(g.con, shipped());
    ASSERT_TRUE(next);
    asked.push_back(next->get_text("source_ref"));
    graph::learning::dismiss_question(g.con, next->get_int("id"));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"intake:basics.preferred_name", "intake:basics.wake_time",
                                             "intake:family.has_kids", "intake:work.shape",
                                             "intake:mornings.must_not_slip", "intake:goals.primary",
                                             "intake:basics.sleep_target"}));
  // The seven rows asked above are dismissed, so with the gate preference off the pick comes from
  // what is still open.
  auto plain = next_question(g.con, shipped(), false);
  EXPECT_EQ(plain->get_text("source_ref"), "intake:work.hours");
}

TEST(interview_walker, BranchingOnHasKids) {
  for (const std::string given : {"Y", "no"}) {
    // A new database for each answer, so rows opened by the yes branch cannot show up in the no
    // branch.
    GraphDb g;
    refresh(g.con, g.clock, shipped());
    EXPECT_EQ(onboarding_status(g.con, shipped()).remaining.size(), 6u);   // kids_count and custody wait on the branch
    EXPECT_EQ(answer(g.con, g.clock, shipped(), ledger_id(g, "family.has_kids"), given), given == "Y" ? "yes" : "no");
    EXPECT_EQ(status_of(g, "family.has_kids"), "answered");
    const auto profile = g.con.query_one("SELECT * FROM person_profile WHERE key = 'family.has_kids'");
    EXPECT_EQ(profile->get_text("evidence"), "[\"intake:family.has_kids\"]");
    EXPECT_EQ(profile->get_int("user_confirmed"), 1);
    const std::vector<std::string> branch = {"family.kids_count", "family.kids_ages", "family.school_run",
                                             "family.custody"};
    const auto gate = onboarding_status(g.con, shipped());
    // The total stays 8 whichever way the branch goes; only the remaining list changes.
    EXPECT_EQ(gate.total, 8);
    if (given == "Y") {
      // The test calls no refresh after the answer, so answer itself must open the questions its
      // belief unlocks.
      for (const auto& id : branch) EXPECT_EQ(status_of(g, id), "open") << id;
      // One answer opens one layer: this question is still waiting after has_kids is yes.
      EXPECT_EQ(status_of(g, "family.school_minutes"), "(none)");
      // The six from before lose has_kids and gain kids_count and custody, which makes seven,
      // listed in seed order and not in the order they opened.
      EXPECT_EQ(gate.remaining, (std::vector<std::string>{"basics.preferred_name", "basics.wake_time",
                                                         "family.kids_count", "family.custody", "work.shape",
                                                         "mornings.must_not_slip", "goals.primary"}));
    } else {
      for (const auto& id : branch) EXPECT_EQ(status_of(g, id), "(none)") << id;
      // A "no" meets no further dependency, and the free questions already have their rows.
      EXPECT_EQ(refresh(g.con, g.clock, shipped()), 0);
      // The branch not taken counts as done for the gate.
      EXPECT_EQ(gate.remaining.size(), 5u);
    }
  }
}

TEST(interview_walker, BeliefSetBeforeAndAfterAQuestionOpens) {
  GraphDb g;
  believe(g, "family.has_kids", "yes");
  refresh(g.con, g.clock, shipped());
  EXPECT_EQ(status_of(g, "family.has_kids"), "(none)");   // known: never asked
  EXPECT_EQ(status_of(g, "family.custody"), "open");
  // The belief key differs from the question id family.custody, so auto_resolve has to match on
  // what the question writes, not on its id.
  believe(g, "family.custody_kind", "shared");
  EXPECT_EQ(auto_resolve(g.con, g.clock, shipped()), 1);
  const auto row = g.con.query_one("SELECT status, answer FROM learning_questions WHERE source_ref = 'intake:family.custody'");
  EXPECT_EQ(row->get_text("status"), "answered");
  // The suffix tells an automatic close from an answer the owner typed.
  EXPECT_EQ(row->get_text("answer"), "shared (learned elsewhere)");
  EXPECT_EQ(auto_resolve(g.con, g.clock, shipped()), 0);
  // The shared branch opens on the next pass.
  EXPECT_EQ(refresh(g.con, g.clock, shipped()), 2);
  // A row of an id the seed no longer holds stays open.
  graph::learning::add_question(g.con, g.clock, "intake:retired.question", "life", "Old?", "", {"intake_seed"}, 1.0);
  believe(g, "retired.question", "x");
  EXPECT_EQ(auto_resolve(g.con, g.clock, shipped()), 0);
}

// An unknown id and a row of another origin get the same refusal, a row whose id left the seed
// gets its own, and a bad value fails in coercion. Each must come before the first write, so the
// belief count and the question's status stay as they were.
TEST(interview_walker, AnswerRefusalsWriteNothing) {
  GraphDb g;
  refresh(g.con, g.clock, shipped());
  const auto other = graph::learning::add_question(g.con, g.clock, "plan:x", "life", "Other?", "", {}, 0.5);
  const auto stale = graph::learning::add_question(g.con, g.clock, "intake:gone.q", "life", "Gone?", "", {}, 1.0);
  const auto beliefs = [&] { return g.count("SELECT COUNT(*) FROM person_profile"); };
  const auto before = beliefs();
  EXPECT_EQ(intake_error([&] { answer(g.con, g.clock, shipped(), 99999, "x"); }), "no intake question #99999");
  EXPECT_EQ(intake_error([&] { answer(g.con, g.clock, shipped(), other, "x"); }),
            "no intake question #" + std::to_string(other));
  EXPECT_EQ(intake_error([&] { answer(g.con, g.clock, shipped(), stale, "x"); }),
            "intake question #" + std::to_string(stale) + " (gone.q) is not in the seed");
  EXPECT_EQ(intake_error([&] { answer(g.con, g.clock, shipped(), ledger_id(g, "family.has_kids"), "maybe"); }),
            "family.has_kids: expected yes/no, got 'maybe'");
  EXPECT_EQ(beliefs(), before);
  EXPECT_EQ(status_of(g, "family.has_kids"), "open");
}

TEST(interview_walker, InterviewStatePrefersAnOpenInterviewQuestion) {
  GraphDb g;
  // No refresh comes first: interview_state opens the questions itself. With nothing answered
  // gate_done is already 2, because kids_count and custody wait on an unmet branch and so count as
  // done (8 - 6 = 2).
  auto state = interview_state(g.con, shipped(), g.clock);
  EXPECT_EQ(state["question"]["node_id"], "basics.preferred_name");
  EXPECT_EQ(state["question"]["kind"], "name");
  EXPECT_EQ(state["progress"], ordered_json::parse(R"({"answered": 0, "gate_done": 2, "gate_total": 8, "gate_complete": false})"));
  const auto shape = ledger_id(g, "work.shape");
  state = interview_state(g.con, shipped(), g.clock, shape);
  EXPECT_EQ(state["question"]["id"], shape);
  EXPECT_EQ(state["question"]["options"], ordered_json::parse(R"(["employed", "self-employed", "mixed"])"));
  // An answered row or one of another origin is not preferred.
  answer(g.con, g.clock, shipped(), shape, "mixed");
  const auto other = graph::learning::add_question(g.con, g.clock, "plan:x", "life", "Other?", "", {}, 0.5);
  for (auto pref : {shape, other})
    EXPECT_EQ(interview_state(g.con, shipped(), g.clock, pref)["question"]["node_id"], "basics.preferred_name");
  EXPECT_EQ(interview_state(g.con, shipped(), g.clock)["progress"]["answered"], 1);
}

TEST(interview_walker, WithNothingOpenTheNextActionThenTheGapPoolServes) {
  GraphDb g;
  refresh(g.con, g.clock, shipped());
  // The rows are dismissed, not deleted. refresh skips a question the ledger has held, so the
  // refresh inside interview_state does not bring them back.
  g.con.exec("UPDATE learning_questions SET status = 'dismissed' WHERE source_ref LIKE 'intake:%'");
  g.con.commit();
  graph::learning::add_question(g.con, g.clock, "graph:gap:node:7", "family", "Who is Sam?", "", {}, 0.5);
  // The action is created a minute after the gap, so serving the oldest row first would pick the
  // gap. Getting the action shows that next actions go ahead of gaps.
  g.clock.advance(util::Span{.minutes = 1});
  const auto action = graph::learning::add_question(g.con, g.clock, "goal_next_action:12", "work", "Next step?", "", {}, 0.5);
  auto state = interview_state(g.con, shipped(), g.clock);
  // The node id is what follows the origin prefix: "goal_next_action:12" gives "12", and
  // "graph:gap:node:7" below gives "node:7", inner colon kept.
  EXPECT_EQ(state["question"]["node_id"], "12");
  EXPECT_EQ(state["question"]["kind"], "text");
  EXPECT_EQ(state["question"]["options"], ordered_json::array());
  graph::learning::dismiss_question(g.con, action);
  EXPECT_EQ(interview_state(g.con, shipped(), g.clock)["question"]["node_id"], "node:7");
  g.con.exec("UPDATE learning_questions SET status = 'answered' WHERE source_ref LIKE 'graph:gap:%'");
  g.con.commit();
  state = interview_state(g.con, shipped(), g.clock);
  EXPECT_TRUE(state["question"].is_null());
  // The one answered row is the graph gap, since the interview rows were dismissed: the count is
  // not limited to interview questions.
  EXPECT_EQ(state["progress"]["answered"], 1);
  EXPECT_TRUE(state["progress"]["gate_complete"]);   // dismissed gate questions count as done
}

TEST(interview_walker, GoalsBridgeIsIdempotentAndRetitlesKeepingStatus) {
  GraphDb g;
  believe(g, "ambition.first", "work");
  believe(g, "ambition.second", "money");
  believe(g, "ambition.sixmonth", "my home is in order");
  believe(g, "ambition.protected", "rest");   // not bridged
  EXPECT_EQ(sync_goals_from_beliefs(g.con), 3);
  // Goals that already match their belief are neither rewritten nor counted.
  EXPECT_EQ(sync_goals_from_beliefs(g.con), 0);
  // Finds a goal by the source marker inside its evidence text. Titles change with the belief, so
  // the marker is the stable link between the two.
  const auto goal = [&](const std::string& marker) {
    return *g.con.query_one("SELECT * FROM goals WHERE instr(evidence, ?) > 0", {marker});
  };
  const auto first = goal("intake:ambition.first");
  EXPECT_EQ(first.get_text("title"), "Put work first this year");
  EXPECT_EQ(first.get_text("domain"), "work");
  EXPECT_EQ(first.get_text("priority"), "high");
  EXPECT_EQ(first.get_text("status"), "active");
  EXPECT_EQ(first.get_text("evidence"), "[\"intake:ambition.first\"]");
  EXPECT_EQ(goal("intake:ambition.second").get_text("title"), "Put money second this year");
  // The domain is mapped, not copied: "money" becomes "finance", while "work" stays "work".
  EXPECT_EQ(goal("intake:ambition.second").get_text("domain"), "finance");
  EXPECT_EQ(goal("intake:ambition.sixmonth").get_text("title"), "Home in order");
  EXPECT_EQ(goal("intake:ambition.sixmonth").get_text("priority"), "medium");

  // Changes the status outside the bridge, so the next sync can show that it updates title and
  // domain but leaves the status alone.
  graph::update(g.con, "goals", graph::RecordKey(first.get_int("id")), ordered_json{{"status", "paused"}});
  g.con.commit();
  believe(g, "ambition.first", "family");
  EXPECT_EQ(sync_goals_from_beliefs(g.con), 1);
  const auto moved = goal("intake:ambition.first");
  // The same id and an unchanged count of 3 show an update in place, not a second goal.
  EXPECT_EQ(moved.get_int("id"), first.get_int("id"));
  EXPECT_EQ(moved.get_text("title"), "Put family first this year");
  EXPECT_EQ(moved.get_text("domain"), "family");
  EXPECT_EQ(moved.get_text("status"), "paused");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM goals"), 3);
  // An unmapped value bridges nothing.
  believe(g, "ambition.sixmonth", "something else");
  EXPECT_EQ(sync_goals_from_beliefs(g.con), 0);
}

TEST(interview_walker, CoparentNameIsVaultedWithAnAliasFreeOfTheName) {
  GraphDb g;
  // Both beliefs are needed before refresh, since the coparent question opens only on the shared
  // custody branch.
  believe(g, "family.has_kids", "yes");
  believe(g, "family.custody_kind", "shared");
  refresh(g.con, g.clock, shipped());
  const auto id = ledger_id(g, "family.coparent");
  ASSERT_GT(id, 0);
  EXPECT_EQ(answer(g.con, g.clock, shipped(), id, "  Marlena Oakes "), "Marlena Oakes");
  const auto entities = privacy::list_entities(g.con);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].real_value, "Marlena Oakes");
  EXPECT_EQ(entities[0].kind, "person");
  // The role comes from the belief key family.coparent_name, not from the typed name.
  EXPECT_EQ(entities[0].role, "coparent");
  // First name and surname are checked apart, so an alias that leaks just one of them fails.
  EXPECT_EQ(entities[0].alias.find("Marlena"), std::string::npos);
  EXPECT_EQ(entities[0].alias.find("Oakes"), std::string::npos);
  // The local belief keeps the typed value; the ledger stores it in alias form.
  EXPECT_EQ(*belief(g.con, "family.coparent_name"), "Marlena Oakes");
  EXPECT_EQ(*g.con.scalar_text("SELECT answer FROM learning_questions WHERE id = ?", {id}), entities[0].alias);
  // A second answer of a known name (any case) adds no entity; the owner's own name is never vaulted.
  answer(g.con, g.clock, shipped(), id, "marlena oakes");
  answer(g.con, g.clock, shipped(), ledger_id(g, "basics.preferred_name"), "Robin");
  EXPECT_EQ(privacy::list_entities(g.con).size(), 1u);
}

}  // namespace
}  // namespace kavio::interview

namespace kavio::interview {
namespace {

// With nothing answered every gate question is still needed: the status line
// names each in the owner's words, never by its seed id.
TEST(interview_walker, StatusNamesWhatIsStillNeededInTheOwnersWords) {
  GraphDb g;
  std::ostringstream out;
  ASSERT_EQ(commands::interview_status(g.con, g.clock, shipped(), out), 0);
  const std::string text = out.str();
  const auto needs = text.find("still needs: ");
  ASSERT_NE(needs, std::string::npos) << text;
  // Only the text after the marker is searched, so dots or underscores earlier in the output do
  // not matter.
  const std::string listed = text.substr(needs);
  EXPECT_NE(listed.find("your wake-up time"), std::string::npos) << listed;
  for (const auto& q : shipped())
    if (q.onboarding) { EXPECT_EQ(listed.find(q.id), std::string::npos) << q.id << " in " << listed; }
  // Seed ids are built with dots and underscores, as in basics.wake_time, so banning both
  // characters also catches a partial id that the loop above would miss.
  EXPECT_EQ(listed.find('_'), std::string::npos) << listed;
  EXPECT_EQ(listed.find('.'), std::string::npos) << listed;
}

}  // namespace
}  // namespace kavio::interview
