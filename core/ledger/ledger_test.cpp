/*
 * Checks the ledger against a real database: each test gets its own copy in a temporary directory
 * and a clock that moves only when told to. The tests open entries directly or insert rows in the
 * watched tables, run sweep, and then read back the unresolved row and the returned count. Since
 * that count sums all detectors, many tests first settle the ones they don't care about, with
 * settled_goal or an accepted agenda. The fixed instant is 2026-07-08T14:00Z, so tomorrow is the
 * 9th and yesterday the 7th.
 */
#include "ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::ledger {
namespace {

using nlohmann::ordered_json;

// Dereferences the parse result unchecked, so the literal must be a valid UTC timestamp.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-ledger");
    con = store::open_db(store::testing::fresh_db_copy(dir_));
  }
  // The connection is closed before the directory holding its database file is removed.
  void TearDown() override {
    con.close();
    std::filesystem::remove_all(dir_);
  }
  OpenArgs args(const std::string& kind, const std::string& key, double severity = 0.5) {
    OpenArgs a;
    a.kind = kind;
    a.key = key;
    a.title = "t";
    a.severity = severity;
    return a;
  }
  // Looks up by key alone and expects a row to exist, so a test must not use one key under two
  // kinds.
  store::Row row(const std::string& key) { return *con.query_one("SELECT * FROM unresolved WHERE key = ?", {key}); }
  void messages(int n, int processed) {
    // seq_ keeps counting across calls, which gives every inserted message its own
    // source_record_id.
    for (int i = 0; i < n; ++i)
      con.exec("INSERT INTO messages(source, source_record_id, ts, processed) VALUES ('signal', ?, ?, ?)",
               {"r" + std::to_string(++seq_), "2026-07-08T10:00:00Z", processed});
    con.commit();
  }
  // An active confirmed goal with a next action, so the ambition detector is settled.
  void settled_goal() {
    // Without this goal each sweep would upsert ambitions:unset and add 1 to the count.
    con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, user_confirmed) "
             "VALUES (1, 'Run', 'health', 'high', 'active', 'buy shoes', 1)");
    con.commit();
  }
  const ordered_json cfg{{"timezone", "Europe/London"}};
  // 15:00 in London in July, far enough from midnight that the UTC and local dates agree.
  util::FixedClock clock{at("2026-07-08T14:00:00Z")};
  std::filesystem::path dir_;
  store::Db con;
  int seq_ = 0;
};

// Follows one row through its life. A repeat at 0.5 and a drop to 0.3 keep last_worked_at, while
// the rise to 0.7 clears it.
TEST_F(Ledger, UpsertKeepsAgeAndClearsWorkWhereItShould) {
  const auto id = open_entry(con, clock, args("drift", "k", 0.5));
  record_work(con, clock, id);
  clock.advance({.hours = 1});
  open_entry(con, clock, args("drift", "k", 0.5));
  EXPECT_FALSE(row("k").is_null("last_worked_at"));   // same severity keeps the touch
  open_entry(con, clock, args("drift", "k", 0.3));
  EXPECT_FALSE(row("k").is_null("last_worked_at"));   // lower keeps it
  open_entry(con, clock, args("drift", "k", 0.7));
  EXPECT_TRUE(row("k").is_null("last_worked_at"));    // higher clears it
  record_work(con, clock, id);
  EXPECT_TRUE(resolve_entry(con, clock, "drift", "k", "done"));
  EXPECT_FALSE(resolve_entry(con, clock, "drift", "k", "done"));
  EXPECT_FALSE(resolve_entry(con, clock, "drift", "absent", "done"));
  // Throws although the row is already closed, because the resolution is checked before the
  // update.
  EXPECT_THROW(resolve_entry(con, clock, "drift", "k", "finished"), util::ValueError);
  clock.advance({.hours = 1});
  // 0.1 is below the stored 0.7, so here it is the reopening, not the severity, that clears
  // last_worked_at. opened_at still shows the first opening two hours earlier, and both units of
  // work remain counted.
  EXPECT_EQ(open_entry(con, clock, args("drift", "k", 0.1)), id);
  const auto r = row("k");
  EXPECT_EQ(r.get_text("opened_at"), "2026-07-08T14:00:00Z");
  EXPECT_TRUE(r.is_null("resolved_at"));
  EXPECT_TRUE(r.is_null("resolution"));
  EXPECT_TRUE(r.is_null("last_worked_at"));
  EXPECT_EQ(r.get_int("work_count"), 2);
}

