/*
 * Runs the lifecycle functions against a fresh SQLite database and checks both what a call returns
 * and what it leaves in the journal. Most tests create a lifecycle through the fixture, move it,
 * then compare the row from get with the events from history, since the two must stay in step.
 * Refusals are compared by exact message, and the state or event count is often read again to show
 * that nothing was written. Time comes from a fixed clock at 08:00:00Z, so the limits on schedules
 * and expiry can be tested to the second.
 */
#include "response/response_lifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::response {
namespace {

// Each test gets its own temporary directory and database copy, so ids such as "x" or "r" can be
// reused between tests. The directory is declared before the connection because members are
// destroyed in reverse order: the database closes before its directory goes.
class Lifecycle : public ::testing::Test {
 protected:
  // Returns the text of a LifecycleError, or "" when the call went through, so comparing with ""
  // asserts success. Other exceptions, such as a database error, are not caught here and fail the
  // test.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const LifecycleError& e) {
      return e.what();
    }
    return "";
  }
  LifecycleRecord make(const std::string& id, CreateArgs args = {}) { return create(con, clock, id, "response", "notify", args); }
  LifecycleRecord move(const std::string& id, const std::string& to, TransitionArgs args = {}) {
    return transition(con, clock, id, to, "test_move", args);
  }
  // Creation writes one event at version 1 and each transition adds one event and one version, so
  // after those this count should equal state_version.
  long long events(const std::string& id) {
    return *con.scalar_int("SELECT COUNT(*) FROM response_lifecycle_events WHERE lifecycle_id = ?", {id});
  }
  TransitionArgs delivery(const std::string& ref) {
    TransitionArgs a;
    a.delivery_ref = ref;
    return a;
  }
  TransitionArgs outcome(const std::string& ref) {
    TransitionArgs a;
    a.outcome_ref = ref;
    return a;
  }

  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-01-05T08:00:00Z")};
};

TEST_F(Lifecycle, CreateWritesRowAndCreatedEvent) {
  CreateArgs a;
  // The evidence is stripped before duplicates are dropped: " a ", "c", "a" becomes "a", "c".
  a.evidence_refs = {" a ", "c", "a"};
  a.option_ref = "opt.1";
  auto r = make(" l1 ", a);
  EXPECT_EQ(r.lifecycle_id, "l1");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.state_version, 1);
  EXPECT_EQ(r.evidence_refs, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.created_at, "2026-01-05T08:00:00Z");
  EXPECT_FALSE(r.delivery_ref);
  auto h = history(con, "l1");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].event_kind, "created");
  EXPECT_EQ(h[0].sequence, 1);
  EXPECT_FALSE(h[0].from_state);
  EXPECT_EQ(h[0].reason_code, "created");
  EXPECT_EQ(h[0].option_ref, "opt.1");
  EXPECT_EQ(*con.scalar_text("SELECT evidence_refs FROM response_lifecycles"), "[\"a\",\"c\"]");
  EXPECT_FALSE(con.in_transaction());
  // A repeated id is caught by the database, not by a lifecycle check, so the error is a
  // SqliteError. The event count stays at 1, which shows that the failed create leaves no journal
  // entry behind.
  EXPECT_THROW(make("l1"), store::SqliteError);
  EXPECT_EQ(events("l1"), 1);
}

