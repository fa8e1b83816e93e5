// The thread views over a real database: the index and its cache, the
// detail, the owner's ice periods in local time, the stall wait and the
// stall sweep (through kavio-threads-harness, as the consequence engine runs
// it with the core's seams installed).
#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/wiring.hpp"
#include "graph/testing/graph_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/views/operations.hpp"
#include "threads/testing/harness_client.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/views/thread_index.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace thread_views_test {

using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;
namespace th = kavio::threads;

// Each test gets its own fixture object and so its own database. The helpers write rows directly
// and leave the commit to the test, so the rows sit in an open transaction until then.
class Views : public ::testing::Test {
 protected:
  // Thread care's seams as the core installs them; the assistant holds nothing.
  void SetUp() override {
    // The wiring goes first and the stub second, so the stub is the hold in force when a test
    // runs: it answers false for every thread.
    kavio::app::wiring::thread_care();
    kavio::threads::thread_care::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t,
                                                       const kavio::store::Row&,
                                                       const std::optional<kavio::store::Row>&) { return false; });
  }
  // The key is built from type and id, so node 1 of type task becomes task:1. Both times are set
  // to the fixture's fixed stamp; a test that needs another age must update the row afterwards.
  void node(std::int64_t id, const std::string& type, const std::string& label, const ordered_json& props = ordered_json::object(),
            bool confirmed = false) {
    db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, '[]', 'active', ?, ?, ?)",
                {id, type, type + ":" + std::to_string(id), label, props.dump(), confirmed ? 1 : 0, at, at});
  }
  std::int64_t add_case(std::int64_t source, const std::string& operation, const std::string& state,
                        const std::string& when) {
    // The counter gives c1, c2 and so on, so two cases of one node with the same operation and
    // time still differ in source_changed_at. It is static and runs on across the tests of one
    // process.
    static int n = 0;
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
                "judgment, operation, state, evidence) VALUES (?, ?, ?, ?, 'r', 'Get the quote ready', ?, ?, '[]')",
                {when, when, source, "c" + std::to_string(++n), operation, state});
    return db.con.last_insert_rowid();
  }
  ordered_json call(const ordered_json& request, const char* now) {
    return kavio::threads::testing::harness_call(db, request, now);
  }

  GraphDb db;
  std::string at = "2026-10-01T09:00:00Z";
};

TEST(StallDays, ConfiguredWaitTable) {
  struct Row {
    ordered_json value;
    int days;
  };
  // Whole numbers count, as numbers or as text with blanks around them, and anything below 1 is
  // raised to 1, so 0 and -3 both give 1. Words, fractions, booleans and arrays fall back to 14.
  const std::vector<Row> rows = {{nullptr, 14}, {7, 7},     {"7", 7},      {" 7 ", 7}, {"seven", 14},
                                 {0, 1},        {-3, 1},    {"-3", 1},     {2.5, 14},  {true, 14},
                                 {ordered_json::array(), 14}};
  for (const auto& r : rows) {
    ordered_json cfg = ordered_json::object();
    if (!r.value.is_null()) cfg["processing"] = {{"stall_days", r.value}};
    EXPECT_EQ(th::stall_days(cfg), r.days) << r.value.dump();
  }
  EXPECT_EQ(th::stall_days(ordered_json::array()), 14);
}

