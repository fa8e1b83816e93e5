/*
 * Exercises the promise and log commands through the fixture's connection and clock, comparing
 * return codes, exact output and stored rows. Dates are read in Europe/London, so cases can fall
 * on either side of a clock change. Output piles up in two shared streams, so a test clears them
 * before it compares a further command's text as a whole.
 */
#include "commitments/commands.hpp"

#include <sstream>

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::commitments::commands {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;

// GoogleTest builds a new instance for each test, so the streams start out empty.
class Commands : public CommitmentsTest {
 protected:
  const ordered_json cfg{{"timezone", "Europe/London"}};
  std::ostringstream out, err;
  void clear() {
    out.str("");
    err.str("");
  }
  // Counts rows of any status, so a rejected promise is still included.
  std::int64_t promises() { return *con.scalar_int("SELECT COUNT(*) FROM promises"); }
};

TEST_F(Commands, TypedPromiseIsRecordedProjectedAndListed) {
  // The contact must be known before the promise is added, or its name could not be stored as a
  // placeholder.
  privacy::add_entity(con, "Sam Reed", "person", "contact");
  con.commit();
  clock = util::FixedClock(at("2026-03-20T09:00:00Z"));
  ASSERT_EQ(promise_add(con, cfg, clock, "return the drill", "Sam Reed", "2026-03-29", out, err), 0);
  EXPECT_EQ(out.str(), "promise #1 recorded\n");
  auto row = *con.query_one("SELECT * FROM promises WHERE id = 1");
  EXPECT_EQ(row.get_text("due_by"), "2026-03-29T23:00:00Z");   // the clocks went forward that night
  // The command was given the plain name, so the placeholder shows it was swapped on the way into
  // the store.
  EXPECT_EQ(row.get_text("made_to"), "[[Contact1]]");
  EXPECT_EQ(row.get_text("source"), "manual");
  EXPECT_EQ(row.get_int("user_confirmed"), 1);

  auto node = graph::get_node_by_key(con, "obligation", "obligation:1");
  ASSERT_TRUE(node.has_value());
  auto owner = graph::get_node_by_key(con, "person", "owner");
  ASSERT_TRUE(owner.has_value());
  auto owes = graph::get_edge(con, owner->id, node->id, "owes");
  ASSERT_TRUE(owes.has_value());
  EXPECT_EQ(owes->status, "active");
  // The label leaves out the promise's own text and keeps the placeholder, while the listing below
  // shows both in clear.
  EXPECT_EQ(node->label, "something promised to [[Contact1]], due 29 Mar");   // the day promise list shows
  EXPECT_EQ(node->user_confirmed, 1);

  clear();
  ASSERT_EQ(promise_list(con, cfg, out), 0);
  EXPECT_EQ(out.str(), "#1 to Sam Reed: return the drill  due 2026-03-29\n");
}

// A promise owed to the owner is listed in its own direction; the owner's
// own promises keep their line.
TEST_F(Commands, PromiseOwedToTheOwnerIsListedFromItsMaker) {
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  privacy::add_entity(con, "Sam Reed", "person", "contact");
  con.commit();
  // The insert below goes straight to the table, so the names are scrubbed by hand to be stored as
  // a typed promise would store them.
  const auto jo = privacy::scrub(con, "Jo Marsh", false);
  const auto sam = privacy::scrub(con, "Sam Reed", false);
  // The first due time is one second before London's summer midnight, not on it, and must still
  // list as the 12th. The second row has no due time, so its line ends after the text.
  con.exec(
      "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, direction) VALUES "
      "(?, 'bring the tent back', '2026-07-08T13:06:00Z', '2026-07-12T22:59:59Z', 'message', 1, 'other_to_owner'), "
      "(?, 'return the drill', '2026-07-08T13:07:00Z', NULL, 'manual', 1, 'owner_to_other')",
      {jo, sam});
  con.commit();
  ASSERT_EQ(promise_list(con, cfg, out), 0);
  EXPECT_EQ(out.str(),
            "#1 from Jo Marsh: bring the tent back  due 2026-07-12\n"
            "#2 to Sam Reed: return the drill\n");
}

TEST_F(Commands, DueDateConversion) {
  EXPECT_FALSE(due_local_to_utc(std::nullopt, "UTC"));
  // The 24th still ends in summer time, at 23:00Z. The clocks go back on the 25th, so that day
  // lasts 25 hours and ends at 00:00Z.
  EXPECT_EQ(*due_local_to_utc("2026-10-24", "Europe/London"), "2026-10-24T23:00:00Z");
  EXPECT_EQ(*due_local_to_utc("2026-10-25", "Europe/London"), "2026-10-26T00:00:00Z");
  EXPECT_EQ(due_local_date("2026-10-26T00:00:00Z", "Europe/London"), "2026-10-25");
  // Only 2026-02-30 has the right shape and is refused by the calendar check; the others already
  // fail on length.
  for (const char* bad : {"2026-02-30", "2026-3-x", "26-03-01", "2026-03-01T00:00", ""})
    EXPECT_THROW(due_local_to_utc(std::string(bad), "UTC"), util::ValueError) << bad;
}

TEST_F(Commands, InvalidDueWritesNothing) {
  // One date that fails the calendar check and one that fails the shape check, so both throws
  // reach both commands.
  for (const char* bad : {"2026-02-30", "2026-3-x"}) {
    clear();
    EXPECT_EQ(promise_add(con, cfg, clock, "x", "Sam", std::string(bad), out, err), 1);
    EXPECT_EQ(err.str(), std::string("quendo: invalid --due '") + bad + "' (expected YYYY-MM-DD)\n");
    EXPECT_EQ(out.str(), "");
    clear();
    EXPECT_EQ(log(con, cfg, clock, "x", true, std::nullopt, std::string(bad), out, err), 1);
    EXPECT_EQ(err.str(), std::string("quendo: invalid --due '") + bad + "' (expected YYYY-MM-DD)\n");
  }
  EXPECT_EQ(promises(), 0);
  // Zero messages shows that log checks the date before it inserts the text.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Commands, StatusVerbsAndUnknownIds) {
  candidate("call back", "[]", "manual", 1.0, 1);
  struct Case {
    const char* verb;
    const char* want;
  };
  const Case cases[] = {{"done", "promise #1: kept\n"},
                        {"broke", "promise #1: broken\n"},
                        {"renegotiate", "promise #1: renegotiated\n"},
                        {"reject", "promise #1: rejected\n"}};
  // The verbs run in turn on the same row, so from the second case on this also shows that a
  // promise already closed can be marked again.
  for (const auto& c : cases) {
    clear();
    EXPECT_EQ(promise_mark(con, c.verb, 1, out), 0);
    EXPECT_EQ(out.str(), c.want);
    clear();
    EXPECT_EQ(promise_mark(con, c.verb, 7, out), 1);
    EXPECT_EQ(out.str(), "no promise #7\n");
  }
  clear();
  EXPECT_EQ(promise_confirm(con, cfg, clock, 7, out), 1);
  EXPECT_EQ(out.str(), "no pending promise #7\n");
  // Still one row: marking changes the status and deletes nothing, and the unknown id created
  // nothing.
  EXPECT_EQ(promises(), 1);
}

TEST_F(Commands, ConfirmProjectsTheCandidate) {
  const auto id = candidate("send the form", "[]");
  ASSERT_EQ(promise_confirm(con, cfg, clock, id, out), 0);
  EXPECT_EQ(out.str(), "promise #1 confirmed\n");
  const auto oid = obligations::obligation_for_promise(con, id);
  ASSERT_TRUE(oid);
  // The flag on the obligation fits the order in the command: the promise is confirmed first and
  // projected afterwards.
  EXPECT_EQ(obligations::get(con, *oid)->at("user_confirmed"), 1);
}

TEST_F(Commands, LogCapturesAndOptionallyPromises) {
  // A valid date without the promise flag costs a warning on the error stream, yet the entry is
  // logged and the result is 0.
  EXPECT_EQ(log(con, cfg, clock, "walked the dog", false, std::nullopt, std::string("2026-03-01"), out, err), 0);
  EXPECT_EQ(out.str(), "logged.\n");
  EXPECT_EQ(err.str(), "quendo: --due ignored without --promise\n");
  clear();
  EXPECT_EQ(log(con, cfg, clock, "fix the gate", true, std::nullopt, std::string("2026-03-01"), out, err), 0);
  EXPECT_EQ(out.str(), "logged + promise #1\n");
  auto msgs = con.query("SELECT * FROM messages ORDER BY id");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].get_text("source"), "manual");
  EXPECT_EQ(msgs[1].get_text("sender_raw"), "me");
  EXPECT_EQ(msgs[1].get_int("is_from_me"), 1);
  // 32 hex digits and four hyphens.
  EXPECT_EQ(msgs[1].get_text("source_record_id").size(), 36u);
  EXPECT_NE(msgs[0].get_text("source_record_id"), msgs[1].get_text("source_record_id"));
  auto p = *con.query_one("SELECT * FROM promises WHERE id = 1");
  // No addressee was given, so the promise falls back to me.
  EXPECT_EQ(p.get_text("made_to"), "me");
  EXPECT_EQ(p.get_text("source"), "journal");
  // London is on UTC in early March, so the day ends exactly at midnight UTC.
  EXPECT_EQ(p.get_text("due_by"), "2026-03-02T00:00:00Z");
  EXPECT_FALSE(obligations::obligation_for_promise(con, 1));   // the next full sync brings it in
}

}  // namespace
}  // namespace kavio::commitments::commands