TEST_F(Lifecycle, CreateRefusals) {
  struct Case {
    std::string id, kind, subject;
    CreateArgs args;
    std::string message;
  };
  CreateArgs delivered;
  delivered.initial_state = "delivered";
  // The schedule equals the clock's time. It must be strictly later, so this is refused, while
  // 08:00:01 is accepted at the end of the test.
  CreateArgs now_scheduled;
  now_scheduled.initial_state = "scheduled";
  now_scheduled.scheduled_for = "2026-01-05T08:00:00Z";
  CreateArgs unscheduled;
  unscheduled.initial_state = "scheduled";
  CreateArgs month;
  month.expires_at = "2026-1-05T08:00:00Z";
  CreateArgs hour;
  hour.scheduled_for = "2026-01-05T8:00:00Z";
  // This is the same instant as 08:00:00Z, yet it is refused: the text must end in Z. The month
  // and hour cases do end in Z and fail on their missing leading zero instead, with a different
  // message.
  CreateArgs offset;
  offset.expires_at = "2026-01-05T08:00:00+00:00";
  CreateArgs blank_evidence;
  blank_evidence.evidence_refs = {"a", " "};
  CreateArgs blank_option;
  blank_option.option_ref = "";
  const std::vector<Case> cases{
      {" ", "response", "s", {}, "lifecycle_id is required"},
      {"x", "response", "", {}, "subject is required"},
      {"x", "job", "s", {}, "unknown lifecycle_kind: job"},
      {"x", "response", "s", delivered, "invalid initial state: delivered"},
      {"x", "response", "s", now_scheduled, "scheduled_for must be later than now"},
      {"x", "response", "s", unscheduled, "scheduled requires scheduled_for"},
      {"x", "response", "s", month, "expires_at must use canonical UTC ISO8601 form"},
      {"x", "response", "s", hour, "scheduled_for must use canonical UTC ISO8601 form"},
      {"x", "response", "s", offset, "expires_at must be a UTC ISO8601 instant ending in Z"},
      {"x", "response", "s", blank_evidence, "evidence reference is required"},
      {"x", "response", "s", blank_option, "option_ref is required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { create(con, clock, c.id, c.kind, c.subject, c.args); }), c.message) << c.message;
  // None of the refused creates may leave a row, whichever argument was at fault.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM response_lifecycles"), 0);
  now_scheduled.scheduled_for = "2026-01-05T08:00:01Z";
  EXPECT_EQ(make("s1", now_scheduled).state, "scheduled");
}

TEST_F(Lifecycle, MoveTable) {
  // Every (from, to) pair against the table: refused moves change nothing.
  int n = 0;
  for (const auto& from : STATES()) {
    for (const auto& to : STATES()) {
      const std::string id = "m" + std::to_string(n++);
      // Reach `from` honestly.
      CreateArgs args;
      // Expiry equal to now makes a move to expired acceptable at once, without advancing the
      // clock.
      args.expires_at = "2026-01-05T08:00:00Z";
      if (from == "awaiting_clarification" || from == "scheduled") {
        args.initial_state = from;
        if (from == "scheduled") args.scheduled_for = "2026-01-06T08:00:00Z";
      }
      make(id, args);
      if (from == "in_progress") move(id, "in_progress");
      if (from == "delivered") move(id, "delivered", delivery("recommendation:1"));
      // A reversed start is reached through completed, so it has three events: created, completed,
      // reversed. The outcome given here is the same one offered again below.
      if (from == "completed" || from == "reversed") move(id, "completed", outcome("outcome:1"));
      if (from == "reversed") move(id, "reversed");
      if (from == "expired") move(id, "expired");
      if (from == "failed") {
        TransitionArgs f;
        f.failure = "push failed";
        move(id, "failed", f);
      }
      // Stops the test if the path above did not reach the wanted state, since the table check
      // would then be about another pair.
      ASSERT_EQ(get(con, id)->state, from);
      const auto before = *get(con, id);
      TransitionArgs a;
      // These arguments meet the demands of each target state at once, and the references repeat
      // those set on the way. A refusal can therefore come only from the transition table, not
      // from a missing or changed value.
      a.scheduled_for = "2026-01-06T09:00:00Z";
      a.delivery_ref = "recommendation:1";
      a.outcome_ref = "outcome:1";
      a.failure = "boom";
      const bool allowed = ALLOWED_TRANSITIONS().at(from).count(to) > 0;
      const std::string msg = refusal([&] { move(id, to, a); });
      if (allowed) {
        EXPECT_EQ(msg, "") << from << " -> " << to;
        EXPECT_EQ(get(con, id)->state, to);
        EXPECT_EQ(get(con, id)->state_version, before.state_version + 1);
      } else {
        EXPECT_EQ(msg, "cannot move " + from + " to " + to);
        EXPECT_EQ(get(con, id)->state_version, before.state_version);
        // A refused move must not add an event either. For a lifecycle that was completed and then
        // reversed, both numbers stay at 3.
        EXPECT_EQ(events(id), before.state_version);
      }
      EXPECT_FALSE(con.in_transaction());
    }
  }
  make("u");
  EXPECT_EQ(refusal([&] { move("u", "done"); }), "unknown lifecycle state: done");
  EXPECT_THROW(move("nobody", "pending"), LifecycleNotFound);
  EXPECT_EQ(refusal([&] { move("nobody", "pending"); }), "no lifecycle nobody");
}

// Each target here may be reached from pending, so a refusal comes from the arguments and not from
// the transition table.
TEST_F(Lifecycle, TruthChecks) {
  TransitionArgs early;
  early.expires_at = "2026-01-05T08:00:01Z";
  // Expiry is allowed from the very second of expires_at: 08:00:00 passes with the clock at
  // 08:00:00, while 08:00:01 is still too early.
  TransitionArgs on_time;
  on_time.expires_at = "2026-01-05T08:00:00Z";
  TransitionArgs past;
  past.scheduled_for = "2026-01-05T07:59:59Z";
  // A failure text of blanks counts as no description.
  TransitionArgs blank_failure;
  blank_failure.failure = "  ";
  struct Case {
    std::string to;
    TransitionArgs args;
    std::string message;
  };
  const std::vector<Case> cases{
      {"delivered", {}, "delivered requires delivery_ref"},
      {"completed", {}, "completed requires outcome_ref"},
      {"scheduled", {}, "scheduled requires scheduled_for"},
      {"scheduled", past, "scheduled_for must be later than now"},
      {"expired", {}, "expired requires expires_at"},
      {"expired", early, "a lifecycle cannot expire before expires_at"},
      {"failed", blank_failure, "failed requires a failure description"},
      {"expired", on_time, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    make(id);
    EXPECT_EQ(refusal([&] { move(id, c.to, c.args); }), c.message) << c.to;
    // The last case has an empty message and succeeds, so the unchanged state is checked only for
    // the refusals.
    if (!c.message.empty()) {
      EXPECT_EQ(get(con, id)->state, "pending");
      EXPECT_EQ(events(id), 1);
    }
  }
}

// A reference, once set, may be repeated or left out but not changed. The one exception is the
// outcome, which a reversal may replace.
TEST_F(Lifecycle, ReferencesAreStableAndOutcomesReplaceOnlyOnReversal) {
  make("r");
  move("r", "in_progress", delivery("recommendation:5"));
  EXPECT_EQ(refusal([&] { move("r", "delivered", delivery("recommendation:6")); }),
            "delivery_ref is already recommendation:5; refusing to retarget it");
  EXPECT_EQ(get(con, "r")->state, "in_progress");
  // No delivery reference is passed, so the one stored by the move to in_progress is kept and also
  // meets the demand of delivered.
  EXPECT_EQ(move("r", "delivered").delivery_ref, "recommendation:5");
  EXPECT_EQ(move("r", "completed", outcome("outcome:a")).outcome_ref, "outcome:a");
  EXPECT_EQ(move("r", "reversed", outcome("outcome:b")).outcome_ref, "outcome:b");

  make("k");
  move("k", "delivered", delivery("recommendation:1"));
  move("k", "completed", outcome("outcome:a"));
  // A reversal without a new outcome keeps the old one instead of clearing it.
  auto kept = move("k", "reversed");
  EXPECT_EQ(kept.outcome_ref, "outcome:a");

  make("o");
  // An outcome can be recorded before completion, and it is fixed from then on: completing with
  // another one is refused.
  move("o", "in_progress", outcome("outcome:x"));
  EXPECT_EQ(refusal([&] { move("o", "completed", outcome("outcome:y")); }),
            "outcome_ref is already outcome:x; refusing to retarget it");

  CreateArgs with_option;
  with_option.option_ref = "opt.1";
  make("p", with_option);
  TransitionArgs other;
  other.option_ref = "opt.2";
  EXPECT_EQ(refusal([&] { move("p", "in_progress", other); }),
            "option_ref is already opt.1; refusing to retarget it");
}

TEST_F(Lifecycle, FailureClearsOnLeavingAndEvidenceMerges) {
  CreateArgs a;
  a.evidence_refs = {"a", "c"};
  make("f", a);
  TransitionArgs f;
  f.failure = " push failed ";
  // New evidence is appended to the old and duplicates are dropped: "a", "c" merged with "b", "a"
  // gives "a", "c", "b". The result is not sorted.
  f.evidence_refs = {"b", "a"};
  EXPECT_EQ(move("f", "failed", f).failure, "push failed");
  EXPECT_EQ(get(con, "f")->evidence_refs, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(refusal([&] { move("f", "failed", f); }), "cannot move failed to failed");
  // Leaving failed empties the failure on the row, but the journal entry of the failed move keeps
  // its text, as checked below.
  EXPECT_EQ(move("f", "pending").failure, "");
  auto h = history(con, "f");
  ASSERT_EQ(h.size(), 3u);
  for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].sequence, static_cast<long long>(i + 1));
  EXPECT_EQ(h[1].from_state, "pending");
  EXPECT_EQ(h[1].failure, "push failed");
  EXPECT_EQ(h[2].from_state, "failed");
  EXPECT_EQ(get(con, "f")->state_version, 3);
}

// A suppressed delivery puts the lifecycle back to pending and names the delivery only in the
// journal. The row's delivery_ref stays empty, so a later notice can still set its own.
TEST_F(Lifecycle, SuppressedDelivery) {
  CreateArgs s;
  s.initial_state = "scheduled";
  s.scheduled_for = "2026-01-05T09:00:00Z";
  make("s", s);
  auto r = record_suppressed_delivery(con, clock, "s", "spontaneous_off", "recommendation:7");
  EXPECT_EQ(r.state, "pending");
  EXPECT_FALSE(r.delivery_ref);
  EXPECT_EQ(r.scheduled_for, "2026-01-05T09:00:00Z");
  auto h = history(con, "s");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].event_kind, "delivery_suppressed");
  EXPECT_EQ(h[1].delivery_ref, "recommendation:7");
  EXPECT_EQ(h[1].reason_code, "spontaneous_off");
  // Suppressing from pending stays in pending, which an ordinary transition would refuse. The
  // second call also uses another reference, which is accepted because the first was never stored
  // on the row.
  EXPECT_EQ(record_suppressed_delivery(con, clock, "s", "again", "recommendation:8").state, "pending");
  EXPECT_EQ(refusal([&] { record_suppressed_delivery(con, clock, "s", "x", " "); }), "delivery_ref is required");

  make("ip");
  move("ip", "in_progress");
  EXPECT_THROW(record_suppressed_delivery(con, clock, "ip", "x", "recommendation:1"), InvalidTransition);
  EXPECT_EQ(refusal([&] { record_suppressed_delivery(con, clock, "ip", "x", "recommendation:1"); }),
            "delivery suppression cannot move in_progress to pending");
  // The two events are the creation and the move to in_progress; the refused suppressions add
  // none.
  EXPECT_EQ(events("ip"), 2);
}