TEST_F(Views, IceEndsInLocalWallTime) {
  node(1, "task", "Fix the gate");
  add_case(1, "ask", "pending", at);
  struct Row {
    const char* now;
    const char* zone;
    int level;
    const char* until;
  };
  // Level 1 is a day, 2 a week, 3 a month, counted on the local clock and then turned back to UTC.
  // In the week row 08:00Z is 09:00 in Berlin at +1; on 1 April the offset is +2, so 09:00 is
  // 07:00Z. In the skipped hour 01:30Z is 02:30 local, which becomes 03:30 at +2, again 01:30Z.
  const std::vector<Row> rows = {
      // The month's last day when the next month is shorter, at the same local time.
      {"2027-01-31T10:00:00Z", "Europe/Berlin", 3, "2027-02-28T10:00:00Z"},
      {"2026-12-15T08:30:00Z", "UTC", 3, "2027-01-15T08:30:00Z"},
      // A week across the spring change keeps 09:00 local.
      {"2027-03-25T08:00:00Z", "Europe/Berlin", 2, "2027-04-01T07:00:00Z"},
      // A day into a skipped hour moves forward by the gap (02:30 does not exist on 28 March).
      {"2027-03-27T01:30:00Z", "Europe/Berlin", 1, "2027-03-28T01:30:00Z"},
      {"2027-10-01T12:00:00Z", "America/New_York", 1, "2027-10-02T12:00:00Z"},
  };
  // The same node is iced again for each row, so the reply must follow the row's clock and level
  // and not the pause stored before it.
  for (const auto& r : rows) {
    kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(r.now)};
    const auto reply = th::update(db.con, clock, {{"node_id", 1}, {"operation", "ice"}, {"level", r.level}},
                                  {{"timezone", r.zone}});
    EXPECT_EQ(reply["paused_until"], r.until) << r.now << " " << r.zone;
    EXPECT_EQ(reply["state"], "iced");
  }
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2027-01-31T10:00:00Z")};
  try {
    th::update(db.con, clock, {{"node_id", 1}, {"operation", "ice"}, {"level", 1}}, {{"timezone", "Mars/Olympus"}});
    ADD_FAILURE() << "an unknown zone was accepted";
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Choose a valid configured timezone");
  }
}

