/*
 * Drives the retry bookkeeping of message intake against a real store and a clock fixed at noon. A
 * failure writes a JSON receipt under a key ending in the message id; due() weighs that receipt,
 * the source's permissions and the message's current revision, and next_message() picks among the
 * due rows by the parity of a stored turn counter. Recovery removes ignore decisions that no
 * reasoning row backs and moves them into the same kind of receipt, which makes those messages due
 * again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "intake/intake_state.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::intake {
namespace {

using nlohmann::ordered_json;
namespace is = intake_state;

util::Instant state_at(const char* t) { return *util::parse_iso_utc(t); }

// Each test gets its own database copy, so receipts and the turn counter start unset. The fixed
// clock lets expected times be read off directly as noon plus the delay.
class IntakeState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-intake-state");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  // Closes the connection before its directory is removed, so the database file is not deleted
  // while open.
  void TearDown() override {
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // The rising n_ gives each message its own source_record_id. The commit leaves no transaction
  // open, which recover_false_closures requires of its caller.
  std::int64_t message(const std::string& ts, const std::string& source = "signal", bool processed = true) {
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, processed, conversation_kind)"
             " VALUES (?1, ?2, '+15550001', ?3, ?4, 'direct')",
             {source, std::to_string(++n_), ts, processed});
    con.commit();
    return con.last_insert_rowid();
  }
  // Reads the message afresh on each call, so it carries the revision stored at that moment. The
  // id must exist, as the result is dereferenced without a check.
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  void turn(int value) {
    store::kv_set(con, is::TURN_KEY, std::to_string(value));
    con.commit();
  }
  int n_ = 0;
  std::filesystem::path dir_;
  store::Db con;
  util::FixedClock clock{state_at("2026-03-10T12:00:00Z")};
};

// Ordinary failures wait 60 seconds, doubled for each earlier attempt: the fifth waits 60 * 16 =
// 960. The tenth would reach 30720 and is cut to 21600, six hours. Held statuses follow the same
// curve with a floor of 300, so attempt 3 rises from 240 to 300 while attempt 4 keeps its 480.
TEST(IntakeStateDelays, BackOffFromAMinuteToSixHoursHeldAllowancesWaitFiveMinutes) {
  struct Case {
    std::int64_t attempts;
    const char* status;
    std::int64_t seconds;
  };
  for (const Case& c : std::vector<Case>{{1, "invalid_response", 60},   {2, "transport_failed", 120},
                                         {5, "invalid_response", 960},  {9, "invalid_response", 15360},
                                         {10, "invalid_response", 21600}, {11, "transport_failed", 21600},
                                         {1, "quota_held", 300},        {1, "reserve_held", 300},
                                         {3, "quota_held", 300},        {4, "quota_held", 480},
                                         {10, "quota_held", 21600}})
    EXPECT_EQ(is::retry_delay_seconds(c.attempts, c.status), c.seconds) << c.attempts << " " << c.status;
}

TEST_F(IntakeState, FailureWritesASortedReceiptAndHoldsTheMessageUntilItsRetryTime) {
  const auto id = message("2026-03-10T11:00:00Z");
  // A missing receipt reads as an empty object, and a message without one is due at once.
  EXPECT_TRUE(is::state(con, id).empty());
  EXPECT_TRUE(is::due(con, row(id), clock));
  is::failed(con, row(id), clock, "invalid_response");
  const auto raw = store::kv_get(con, "messages.intake.retry." + std::to_string(id));
  ASSERT_TRUE(raw);
  // Compares the stored text itself, so key order and the absence of further fields count too.
  EXPECT_EQ(*raw, "{\"attempts\":1,\"checked_at\":\"2026-03-10T12:00:00Z\",\"retry_at\":\"2026-03-10T12:01:00Z\","
                  "\"source_revision\":1,\"status\":\"invalid_response\"}");
  EXPECT_FALSE(is::due(con, row(id), clock));
  // The retry time is inclusive: one second short still holds the message, the exact second
  // releases it.
  EXPECT_FALSE(is::due(con, row(id), util::FixedClock(state_at("2026-03-10T12:00:59Z"))));
  EXPECT_TRUE(is::due(con, row(id), util::FixedClock(state_at("2026-03-10T12:01:00Z"))));

  // The count goes on from the receipt although the clock has not moved, so attempt 2 waits 120
  // seconds from noon.
  is::failed(con, row(id), clock, "transport_failed");
  EXPECT_EQ(is::state(con, id)["attempts"], 2);
  EXPECT_EQ(is::state(con, id)["retry_at"], "2026-03-10T12:02:00Z");

  // A changed revision starts the count again and makes the old receipt moot.
  con.exec("UPDATE messages SET source_revision = 2 WHERE id = ?", {id});
  con.commit();
  // The receipt still says 12:02, but it names revision 1 and the row is now at 2, so it no longer
  // holds the message.
  EXPECT_TRUE(is::due(con, row(id), clock));
  is::failed(con, row(id), clock, "quota_held");
  EXPECT_EQ(is::state(con, id)["attempts"], 1);
  EXPECT_EQ(is::state(con, id)["retry_at"], "2026-03-10T12:05:00Z");

  // A stale row (the revision moved on) or a deleted message writes nothing.
  store::Row stale = row(id);
  // The copy taken above keeps revision 2 while the table moves to 3, which is what makes it
  // stale.
  con.exec("UPDATE messages SET source_revision = 3 WHERE id = ?", {id});
  con.commit();
  is::failed(con, stale, clock, "invalid_response");
  EXPECT_EQ(is::state(con, id)["source_revision"], 2);

  // An unreadable attempts value counts from zero.
  store::kv_set(con, "messages.intake.retry." + std::to_string(id),
                "{\"attempts\":\"many\",\"source_revision\":3,\"retry_at\":\"2026-03-11T00:00:00Z\"}");
  con.commit();
  // Revision and retry time are still readable here, so the receipt holds the message despite its
  // bad count.
  EXPECT_FALSE(is::due(con, row(id), clock));
  is::failed(con, row(id), clock, "invalid_response");
  EXPECT_EQ(is::state(con, id)["attempts"], 1);

  store::kv_set(con, "messages.intake.retry." + std::to_string(id), "not json");
  con.commit();
  // A receipt that does not parse counts as none, so damaged text lets the message through instead
  // of blocking it.
  EXPECT_TRUE(is::state(con, id).empty());
  EXPECT_TRUE(is::due(con, row(id), clock));
}

TEST_F(IntakeState, TenFailuresWaitSixHours) {
  const auto id = message("2026-03-10T11:00:00Z");
  // The clock stands still, so the count alone drives the delay: the tenth wait is capped at 21600
  // seconds, noon to 18:00.
  for (int i = 0; i < 10; ++i) is::failed(con, row(id), clock, "invalid_response");
  EXPECT_EQ(is::state(con, id)["attempts"], 10);
  EXPECT_EQ(is::state(con, id)["retry_at"], "2026-03-10T18:00:00Z");
}

TEST_F(IntakeState, SuccessMarksOnlyAnExistingReceipt) {
  const auto first_try = message("2026-03-10T11:00:00Z");
  is::succeeded(con, row(first_try), clock);
  EXPECT_FALSE(store::kv_get(con, "messages.intake.retry." + std::to_string(first_try)));

  const auto retried = message("2026-03-10T11:05:00Z");
  is::failed(con, row(retried), clock, "transport_failed");
  // Success keeps the attempt count, clears the retry time and stamps its own time. With no retry
  // time left, the receipt holds nothing back even at the earlier noon clock.
  is::succeeded(con, row(retried), util::FixedClock(state_at("2026-03-10T12:10:00Z")));
  const ordered_json receipt = is::state(con, retried);
  EXPECT_EQ(receipt["status"], "interpreted");
  EXPECT_TRUE(receipt["retry_at"].is_null());
  EXPECT_EQ(receipt["checked_at"], "2026-03-10T12:10:00Z");
  EXPECT_EQ(receipt["attempts"], 1);
  EXPECT_TRUE(is::due(con, row(retried), clock));
}

TEST_F(IntakeState, PermissionRowWithoutCollectAndDeriveIsNeverDue) {
  const auto id = message("2026-03-10T11:00:00Z", "mail");
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('mail', 1, 0, 1)");
  con.commit();
  // No receipt exists, so the permission row decides. Having collect without derive is not enough.
  EXPECT_FALSE(is::due(con, row(id), clock));
  con.exec("UPDATE source_permissions SET derive = 1");
  con.commit();
  EXPECT_TRUE(is::due(con, row(id), clock));
}

TEST_F(IntakeState, TurnCounterRotatesBetweenNewestAndOldest) {
  EXPECT_EQ(is::attempt_turn(con), 0);
  is::mark_attempt(con);
  EXPECT_EQ(is::attempt_turn(con), 1);
  is::mark_attempt(con);
  EXPECT_EQ(*store::kv_get(con, is::TURN_KEY), "2");

  // Times, ids and the order of the list built below all disagree, so a pick that relied on
  // insertion or input order would fail.
  const auto oldest = message("2026-03-10T08:00:00Z");
  const auto held = message("2026-03-10T07:00:00Z");   // older still, but not due
  const auto middle = message("2026-03-10T09:00:00Z");
  const auto newest_a = message("2026-03-10T10:00:00Z");
  const auto newest_b = message("2026-03-10T10:00:00Z");   // same time, higher id
  is::failed(con, row(held), clock, "invalid_response");
  std::vector<store::Row> rows;
  for (auto id : {middle, held, newest_a, oldest, newest_b}) rows.push_back(row(id));

  struct Case {
    int turn;
    std::int64_t picked;
  };
  // Even turns take the newest due row and odd turns the oldest. Turn 7 passes over held, the
  // oldest by time, because its retry is pending; turn 8 settles the tie at 10:00 by the higher
  // id.
  for (const Case& c : std::vector<Case>{{7, oldest}, {8, newest_b}, {3, oldest}, {0, newest_b}, {6, newest_b}}) {
    turn(c.turn);
    const auto next = is::next_message(con, rows, clock);
    ASSERT_TRUE(next) << c.turn;
    EXPECT_EQ(next->get_int("id"), c.picked) << c.turn;
  }
  // With nothing due the result is empty rather than a row that is still waiting.
  EXPECT_FALSE(is::next_message(con, {row(held)}, clock));
  EXPECT_FALSE(is::next_message(con, {}, clock));
}

// Adds the setting and the rows that recovery looks at. The config has to name a local model, for
// without one recovery changes nothing.
class FalseClosures : public IntakeState {
 protected:
  const ordered_json cfg = {{"local_model", {{"name", "small"}}}};
  void close_as_nothing(std::int64_t id) {
    con.exec("INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, summary,"
             " reason_codes, confidence, resolved) VALUES ('2026-03-10T11:30:00Z', ?1, 'signal', 'ignore',"
             " 'no_actionable_content', 'No actionable signal signal found.', '[\"no_actionable_content\"]', 1.0, 1)",
             {"message:" + std::to_string(id)});
    con.commit();
  }
  bool decided(std::int64_t id) {
    return con.scalar_int("SELECT 1 FROM intake_decisions WHERE source_ref = ?", {"message:" + std::to_string(id)})
        .has_value();
  }
};

TEST_F(FalseClosures, ReopensClosuresWithoutReasoningAndKeepsTheRemovedRow) {
  const auto plain = message("2026-03-10T10:00:00Z");
  const auto reasoned = message("2026-03-10T10:01:00Z");
  const auto remembered = message("2026-03-10T10:02:00Z");
  // The three messages are settled differently: plain is ignored without reasoning, reasoned is
  // ignored with it, and remembered has another decision. Just the first may be reopened.
  for (auto id : {plain, reasoned}) close_as_nothing(id);
  con.exec("INSERT INTO intake_reasoning (source_ref, source, model, summary, interpretation, decision_hint, confidence)"
           " VALUES (?, 'signal', 'small', 's', 'i', 'ignore', 0.9)",
           {"message:" + std::to_string(reasoned)});
  con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type, resolved)"
           " VALUES (?, 'signal', 'remember', 'remember_thread_context', 1)",
           {"message:" + std::to_string(remembered)});
  con.commit();

  EXPECT_EQ(is::recover_false_closures(con, ordered_json::object(), clock), 0);   // no local model
  EXPECT_EQ(is::recover_false_closures(con, cfg, clock, 0), 0);
  EXPECT_TRUE(decided(plain));

  EXPECT_EQ(is::recover_false_closures(con, cfg, clock), 1);
  EXPECT_FALSE(decided(plain));
  EXPECT_TRUE(decided(reasoned));
  EXPECT_TRUE(decided(remembered));
  // The deleted row lives on inside the receipt under recovered_decision, so what was undone can
  // still be read. The null retry time makes the message due at once.
  const ordered_json receipt = is::state(con, plain);
  EXPECT_EQ(receipt["status"], "recovered_uninterpreted");
  EXPECT_TRUE(receipt["retry_at"].is_null());
  EXPECT_EQ(receipt["source_revision"], 1);
  EXPECT_EQ(receipt["checked_at"], "2026-03-10T12:00:00Z");
  EXPECT_EQ(receipt["recovered_decision"]["action_type"], "no_actionable_content");
  EXPECT_EQ(receipt["recovered_decision"]["source_ref"], "message:" + std::to_string(plain));
  EXPECT_EQ(receipt["recovered_decision"]["confidence"], 1.0);
  EXPECT_TRUE(is::due(con, row(plain), clock));
  // The decision is gone after the first run, so a repeat finds no candidate.
  EXPECT_EQ(is::recover_false_closures(con, cfg, clock), 0);
}

TEST_F(FalseClosures, ChecksPermissionsWindowAndTransaction) {
  const auto quiet = message("2026-03-10T10:00:00Z", "mail");
  const auto old = message("2026-03-01T10:00:00Z");
  close_as_nothing(quiet);
  close_as_nothing(old);
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('mail', 1, 1, 0)");
  con.commit();
  // The window opens at noon on 7 March, 72 hours back. The message old lies before it; quiet lies
  // inside, but its source has proactive off.
  const ordered_json windowed = {{"local_model", {{"name", "small"}}}, {"processing", {{"lookback_hours", 72}}}};
  EXPECT_EQ(is::recover_false_closures(con, windowed, clock), 0);
  EXPECT_TRUE(decided(quiet));
  EXPECT_TRUE(decided(old));
  con.exec("UPDATE source_permissions SET proactive = 1");
  con.commit();
  EXPECT_EQ(is::recover_false_closures(con, windowed, clock), 1);
  EXPECT_FALSE(decided(quiet));
  EXPECT_TRUE(decided(old));

  con.begin();
  // The inner catch checks the message text and rethrows; without the rethrow EXPECT_THROW would
  // see no exception and fail.
  EXPECT_THROW(
      {
        try {
          is::recover_false_closures(con, cfg, clock);
        } catch (const util::ValueError& e) {
          EXPECT_STREQ(e.what(), "intake_recovery_requires_own_transaction");
          throw;
        }
      },
      util::ValueError);
  con.rollback();
}

TEST_F(FalseClosures, AlternatesNewestAndOldestWithTheTurnCounter) {
  std::vector<std::int64_t> ids;
  for (const char* ts : {"2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z",
                         "2026-03-10T11:00:00Z", "2026-03-10T11:30:00Z"}) {
    ids.push_back(message(ts));
    close_as_nothing(ids.back());
  }
  turn(2);   // turns 2, 3: the newest, then the oldest
  // Each recovered message uses up one turn within the call: turn 2 takes 11:30, turn 3 takes
  // 08:00, and the limit of 2 leaves the three between them closed.
  EXPECT_EQ(is::recover_false_closures(con, cfg, clock, 2), 2);
  EXPECT_FALSE(decided(ids[4]));
  EXPECT_FALSE(decided(ids[0]));
  EXPECT_TRUE(decided(ids[1]));
  EXPECT_TRUE(decided(ids[3]));
}

}  // namespace
}  // namespace kavio::intake