TEST_F(Lifecycle, DueAndExpiry) {
  CreateArgs due;
  due.initial_state = "scheduled";
  due.scheduled_for = "2026-01-05T08:00:30Z";
  make("due", due);
  CreateArgs stale = due;
  // This one is due at 08:00:30 and expires at 08:01:00, so at 08:02 both times have passed.
  // Expiry wins: it is left out of the due list and swept.
  stale.expires_at = "2026-01-05T08:01:00Z";
  make("stale", stale);
  CreateArgs gone;
  gone.expires_at = "2026-01-05T07:00:00Z";
  make("gone", gone);   // already past: accepted, expired by the sweep
  // Shares the past expiry of "gone" but is completed first, which shows that the sweep leaves a
  // finished lifecycle alone.
  make("done", gone);
  move("done", "completed", outcome("outcome:1"));
  CreateArgs later = due;
  later.scheduled_for = "2026-01-05T10:00:00Z";
  make("later", later);

  clock.advance({.minutes = 2});
  auto listed = list_due(con, clock);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].lifecycle_id, "due");
  EXPECT_EQ(get(con, "due")->state, "scheduled");   // listing advances nothing
  // The sweep returns the ids it expired. Here "gone" comes before "stale" although it was created
  // later.
  EXPECT_EQ(expire_due(con, clock), (std::vector<std::string>{"gone", "stale"}));
  EXPECT_EQ(get(con, "stale")->state, "expired");
  EXPECT_EQ(history(con, "stale").back().reason_code, "lifecycle_expired");
  EXPECT_EQ(get(con, "done")->state, "completed");
  // A second sweep at the same time finds nothing, because the expired lifecycles have already
  // left the states it looks for.
  EXPECT_TRUE(expire_due(con, clock).empty());
  EXPECT_EQ(refusal([&] { list_due(con, clock, 0); }), "limit must be positive");
  EXPECT_EQ(refusal([&] { expire_due(con, clock, 0); }), "limit must be positive");
}

TEST_F(Lifecycle, VersionCountsChanges) {
  make("v");
  for (int i = 0; i < 3; ++i) {
    move("v", "in_progress");
    move("v", "pending");
  }
  auto r = *get(con, "v");
  // One creation and three rounds of two moves give 1 + 3 * 2 = 7.
  EXPECT_EQ(r.state_version, 7);
  auto h = history(con, "v");
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h.back().sequence, 7);
  // Reading an unknown id is not an error: history is empty and get has no value, whereas
  // transition throws.
  EXPECT_TRUE(history(con, "nobody").empty());
  EXPECT_FALSE(get(con, "nobody"));
}

TEST_F(Lifecycle, JoinedTransitionCommitsWithTheCaller) {
  make("j");
  con.begin_immediate();
  // The final true makes the transition write inside the transaction opened above. It must still
  // be open afterwards, and the rollback must then undo both the row change and its event.
  transition(con, clock, "j", "in_progress", "joined", {}, true);
  EXPECT_TRUE(con.in_transaction());
  con.rollback();
  EXPECT_EQ(get(con, "j")->state, "pending");
  EXPECT_EQ(events("j"), 1);
}

}  // namespace
}  // namespace kavio::response