// The cached page is built again after any commit, of this connection or of
// another process, and a caller inside its own transaction sees its writes.
TEST_F(Views, TheCachedPageFollowsEveryCommitAndTheCallersOwnWrites) {
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-10-02T09:00:00Z")};
  node(1, "task", "Fix the gate");
  add_case(1, "ask", "pending", at);
  // Commit first: a later row is written by another process, which can neither see uncommitted
  // rows nor write while this connection holds the write lock.
  db.con.commit();
  th::clear_index_cache();
  th::IndexRequest all;
  all.state = "all";
  // An empty page counts as 0, so a lost thread shows up as a wrong count and not as a read past
  // the end of the array.
  const auto cases = [&] {
    const auto page = th::index(db.con, clock, all);
    return page["items"].empty() ? 0u : page["items"][0]["responsibility_ids"].size();
  };
  // A separate sqlite3 process makes a commit this connection did not make. It waits up to 5000 ms
  // for a lock, and a failed assertion leaves only this lambda, so the row's counts are still
  // checked.
  const auto another_process = [&](const std::string& sql) {
    const auto r = kavio::testing::peers::run_program({"sqlite3", db.path, "-cmd", ".timeout 5000", sql});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  struct Row {
    const char* name;
    std::function<void()> change;
    std::size_t expected;
  };
  // The rows build on each other and must keep their order: 1 case, still 1, then 2, 3, 4, and
  // back to 3, because the rollback undoes just the insert that was not committed.
  const std::vector<Row> rows = {
      {"the first build", [] {}, 1},
      {"nothing changed", [] {}, 1},
      {"a case of another process",
       [&] {
         another_process(
             "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state, evidence) VALUES ('2026-10-01T10:00:00Z', '2026-10-01T10:00:00Z', 1, 'x', "
             "'r', 'Get the quote ready', 'ask', 'pending', '[]')");
       },
       2},
      {"a case of this connection, committed",
       [&] {
         add_case(1, "ask", "pending", "2026-10-01T11:00:00Z");
         db.con.commit();
       },
       3},
      {"a case inside the caller's open transaction", [&] { add_case(1, "ask", "pending", "2026-10-01T12:00:00Z"); }, 4},
      {"that transaction rolled back", [&] { db.con.rollback(); }, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(cases(), row.expected);
    EXPECT_EQ(cases(), row.expected);
  }
}

TEST_F(Views, IndexStampCacheAndDetail) {
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-10-02T09:00:00Z")};
  node(1, "task", "Fix the gate");
  add_case(1, "ask", "pending", at);
  db.con.commit();
  const auto stamp = th::index_stamp(db.con);
  ASSERT_TRUE(stamp.is_array());
  EXPECT_EQ(stamp.size(), 19u);
  th::clear_index_cache();
  th::IndexRequest all;
  all.state = "all";
  const auto first = th::index(db.con, clock, all);
  ASSERT_EQ(first["items"].size(), 1u) << first.dump();
  EXPECT_EQ(first["items"][0]["title"], "Fix the gate");
  // Outside the stamp: the cache still answers; a thread write drops it.
  db.con.exec("UPDATE graph_nodes SET label = 'Mend the gate' WHERE id = 1");
  db.con.commit();
  EXPECT_EQ(th::index(db.con, clock, all), first);
  th::update(db.con, clock, {{"node_id", 1}, {"operation", "unfreeze"}}, ordered_json::object());
  const auto fresh = th::index(db.con, clock, all);
  EXPECT_NE(fresh, first);
  // A stamp value moves the page too, within the window.
  const auto before = th::index_stamp(db.con);
  add_case(1, "ask", "pending", "2026-10-02T08:00:00Z");
  db.con.commit();
  EXPECT_NE(th::index_stamp(db.con), before);
  EXPECT_EQ(th::index(db.con, clock, all)["items"][0]["responsibility_ids"].size(), 2u);

  // The in-process refusals keep their own words.
  th::IndexRequest bad;
  bad.state = "bogus";
  // The inner catch checks the words and throws again, so the outer check still sees the type.
  // Without the rethrow it would fail.
  EXPECT_THROW(
      {
        try {
          th::index(db.con, clock, bad);
        } catch (const kavio::util::ValueError& e) {
          EXPECT_STREQ(e.what(), "Choose open, recent, closed, iced, trash or all threads");
          throw;
        }
      },
      kavio::util::ValueError);
  // A limit of 0 is refused by itself but allowed with a group limit: the page then has summary
  // groups and no items.
  th::IndexRequest zero = all;
  zero.limit = 0;
  EXPECT_THROW(th::index(db.con, clock, zero), kavio::util::ValueError);
  zero.group_limit = 2;
  const auto summary = th::index(db.con, clock, zero);
  EXPECT_TRUE(summary["items"].empty());
  EXPECT_TRUE(summary.contains("summary_groups"));

  const auto d = th::detail(db.con, ordered_json::object(), clock, 1);
  EXPECT_EQ(d["id"], "thread:1");
  EXPECT_EQ(d["records"].size(), 2u);
  // Both views must give the same revision for the same state, or one taken from the index would
  // not match the detail.
  EXPECT_EQ(d["revision"], th::index(db.con, clock, all)["items"][0]["revision"]);
}

TEST_F(Views, StallSweepEndsAQuietPreparationAndAsksAboutACommitment) {
  // Quiet for 15 days: a preparation that went nowhere.
  node(1, "task", "Get the quote ready");
  // From 1 October 09:00 to the sweep on 16 October 10:00 is 15 days and an hour, past the default
  // wait of 14.
  const auto prep = add_case(1, "prepare", "pending", "2026-10-01T09:00:00Z");
  // A confirmed live commitment the owner made.
  node(2, "obligation", "Send Dana the plans", {{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Dana"}, {"what", "the plans"}},
       true);
  const auto held = add_case(2, "prepare", "pending", "2026-10-01T09:00:00Z");
  // An investigation never stalls.
  node(3, "task", "Look into the leak");
  add_case(3, "investigate", "pending", "2026-10-01T09:00:00Z");
  // Not yet past the wait: the matter itself began six days ago (its
  // beginning dates it; a case being opened is no development).
  node(4, "task", "Plan the trip");
  // node() dates its rows 1 October, so this one is moved to 10 October: 6 days and an hour before
  // the sweep, within the wait of 14.
  db.con.exec("UPDATE graph_nodes SET created_at = '2026-10-10T09:00:00Z' WHERE id = 4");
  add_case(4, "prepare", "pending", "2026-10-10T09:00:00Z");

  const auto out = call({{"call", "settle_stalls"}}, "2026-10-16T10:00:00Z");
  // The reply lists the thread that was closed and the one that was asked about; the receipts
  // under thread.stall.node tell the two apart.
  EXPECT_EQ(out, (ordered_json{{"node_ids", {1, 2}}})) << out.dump();
  const auto closed = ordered_json::parse(*db.con.scalar_text("SELECT value FROM sys_kv WHERE key = 'thread.stall.node:1'"));
  EXPECT_EQ(closed["outcome"], "closed");
  EXPECT_EQ(closed["wait_days"], 14);
  EXPECT_EQ(closed["case_ids"], ordered_json::array({prep}));
  EXPECT_EQ(closed["reason_codes"], ordered_json::array({"stall_wait_exceeded", "pending_prepare", "no_draft"}));
  EXPECT_EQ(db.con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {prep}), "cancelled");
  EXPECT_EQ(ordered_json::parse(*db.con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {prep}))["reason"],
            "stalled");
  EXPECT_EQ(db.con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = 1"), "thread_closed");

  const auto asked = ordered_json::parse(*db.con.scalar_text("SELECT value FROM sys_kv WHERE key = 'thread.stall.node:2'"));
  EXPECT_EQ(asked["outcome"], "asked") << asked.dump();
  const auto q = db.con.query_one("SELECT question, gate_kind, gate_id, choices FROM inbox_questions");
  ASSERT_TRUE(q);
  // Only the start and the last 10 characters are checked; the commitment's own wording in between
  // is left open.
  EXPECT_EQ(q->get_text("question").rfind("Nothing has happened since 1 Oct on ", 0), 0u) << q->get_text("question");
  EXPECT_EQ(q->get_text("question").substr(q->get_text("question").size() - 10), ". Keep it?");
  // The question is tied to the case it asks about, which waits for the owner instead of being
  // cancelled.
  EXPECT_EQ(q->get_int("gate_id"), held);
  EXPECT_EQ(db.con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {held}), "waiting_owner");
  EXPECT_FALSE(db.con.scalar_int("SELECT 1 FROM sys_kv WHERE key = 'thread.stall.node:3'"));
  EXPECT_FALSE(db.con.scalar_int("SELECT 1 FROM sys_kv WHERE key = 'thread.stall.node:4'"));

  // The same UTC day: nothing, even with a new stall.
  node(5, "task", "Draft the letter");
  // The case is from 1 September and its node from 1 October, over 15 days back, so age would let
  // it stall; the sweep already made at 10:00 that UTC day is what stops it.
  add_case(5, "prepare", "pending", "2026-09-01T09:00:00Z");
  EXPECT_EQ(call({{"call", "settle_stalls"}}, "2026-10-16T22:00:00Z"), (ordered_json{{"node_ids", ordered_json::array()}}));
  EXPECT_EQ(db.con.scalar_int("SELECT COUNT(*) FROM inbox_questions"), 1);

  // The owner's Reopen lifts a stall ending and queues the matter again.
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-10-17T09:00:00Z")};
  EXPECT_EQ(th::update(db.con, clock, {{"node_id", 1}, {"operation", "reopen"}}, ordered_json::object()),
            (ordered_json{{"ok", true}}));
  // Reopening removes the stall receipt and replaces the reason thread_closed left by the sweep.
  EXPECT_FALSE(db.con.scalar_int("SELECT 1 FROM sys_kv WHERE key = 'thread.stall.node:1'"));
  EXPECT_EQ(db.con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = 1"), "owner_reopened_thread");
}

}  // namespace thread_views_test
