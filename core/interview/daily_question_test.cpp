/*
 * Exercises the choice of the one question that may be put to the user on a local day. Each test
 * builds its own database fixture with a settable clock, writes the rows it needs, then calls the
 * intake functions and compares their results with values worked out by hand. The calls stack up:
 * score_question rates one entry, rank_pending orders the open rows, question_asked_today decides
 * whether the day is used up, and pick_daily_question turns the outcome into a message with its
 * reason codes and references. The seed and the config are passed in on each call, so a test can
 * swap either without touching the database. Rows added through plain SQL are committed before the
 * code under test reads them.
 */
#include "interview/intake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/testing/graph_testing.hpp"
#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "privacy/vault.hpp"

namespace kavio::interview {
namespace {

using graph::testing::at;
using graph::testing::GraphDb;
using nlohmann::ordered_json;

// The persona is loaded on the first call and the same seed is handed to every test after that.
// The tests share it by const reference, so none of them can alter what a later one sees.
const Seed& pack_seed() {
  // The static holds its own Seed object, so the returned reference stays valid after the loaded
  // persona is gone.
  static const Seed seed = persona::load_persona("kavio").intake_seed;
  return seed;
}

// The switch has to be the JSON boolean true; the first test shows that the string "yes" does not
// turn questions on. No timezone is set here, so tests about the edges of a day use their own
// config.
const ordered_json ON = ordered_json::parse(R"({"presence": {"surface_learning_questions": true}})");

// Stands in for the triage that records a notice. `delivered` is 1 for a notice that reached the
// user and 0 for one that was held back. Rows are numbered in the order of the calls on a fresh
// database, which the test that links recommendation 2 depends on.
void recommend(GraphDb& g, const std::string& ts, const std::string& type, int delivered) {
  g.con.exec("INSERT INTO recommendations(ts, type, delivered) VALUES (?, ?, ?)", {ts, type, delivered});
  g.con.commit();
}

// Builds an entry with no dependencies, in the domain "life". Entries made this way differ in id
// and reason text alone, so they tie on score and leave the order to the tie-break.
IntakeQuestion plain(std::string id, std::string why = "because") {
  IntakeQuestion q;
  // Assignment runs from right to left: `writes` takes over the string and `id` is then copied
  // from it. The parameter is moved-from after this line, which is why the question text below is
  // built from q.id.
  q.id = q.writes = std::move(id);
  q.domain = "life";
  q.question = "Q " + q.id + "?";
  q.why = std::move(why);
  return q;
}

// Three configs must all count as off: no presence section, an explicit false, and a value of the
// wrong type.
TEST(daily_question, OffByDefaultAndWritesNothing) {
  GraphDb g;
  for (const auto& cfg : {ordered_json::object(), ordered_json::parse(R"({"presence": {"surface_learning_questions": false}})"),
                          ordered_json::parse(R"({"presence": {"surface_learning_questions": "yes"}})")})
    EXPECT_FALSE(pick_daily_question(g.con, cfg, g.clock, pack_seed()));
  // The switch is read before the seed is walked, so a disabled feature leaves no question rows
  // behind. Compare the once-per-day test, where the refusal comes after the walk and rows do
  // exist.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM learning_questions"), 0);
}

// With no goals, agenda, relationships or promises stored, the score rests on the seed alone, that
// is on the onboarding flag and on how many entries depend on this one.
TEST(daily_question, HasKidsWinsOnAnEmptyDatabase) {
  GraphDb g;
  const auto pick = pick_daily_question(g.con, ON, g.clock, pack_seed());
  ASSERT_TRUE(pick);
  // The row id is looked up through source_ref, which is "intake:" plus the seed id, because the
  // pick itself opens the row and the test can't know its number beforehand.
  const auto id = g.con.scalar_int("SELECT id FROM learning_questions WHERE source_ref = 'intake:family.has_kids'");
  EXPECT_EQ(pick->question_id, *id);
  EXPECT_EQ(pick->score, ONBOARDING_WEIGHT + 4 * FANOUT_WEIGHT);   // the gate plus four dependants
  EXPECT_EQ(pick->domain, "family");
  EXPECT_EQ(pick->level, 3);
  EXPECT_EQ(pick->message,
            "Do you have kids? I'm asking because if you do, what you tell them outranks everything else I track. "
            "Answer in the Window, or tell me to skip it.");
  // "onboarding" comes last and is there because this entry is an onboarding one; the tie-break
  // test gets the first two codes without it.
  EXPECT_EQ(pick->reason_codes, (std::vector<std::string>{"proactive_question", "intake_ranked", "onboarding"}));
  EXPECT_EQ(pick->features_used, (std::vector<std::string>{"intake:family.has_kids"}));
  // This reference carries the database row id, while features_used above carries the seed id. The
  // two must not be swapped, since one names a stored row and the other an entry of the seed.
  EXPECT_EQ(pick->goal_refs, (std::vector<std::string>{"learning:" + std::to_string(*id)}));
  // Deck questions are never pushed: the pack's seed alone was opened.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM learning_questions WHERE source_ref LIKE 'intake:ambition.%'"), 0);
}

// A question uses up the day when three things hold together: its type is a question type, it was
// delivered, and its time falls within the user's local day. The first three rows each fail one of
// these.
TEST(daily_question, OncePerLocalDayDeliveredOnly) {
  GraphDb g;   // clock: 2025-03-01 09:00 UTC
  // Berlin is one hour ahead of UTC on this date, so the local 1 March starts at
  // 2025-02-28T23:00:00Z. A day cut at UTC midnight would miss the row written at that instant
  // further down.
  const ordered_json cfg = ordered_json::parse(R"({"timezone": "Europe/Berlin", "presence": {"surface_learning_questions": true}})");
  // This is 23:59:59 on 28 February in Berlin, one second before the day being tested.
  recommend(g, "2025-02-28T22:59:59Z", "proactive_question", 1);   // the day before, local time
  recommend(g, "2025-03-01T08:00:00Z", "learning_question", 0);    // held back by the gate
  recommend(g, "2025-03-01T08:00:00Z", "commitment", 1);           // not a question
  EXPECT_FALSE(question_asked_today(g.con, cfg, g.clock));
  // Nothing has used up the day yet, so a pick is made; it also opens the question rows that are
  // deleted below.
  EXPECT_TRUE(pick_daily_question(g.con, cfg, g.clock, pack_seed()));
  // The start of the day belongs to the day, and "learning_question" counts just as
  // "proactive_question" does.
  recommend(g, "2025-02-28T23:00:00Z", "learning_question", 1);    // local midnight: today
  EXPECT_TRUE(question_asked_today(g.con, cfg, g.clock));
  // Clearing the rows the earlier pick opened makes the last count meaningful: whatever is found
  // afterwards was written by the refused call.
  g.con.exec("DELETE FROM learning_questions");
  g.con.commit();
  EXPECT_FALSE(pick_daily_question(g.con, cfg, g.clock, pack_seed()));
  // The walker still ran first.
  EXPECT_GT(g.count("SELECT COUNT(*) FROM learning_questions"), 0);
}

// The day has to run from one local midnight to the next, not over a fixed 24 hours. One 23-hour
// day and one 25-hour day each catch a different mistake.
TEST(daily_question, ADaylightSavingDayIsOneLocalDay) {
  GraphDb g;
  // A timezone is enough here, because this test asks whether the day is used up and never
  // requests a pick.
  const ordered_json cfg = ordered_json::parse(R"({"timezone": "Europe/Berlin"})");
  // 30 March 2025 in Berlin runs from 23:00 UTC the day before to 22:00 UTC: 23 hours.
  g.clock = util::FixedClock(at(2025, 3, 30, 21, 30));
  // This is 23:30 on 29 March in Berlin. Counting 24 hours back from the end at 22:00 UTC would
  // start the day at 22:00 UTC on the 29th and wrongly take this row in.
  recommend(g, "2025-03-29T22:30:00Z", "proactive_question", 1);
  // This is local midnight at the start of 31 March. The end of the day is exclusive, so the row
  // belongs to the next day.
  recommend(g, "2025-03-30T22:00:00Z", "proactive_question", 1);
  EXPECT_FALSE(question_asked_today(g.con, cfg, g.clock));
  // Local midnight on 30 March, still at UTC+1 because the clocks change later that night. It is
  // the first instant that counts.
  recommend(g, "2025-03-29T23:00:00Z", "proactive_question", 1);
  EXPECT_TRUE(question_asked_today(g.con, cfg, g.clock));
  // 26 October 2025: 25 hours, 22:00 UTC the day before to 23:00 UTC.
  g.clock = util::FixedClock(at(2025, 10, 26, 22, 59));
  // This is 23:59:59 on 25 October, local summer time. The March rows are still in the table and
  // must not count either.
  recommend(g, "2025-10-25T21:59:59Z", "proactive_question", 1);
  EXPECT_FALSE(question_asked_today(g.con, cfg, g.clock));
  // Local midnight on 26 October, at UTC+2. Counting 24 hours back from the end at 23:00 UTC would
  // start the day an hour late and miss this row.
  recommend(g, "2025-10-25T22:00:00Z", "proactive_question", 1);
  EXPECT_TRUE(question_asked_today(g.con, cfg, g.clock));
}

// Follows one question through a notice that was held back and one that was delivered. What takes
// a row out of the ranking is its link to a recommendation, not its status and not the time it
// last surfaced.
TEST(daily_question, SuppressedStaysPendingDeliveredLeavesForGood) {
  GraphDb g;
  const auto first = pick_daily_question(g.con, ON, g.clock, pack_seed());
  ASSERT_TRUE(first);
  // The gate held the notice back: the row keeps no recommendation.
  recommend(g, "2025-03-01T09:00:00Z", "proactive_question", 0);
  // Setting last_surfaced alone must not retire the question, as the user never saw it;
  // recommendation_id stays null.
  g.con.exec("UPDATE learning_questions SET last_surfaced = '2025-03-01T09:00:00Z' WHERE id = ?", {first->question_id});
  g.con.commit();
  // The undelivered notice does not use up the day, and the same row still ranks first.
  EXPECT_EQ(pick_daily_question(g.con, ON, g.clock, pack_seed())->question_id, first->question_id);
  // Delivered: the triage links the row, which leaves the ranking though it stays open.
  recommend(g, "2025-03-01T09:05:00Z", "proactive_question", 1);
  // Recommendation 2 is the delivered notice just added; number 1 is the one that was held back.
  g.con.exec("UPDATE learning_questions SET recommendation_id = 2 WHERE id = ?", {first->question_id});
  g.con.commit();
  // The delivered notice from 09:05 blocks every question for this day, so this alone does not
  // show that the linked row has left the ranking. The clock moves on a day next to test that
  // separately.
  EXPECT_FALSE(pick_daily_question(g.con, ON, g.clock, pack_seed()));
  g.clock = util::FixedClock(at(2025, 3, 2, 9, 0));
  const auto next = pick_daily_question(g.con, ON, g.clock, pack_seed());
  ASSERT_TRUE(next);
  EXPECT_NE(next->question_id, first->question_id);
  // Checking the whole ranking shows that the delivered question is gone, not merely placed below
  // another one.
  for (const auto& r : rank_pending(g.con, ON, g.clock, pack_seed())) EXPECT_NE(r.id, first->question_id);
}

// Covers the order among equal scores and the clean-up of full stops at the end of a reason.
TEST(daily_question, TiesByCreatedAtThenIdAndTrailingFullStops) {
  GraphDb g;
  // The seed order is b, a, c, the insert order below is b, c, a, and the expected result is a, c,
  // b. Neither of the first two orders can pass by accident.
  const Seed seed = {plain("b.late", "ends in dots..."), plain("a.early", "several full stops..."), plain("c.same")};
  // b.late is opened first but later in time order; a.early and c.same share a created_at.
  g.con.exec("INSERT INTO learning_questions(id, created_at, source_ref, question, status) VALUES "
             "(5, '2025-03-01T08:00:00Z', 'intake:b.late', 'Q b.late?', 'open'), "
             "(9, '2025-03-01T07:00:00Z', 'intake:c.same', 'Q c.same?', 'open'), "
             "(7, '2025-03-01T07:00:00Z', 'intake:a.early', 'Q a.early?', 'open')");
  // The stored reason is given the same text as the seed's, so the message expected below holds
  // whichever of the two it is built from.
  g.con.exec("UPDATE learning_questions SET why = 'several full stops...' WHERE id = 7");
  g.con.commit();
  const auto ranked = rank_pending(g.con, ON, g.clock, seed);
  ASSERT_EQ(ranked.size(), 3u);
  // Rows 7 and 9 share 07:00, so the smaller id goes first. Row 5 has the smallest id of all but
  // was created at 08:00 and comes last, which shows that created_at is compared before id.
  EXPECT_EQ(ranked[0].id, 7);
  EXPECT_EQ(ranked[1].id, 9);
  EXPECT_EQ(ranked[2].id, 5);
  const auto pick = pick_daily_question(g.con, ON, g.clock, seed);
  // All three full stops of "several full stops..." are stripped and the template adds a single
  // one, so the sentence ends cleanly.
  EXPECT_EQ(pick->message, "Q a.early? I'm asking because several full stops. Answer in the Window, or tell me to skip it.");
  EXPECT_EQ(pick->reason_codes, (std::vector<std::string>{"proactive_question", "intake_ranked"}));
  // Rows of ids the seed does not hold are not ranked.
  EXPECT_EQ(rank_pending(g.con, ON, g.clock, {plain("c.same")}).size(), 1u);
}

// Sets up, for each source of points, rows that count beside near misses that must not, then
// checks the total and the references together. A near miss that slipped in would change both.
TEST(daily_question, ScoreReferencesInTheirOrder) {
  GraphDb g;
  const ordered_json cfg = ordered_json::parse(R"({"timezone": "UTC"})");
  // Inserts an active, high-priority goal and returns its key. std::get throws if the key is not
  // an integer, so a change of key type fails here and not in a later comparison.
  const auto goal = [&](const std::string& domain, int confirmed, const std::string& themes) {
    return std::get<std::int64_t>(graph::insert(
        g.con, "goals",
        ordered_json{{"title", "G"}, {"domain", domain}, {"priority", "high"}, {"status", "active"},
                     {"user_confirmed", confirmed}, {"theme_links", themes}, {"evidence", ordered_json::array()}}));
  };
  // The one goal that should count: its domain matches, it is confirmed and it is active. The
  // three after it each break one of these conditions.
  const auto kept = goal("family", 1, "[]");
  goal("family", 0, "[\"priority:family\"]");   // an unconfirmed priority proposal
  goal("work", 1, "[]");
  const auto paused = goal("family", 1, "[]");
  // The goal was inserted as active and is paused afterwards, so it differs from the kept one in
  // status alone.
  graph::update(g.con, "goals", graph::RecordKey(paused), ordered_json{{"status", "paused"}});
  g.con.commit();
  // The agenda is accepted and dated on the fixture clock's day, which is how its blocks can count
  // as today's.
  g.con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) "
             "VALUES (1, '2025-03-01', 'UTC', 'accepted', 'x', 'x')");
  const std::string ref = "goal:" + std::to_string(kept);
  // Blocks 11 (planned) and 14 (active) point at the kept goal and count. Block 12 is already
  // done, and block 13 points at another goal.
  g.con.exec("INSERT INTO agenda_blocks(id, agenda_id, start_at, end_at, kind, goal_ref, status) VALUES "
             "(11, 1, '2025-03-01T10:00:00Z', '2025-03-01T11:00:00Z', 'task', ?, 'planned'), "
             "(12, 1, '2025-03-01T12:00:00Z', '2025-03-01T13:00:00Z', 'task', ?, 'done'), "
             "(13, 1, '2025-03-01T14:00:00Z', '2025-03-01T15:00:00Z', 'task', 'goal:x', 'planned'), "
             "(14, 1, '2025-03-01T16:00:00Z', '2025-03-01T17:00:00Z', 'task', ?, 'active')",
             {ref, ref, ref});
  g.con.exec("DROP TABLE IF EXISTS relationship_profiles");   // the fixture's own, smaller shape
  g.con.exec("CREATE TABLE relationship_profiles (id INTEGER PRIMARY KEY, relationship_kind TEXT)");
  // For the family domain, co_parent and partner count and friend does not, which leaves ids 3 and
  // 5.
  g.con.exec("INSERT INTO relationship_profiles(id, relationship_kind) VALUES (3, 'co_parent'), (4, 'friend'), (5, 'partner')");
  g.con.commit();
  // The promises below store the string returned here in made_to, so the entities must be added
  // before them. The relation text "Eldest kid" is what ties this person to the family domain,
  // while "boss" does not.
  const std::string kid = privacy::add_entity(g.con, "Ada Quill", "person", "Eldest kid");
  const std::string boss = privacy::add_entity(g.con, "Bram Holt", "person", "boss");
  // Promise 21 is open and made to the child, so it counts. Promise 22 is open but made to the
  // boss, and 23 was made to the child but is already kept.
  g.con.exec("INSERT INTO promises(id, made_to, what, made_on, status) VALUES "
             "(21, ?, 'a', '2025-03-01', 'open'), (22, ?, 'b', '2025-03-01', 'open'), (23, ?, 'c', '2025-03-01', 'kept')",
             {kid, boss, kid});
  g.con.commit();