// In order: 10 + 20 for due in half an hour; the same for a day overdue; 10 + 20/10 for ten hours
// ahead; 0 + 5 + 3.5 for three and a half days open; 10 for the age cap; 20 + 15 for a goal match
// given as JSON text; and 20 alone, since work isn't an active domain.
TEST_F(Ledger, RankParts) {
  const auto now = at("2026-07-08T14:00:00Z");
  struct Case {
    ordered_json e;
    double want;
  };
  const Case cases[] = {
      {{{"kind", "backlog"}, {"severity", 0.0}, {"due_ts", "2026-07-08T14:30:00Z"}}, 30},
      {{{"kind", "backlog"}, {"severity", 0.0}, {"due_ts", "2026-07-07T14:00:00Z"}}, 30},
      {{{"kind", "backlog"}, {"severity", 0.0}, {"due_ts", "2026-07-09T00:00:00Z"}}, 12},
      {{{"kind", "nothing"}, {"severity", 0.5}, {"opened_at", "2026-07-05T02:00:00Z"}}, 8.5},
      {{{"kind", "nothing"}, {"severity", 0.0}, {"opened_at", "2026-06-01T00:00:00Z"}}, 10},
      {{{"kind", "decay"}, {"severity", 0.0}, {"goal_refs", "[\"health\"]"}}, 35},
      {{{"kind", "decay"}, {"severity", 0.0}, {"goal_refs", ordered_json::array({"work"})}}, 20},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rank(c.e, now, {"health"}), c.want) << c.e.dump();
}

TEST_F(Ledger, OpenEntriesOrder) {
  open_entry(con, clock, args("backlog", "b"));
  open_entry(con, clock, args("backlog", "a"));
  // Moving the clock back gives the later rows an earlier opened_at, so insertion order alone
  // can't explain the result. The extra hour of age also lifts the score of "older" slightly above
  // the other two backlog entries.
  clock.advance({.hours = -1});
  open_entry(con, clock, args("backlog", "older"));
  open_entry(con, clock, args("tomorrow_unwritten", "tomorrow:2026-07-09"));
  const auto all = open_entries(con, at("2026-07-08T14:00:00Z"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["key"], "tomorrow:2026-07-09");
  EXPECT_EQ(all[1]["key"], "older");
  EXPECT_EQ(all[2]["key"], "b");   // equal scores and opened_at: lower id first
  EXPECT_EQ(all[3]["key"], "a");
  // The column holds text, so this shows that the entries come back decoded.
  EXPECT_TRUE(all[0]["detail"].is_object());
  EXPECT_EQ(top(con, at("2026-07-08T14:00:00Z"))->at("key"), "tomorrow:2026-07-09");
}

TEST_F(Ledger, SweepOpensTomorrowAndExpiresToday) {
  settled_goal();
  open_entry(con, clock, args("tomorrow_unwritten", "tomorrow:2026-07-08", 0.5));
  open_entry(con, clock, args("tomorrow_unwritten", "tomorrow:2026-07-09", 0.7));
  // One for expiring the entry of the 8th and one for the upsert of the 9th. That upsert asks for
  // 0.5, but the open row's 0.7 acts as the floor.
  EXPECT_EQ(sweep(con, cfg, clock), 2);
  EXPECT_EQ(row("tomorrow:2026-07-08").get_text("resolution"), "expired");
  const auto t = row("tomorrow:2026-07-09");
  EXPECT_DOUBLE_EQ(t.get_double("severity"), 0.7);   // never lowered
  EXPECT_EQ(t.get_text("title"), "Tomorrow has no plan yet");
}

// The goals bridge runs on every pass and counts what it changed.
TEST_F(Ledger, SweepRunsTheGoalsBridge) {
  settled_goal();
  int calls = 0;
  // Reports 3 changes on the first call and none afterwards. The lambda refers to a local
  // variable, so the slot has to be cleared before the test ends.
  init({{}, [&](store::Db&) -> long long { return ++calls == 1 ? 3 : 0; }});
  const auto first = sweep(con, cfg, clock);
  const auto second = sweep(con, cfg, clock);
  init({});
  EXPECT_EQ(calls, 2);
  // The unwritten tomorrow counts equally in both passes, so the difference leaves only what the
  // bridge reported.
  EXPECT_EQ(first - second, 3);
}

TEST_F(Ledger, AcceptedTomorrowLeavesOneClosedRow) {
  settled_goal();
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-07-09', 'Europe/London', 'accepted', 'x', 'x')");
  con.commit();
  // Opening and closing the row within one sweep counts once; the next sweep finds it done and
  // adds 0.
  EXPECT_EQ(sweep(con, cfg, clock), 1);
  const auto r = row("tomorrow:2026-07-09");
  EXPECT_EQ(r.get_text("resolution"), "done");
  EXPECT_EQ(sweep(con, cfg, clock), 0);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM unresolved"), 1);
}

TEST_F(Ledger, BacklogHysteresis) {
  settled_goal();
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-07-09', 'Europe/London', 'accepted', 'x', 'x')");
  con.commit();
  // Settles the accepted tomorrow first, so that the counts below come from the backlog alone.
  sweep(con, cfg, clock);
  // 51 is the smallest count that opens the entry, as the limit itself isn't enough.
  messages(51, 0);
  EXPECT_EQ(sweep(con, cfg, clock), 1);
  auto r = row("messages:backlog");
  EXPECT_EQ(r.get_text("detail"), "{\"unprocessed\": 51, \"undecided\": 0}");
  EXPECT_TRUE(r.is_null("resolved_at"));
  // Leaves ids 1 to 30 unprocessed and gives the other 21 a decision. 30 lies between the two
  // limits, so the open entry stays and nothing is counted.
  con.exec("UPDATE messages SET processed = 1 WHERE id > 30");
  con.exec("INSERT INTO intake_decisions(source_ref, decision) SELECT 'message:' || id, 'ignore' FROM messages WHERE id > 30");
  con.commit();
  EXPECT_EQ(sweep(con, cfg, clock), 0);
  EXPECT_TRUE(row("messages:backlog").is_null("resolved_at"));
  // 10 unprocessed and 10 undecided.
  con.exec("UPDATE messages SET processed = 1 WHERE id > 10");
  // Decisions go to ids 21 to 30 only, so 11 to 20 are processed but undecided. Both counts are
  // then exactly 10, the highest at which the entry closes.
  con.exec("INSERT INTO intake_decisions(source_ref, decision) SELECT 'message:' || id, 'ignore' FROM messages "
           "WHERE id > 20 AND id <= 30");
  con.commit();
  EXPECT_EQ(sweep(con, cfg, clock), 1);
  EXPECT_EQ(row("messages:backlog").get_text("resolution"), "done");
}

TEST_F(Ledger, DecayAmbitionAndDrift) {
  // The first promise is due exactly at the clock's instant and counts as overdue; the third is
  // due ten hours later and must not appear.
  con.exec("INSERT INTO promises(made_to, what, made_on, due_by, user_confirmed) VALUES "
           "('[[Contact1]]', 'x', '2026-07-01T00:00:00Z', '2026-07-08T14:00:00Z', 1), "
           "('me', 'y', '2026-07-01T00:00:00Z', '2026-07-01T00:00:00Z', 1), "
           "('z', 'z', '2026-07-01T00:00:00Z', '2026-07-09T00:00:00Z', 1)");
  con.exec("INSERT INTO promises(made_to, what, made_on, due_by, user_confirmed, direction) VALUES "
           "('[[Contact2]]', 'w', '2026-07-01T00:00:00Z', '2026-07-02T00:00:00Z', 1, 'other_to_owner')");
  con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) "
           "VALUES (5, '2026-07-07', 'Europe/London', 'accepted', 'x', 'x')");
  // Only the block still marked planned should reach the detail of the drift entry; the one that
  // is done is left out.
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status) VALUES "
           "(5, '2026-07-07T09:00:00Z', '2026-07-07T10:00:00Z', 'Write', 'intention', 'planned'), "
           "(5, '2026-07-07T11:00:00Z', '2026-07-07T12:00:00Z', 'Walk', 'intention', 'done')");
  con.commit();
  sweep(con, cfg, clock);
  EXPECT_EQ(row("promise:1").get_text("title"), "A promise to [[Contact1]] is overdue");
  EXPECT_EQ(row("promise:2").get_text("title"), "A promise is overdue");
  EXPECT_EQ(row("promise:4").get_text("title"), "[[Contact2]] is overdue on something they said");
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM unresolved WHERE key = 'promise:3'"));
  EXPECT_EQ(row("ambitions:unset").get_text("title"), "Kavio doesn't yet know what matters most to you");
  EXPECT_EQ(row("agenda:5").get_text("detail"), "{\"blocks\": [\"Write\"]}");

  con.exec("UPDATE promises SET status = 'kept' WHERE id = 1");
  // A confirmed goal with an empty next_action does two things in one sweep: it answers
  // ambitions:unset and opens goal_next_action:1.
  con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, user_confirmed) "
           "VALUES (1, 'Run', 'health', 'high', 'active', '', 1)");
  con.commit();
  sweep(con, cfg, clock);
  EXPECT_EQ(row("promise:1").get_text("resolution"), "done");
  EXPECT_EQ(row("ambitions:unset").get_text("resolution"), "answered");
  EXPECT_EQ(row("goal_next_action:1").get_text("title"), "No next action for \xE2\x80\x9CRun\xE2\x80\x9D");

  // A week on, the drift entry has expired.
  clock.advance({.days = 7});
  // The cutoff is now exactly the entry's opened_at, which the inclusive bound accepts. Yesterday
  // has become the 14th, so the agenda of the 7th isn't read again and can't reopen it.
  sweep(con, cfg, clock);
  EXPECT_EQ(row("agenda:5").get_text("resolution"), "expired");
}

}  // namespace
}  // namespace kavio::ledger