  IntakeQuestion q;
  q.id = q.writes = "family.x";
  q.domain = "family";
  q.onboarding = true;
  // Copied before the changes, so it shares the domain of the first entry. It is not an onboarding
  // entry and it waits for family.x to be answered "yes", which makes it the single dependant of
  // the entry being scored.
  IntakeQuestion dependant = q;
  dependant.id = dependant.writes = "family.y";
  dependant.onboarding = false;
  dependant.depends_on = {{"family.x", "yes"}};
  // The seed passed in holds both entries, because dependants are counted by looking through the
  // seed; the last argument is the entry to score.
  const auto s = score_question(g.con, cfg, g.clock, {q, dependant}, q);
  // 100 for onboarding, 10 for one dependant, 4 for one goal, 3 for each of two agenda blocks, 2
  // for each of two relationships and 2 for one promise: 100 + 10 + 4 + 6 + 4 + 2 = 126.
  EXPECT_EQ(s.score, 100 + 10 + 4 + 3 * 2 + 2 * 2 + 2);
  // References are grouped as goal, agenda blocks, relationships, promises, with ascending ids
  // inside a group. The onboarding flag and the dependant add points but no reference.
  EXPECT_EQ(s.refs, (std::vector<std::string>{ref, "agenda_block:11", "agenda_block:14", "relationship:3",
                                              "relationship:5", "promise:21"}));
  // A domain without goals reads no agenda; without an entry it scores no relationships or promises.
  IntakeQuestion other = plain("money.z");
  other.domain = "money";
  EXPECT_EQ(score_question(g.con, cfg, g.clock, {other}, other).refs, std::vector<std::string>{});
}

}  // namespace
}  // namespace kavio::interview
