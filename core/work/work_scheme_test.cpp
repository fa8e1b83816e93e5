/*
 * Exercises the work scheme end to end on a real SQLite file copied for each test, with a clock
 * that moves only when a test advances it. A typical test enqueues items, claims one, ends the
 * attempt with finish, retry or wait, and then reads the rows with plain SQL to see what was
 * stored. A lease expires only by advancing the clock past it, and the next claim runs the
 * recovery that closes the lapsed attempt, so some tests call take() purely for that effect.
 * Direct SQL writes are committed before the next claim or enqueue, because those open their own
 * transaction.
 */
#include "work/work_scheme.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "work/work_activity.hpp"
#include "work/work_testing.hpp"

namespace kavio::work {
namespace {

using nlohmann::ordered_json;
using store::Db;
using util::FixedClock;
using util::Span;

using testing::fo;

class WorkSchemeTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so dir must stay declared before db: the connection
  // then closes before the directory holding its file is removed.
  kavio::util::testing::TempDir dir;
  Db db = store::open_db(testing::fresh_db(dir));
  FixedClock clock{testing::at("2025-03-01T10:00:00Z")};

  // Leaves max_attempts at its default of 3, so one lapsed or failed attempt does not exhaust an
  // item made here. Tests that need a source, a duty, a dependency or another limit build their
  // own EnqueueRequest.
  std::int64_t add(const std::string& key, int priority = 3, std::optional<std::string> due = std::nullopt,
                   std::optional<std::string> resource = std::nullopt, std::string kind = "code_task") {
    EnqueueRequest r;
    r.key = key;
    r.kind = kind;
    r.goal = "Goal " + key;
    r.trigger = "owner_request";
    r.priority = priority;
    r.due_at = due;
    r.resource_key = resource;
    return enqueue(db, clock, r);
  }
  // Without an id the claim picks by rank; with one it is narrowed to that item. Either way
  // recovery runs first, and an empty result can mean that nothing is ready, that a resource is
  // held or that a back-off still runs.
  std::optional<WorkItem> take(std::optional<std::int64_t> id = std::nullopt, int lease = 1200) {
    ClaimRequest c;
    c.executor = "code";
    c.work_id = id;
    c.lease_seconds = lease;
    return claim(db, clock, c);
  }
  // The optional is dereferenced unchecked, so the id must name an existing row; result() below
  // also needs a result already stored.
  std::string state(std::int64_t id) { return *db.scalar_text("SELECT state FROM work_items WHERE id = ?", {id}); }
  ordered_json result(std::int64_t id) {
    return ordered_json::parse(*db.scalar_text("SELECT result FROM work_items WHERE id = ?", {id}));
  }
};

TEST_F(WorkSchemeTest, EnqueueIsIdempotentAndStillSupersedes) {
  EnqueueRequest r;
  r.key = "k1";
  r.kind = "source_review";
  r.goal = "Review";
  r.trigger = "first_review";
  r.source_ref = "graph:7";
  r.source_version = "v1";
  const auto a = enqueue(db, clock, r);
  EXPECT_EQ(enqueue(db, clock, r), a);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items"), 1);
  EXPECT_EQ(state(a), "ready");
  EXPECT_EQ(*db.scalar_text("SELECT payload FROM work_items WHERE id = ?", {a}), "{}");

  // Same key again, now with a newer version and supersede: the old item is
  // cancelled although nothing new is inserted.
  r.source_version = "v2";
  r.supersede = true;
  // The returned id belongs to the item this very call cancelled: its stored version v1 differs
  // from v2, and the key already exists, so no v2 item takes its place. An id from enqueue
  // therefore does not prove that open work exists.
  EXPECT_EQ(enqueue(db, clock, r), a);
  EXPECT_EQ(state(a), "cancelled");
  EXPECT_EQ(result(a), (ordered_json{{"status", "cancelled"}, {"reason", "source_changed"}, {"effect", "none"}}));
}

TEST_F(WorkSchemeTest, EnqueueRefusesBadArguments) {
  struct Case {
    int priority, max_attempts;
    const char* message;
  };
  // Each case sits just outside a bound: priorities index the five names, so 0 to 4 are valid, and
  // the retry limit runs from 1 to 10.
  for (const auto& c : {Case{-1, 3, "Unknown work priority"}, Case{5, 3, "Unknown work priority"},
                        Case{3, 0, "Retry limit must be between 1 and 10"},
                        Case{3, 11, "Retry limit must be between 1 and 10"}}) {
    EnqueueRequest r;
    r.key = "bad";
    r.kind = "x";
    r.priority = c.priority;
    r.max_attempts = c.max_attempts;
    try {
      enqueue(db, clock, r);
      ADD_FAILURE() << "accepted " << c.priority << "/" << c.max_attempts;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items"), 0);
  ClaimRequest c;
  c.lease_seconds = 3601;
  EXPECT_THROW(claim(db, clock, c), util::ValueError);
}

TEST_F(WorkSchemeTest, EmptyKindsClaimsNothingButCommitsRecovery) {
  const auto id = add("a");
  auto got = take(id, 10);
  ASSERT_TRUE(got);
  clock.advance(Span{.seconds = 11});
  ClaimRequest c;
  c.executor = "code";
  // An empty list is not the same as no list: without one the claim has no kind filter, while an
  // empty one matches no item. Recovery still commits, so the 10 second lease that lapsed at
  // second 11 is closed and its item is ready again.
  c.kinds = std::vector<std::string>{};
  EXPECT_FALSE(claim(db, clock, c));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(state(id), "ready");
  EXPECT_EQ(db.scalar_text("SELECT outcome FROM work_attempts WHERE id = ?", {got->attempt_id}), "lease_expired");
}

TEST_F(WorkSchemeTest, RankPutsDueFirstThenCreationThenId) {
  const auto no_due = add("no-due");
  clock.advance(Span{.seconds = 1});
  const auto late = add("late", 3, "2025-03-05T00:00:00Z");
  const auto early_b = add("early-b", 3, "2025-03-02T00:00:00Z");
  const auto early_a = add("early-a", 3, "2025-03-02T00:00:00Z");   // same instant, same second, higher id
  std::vector<std::int64_t> order;
  // Finishing each item before the next claim makes the ids come out in pure rank order; the loop
  // ends when nothing is left to claim. All four share priority 3, so only due date, creation time
  // and id decide. The item without a due date comes last although it was created a second
  // earlier.
  while (auto w = take()) {
    order.push_back(w->id);
    ASSERT_TRUE(finish(db, clock, *w));
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{early_b, early_a, late, no_due}));
}

// After four completed ordinary attempts the next claim is a reserve claim, which prefers a
// long-term item (priority 4) over a promised one (priority 2). An owner request still goes first,
// and completing it leaves the count at four, so the reserve claim is still open afterwards.
TEST_F(WorkSchemeTest, SeatRuleGivesLongTermItemAReserveClaim) {
  // Four completed ordinary attempts.
  for (int i = 0; i < 4; ++i) {
    add("ordinary" + std::to_string(i), 2);
    ASSERT_TRUE(finish(db, clock, *take()));
  }
  clock.advance(Span{.seconds = 1});
  const auto long_term = add("long", 4);
  clock.advance(Span{.seconds = 1});
  const auto promised = add("promised", 2);
  const auto owner = add("owner", 0);

  auto first = take();
  EXPECT_EQ(first->id, owner);   // owner requests keep their normal rank
  ASSERT_TRUE(finish(db, clock, *first));
  auto second = take();
  EXPECT_EQ(second->id, long_term);
  // A non-done end does not move the count: the next claim is still a reserve claim.
  ASSERT_TRUE(finish(db, clock, *second, fo("ready")));
  // The item went back to ready without being done, so the count is still four and the same
  // long-term item wins again over the promised one.
  auto third = take();
  EXPECT_EQ(third->id, long_term);
  ASSERT_TRUE(finish(db, clock, *third));   // fifth ordinary completion
  // A second long-term item gives the last claim a real choice; without it the promised item would
  // be the only candidate and would win under either rule.
  const auto long2 = add("long2", 4);
  (void)long2;
  EXPECT_EQ(take()->id, promised);   // normal rank again
}

TEST_F(WorkSchemeTest, ResourceKeyHoldsWhileLeaseLives) {
  const auto a = add("a", 3, std::nullopt, "mail:1");
  const auto b = add("b", 3, std::nullopt, "mail:1");
  auto first = take(std::nullopt, 60);
  ASSERT_EQ(first->id, a);
  // The second item is ready, but it shares the resource key with the running one, so the claim
  // finds nothing until that lease ends.
  EXPECT_FALSE(take());
  clock.advance(Span{.seconds = 61});
  auto second = take();
  ASSERT_TRUE(second);
  // Recovery interrupted the holder first; either item may now rank first.
  EXPECT_TRUE(second->id == a || second->id == b);
  EXPECT_EQ(db.scalar_text("SELECT outcome FROM work_attempts WHERE id = ?", {first->attempt_id}), "lease_expired");
}

TEST_F(WorkSchemeTest, LateFinishLosesAndRecoveryInterrupts) {
  EnqueueRequest r;
  r.key = "once";
  r.kind = "code_task";
  r.max_attempts = 1;
  const auto id = enqueue(db, clock, r);
  auto w = take(id, 30);
  clock.advance(Span{.seconds = 31});
  // The lease ended at second 30 and this is second 31, so the finish is refused and writes
  // nothing: the attempt stays open until recovery closes it.
  EXPECT_FALSE(finish(db, clock, *w));
  EXPECT_TRUE(db.query_one("SELECT finished_at FROM work_attempts WHERE id = ?", {w->attempt_id})->is_null("finished_at"));
  // The one allowed attempt is used up, so recovery blocks the item at its retry limit instead of
  // making it ready again.
  EXPECT_FALSE(take());   // recovery runs; exhausted item blocks
  auto row = *db.query_one("SELECT * FROM work_items WHERE id = ?", {id});
  EXPECT_EQ(row.get_text("state"), "blocked");
  EXPECT_EQ(row.get_text("waiting_reason"), "retry_limit");
  EXPECT_EQ(row.get_text("wake_condition"), "source_or_configuration_changed");
  auto att = ordered_json::parse(*db.scalar_text("SELECT result FROM work_attempts WHERE id = ?", {w->attempt_id}));
  EXPECT_EQ(att["status"], "interrupted");
  EXPECT_EQ(att["reason"], "lease_expired");
  // The run may have acted before its lease lapsed, so the effect is recorded as unknown, unlike
  // the "none" stored for an item cancelled before it was ever claimed.
  EXPECT_EQ(att["effect"], "unknown");
}

TEST_F(WorkSchemeTest, FailedValidatorCancelsItem) {
  const auto id = add("v");
  auto w = take();
  FinishOptions o;
  o.validator = [] { return false; };
  // False does not mean that nothing was written: a failed validator cancels the item and closes
  // the attempt, whereas a lapsed lease leaves both untouched.
  EXPECT_FALSE(finish(db, clock, *w, o));
  EXPECT_EQ(state(id), "cancelled");
  EXPECT_EQ(result(id)["reason"], "source_changed_during_inspection");
  EXPECT_EQ(db.scalar_text("SELECT outcome FROM work_attempts WHERE id = ?", {w->attempt_id}), "cancelled");
  // The attempt has already ended, which alone would give false; the exception shows that the
  // outcome name is checked before the lease.
  EXPECT_THROW(finish(db, clock, *w, fo("maybe")), util::ValueError);
}

TEST_F(WorkSchemeTest, CancelledDependencyCancelsDependent) {
  const auto parent = add("p");
  EnqueueRequest r;
  r.key = "child";
  r.kind = "code_task";
  r.depends_on = parent;
  const auto child = enqueue(db, clock, r);
  auto w = take();
  ASSERT_EQ(w->id, parent);   // the child waits for its dependency
  EXPECT_FALSE(take());
  // Ending an item as cancelled is an accepted outcome, so finish answers true. The dependent
  // could never see its dependency done, and is cancelled too rather than left waiting.
  ASSERT_TRUE(finish(db, clock, *w, fo("cancelled")));
  EXPECT_FALSE(take());
  EXPECT_EQ(state(child), "cancelled");
  EXPECT_EQ(result(child)["reason"], "duty_or_dependency_changed");
}

TEST_F(WorkSchemeTest, DutyFencesClaimAndFinish) {
  db.exec("INSERT INTO duty_assignments(id, template, title, created_at, next_due) VALUES('d1', 'connector_check',"
          " 'Check my connections', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')");
  // enqueue opens its own transaction and must not be called while this insert is still
  // uncommitted.
  db.commit();
  EnqueueRequest r;
  r.key = "duty:d1:1";
  r.kind = "connector_check";
  r.duty_id = "d1";
  r.duty_revision = 1;
  const auto id = enqueue(db, clock, r);
  auto w = take();
  ASSERT_TRUE(w);
  FinishOptions o;
  // FinishOptions keeps only a pointer to the result, so this object has to outlive the finish
  // call.
  const ordered_json res{{"worked", true}};
  o.result = &res;
  o.duty_next_due = "2025-03-02T10:00:00Z";
  ASSERT_TRUE(finish(db, clock, *w, o));
  auto duty = *db.query_one("SELECT * FROM duty_assignments WHERE id = 'd1'");
  EXPECT_EQ(duty.get_text("next_due"), "2025-03-02T10:00:00Z");
  EXPECT_EQ(duty.get_text("last_checked"), "2025-03-01T10:00:00Z");
  // The stored text has a space after the colon, which a plain dump() of the JSON value would not
  // produce; the comparison is on the exact text.
  EXPECT_EQ(duty.get_text("last_outcome"), "{\"worked\": true}");

  // A revised duty: the next round's item is withdrawn by recovery.
  r.key = "duty:d1:2";
  const auto next = enqueue(db, clock, r);
  // The new item is bound to revision 1, so raising the duty to 2 makes it stale. The first
  // round's item carries the same old revision but is already done, and keeps that state.
  db.exec("UPDATE duty_assignments SET revision = 2 WHERE id = 'd1'");
  db.commit();
  EXPECT_FALSE(take());
  EXPECT_EQ(state(next), "cancelled");
  EXPECT_EQ(state(id), "done");
}

TEST_F(WorkSchemeTest, WakeRestartsAttemptCount) {
  const auto id = add("w");
  auto w = take();
  const ordered_json res{{"status", "failed"}};
  ASSERT_TRUE(finish(db, clock, *w, fo("blocked", &res, "module_enabled")));
  // No waiting reason was passed, so it comes from the result's status. The next test's result
  // also has a reason, and there the reason is used.
  EXPECT_EQ(*db.scalar_text("SELECT waiting_reason FROM work_items WHERE id = ?", {id}), "failed");
  EXPECT_EQ(_attempt_count(db, id), 1);
  EXPECT_EQ(wake(db, clock, "other"), 0);
  EXPECT_EQ(wake(db, clock, "module_enabled"), 1);
  EXPECT_EQ(state(id), "ready");
  // The wake restarts the budget, so the attempt made before it no longer counts. With no reason
  // given, the wake condition is recorded as the reason in last_wake.
  EXPECT_EQ(_attempt_count(db, id), 0);
  auto contract = ordered_json::parse(*db.scalar_text("SELECT contract FROM work_items WHERE id = ?", {id}));
  EXPECT_EQ(contract["last_wake"]["reason"], "module_enabled");
  EXPECT_EQ(contract["last_wake"]["at"], "2025-03-01T10:00:00Z");
}

// A wait for something outside the item is not a failed attempt: past the
// retry limit it still ends at its instant, and retry at the limit does not.
TEST_F(WorkSchemeTest, AWaitEndsAtItsInstantEvenPastTheRetryLimit) {
  EnqueueRequest r;
  r.key = "w";
  r.kind = "code_task";
  r.goal = "Goal";
  r.trigger = "owner_request";
  r.max_attempts = 2;
  const auto id = enqueue(db, clock, r);
  const ordered_json pending{{"status", "waiting"}, {"reason", "plan_pending"}};
  // The waits double with each attempt: 60 seconds from 10:00, 120 from 10:10 and 240 from 10:20.
  // Each round advances ten minutes, which outlasts the longest of them.
  for (const char* wake_at : {"2025-03-01T10:01:00Z", "2025-03-01T10:12:00Z", "2025-03-01T10:24:00Z"}) {
    SCOPED_TRACE(wake_at);
    auto w = take(id);
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait(db, clock, *w, pending));
    const auto row = db.query_one("SELECT state, waiting_reason, wake_condition, wake_at FROM work_items WHERE id = ?", {id});
    EXPECT_EQ(row->get_text("state"), "blocked");
    EXPECT_EQ(row->get_text("waiting_reason"), "plan_pending");
    EXPECT_EQ(row->get_text("wake_condition"), "retry_at");
    EXPECT_EQ(row->get_text("wake_at"), wake_at) << "the back-off grows with every attempt made";
    EXPECT_FALSE(take(id)) << "not before its instant";
    clock.advance(Span{.minutes = 10});
  }
  auto w = take(id);
  ASSERT_TRUE(w);
  // Each wait restarted the budget, so this is failure one of two and the item can be claimed
  // again later; the next retry is the second and reaches the limit.
  ASSERT_TRUE(retry(db, clock, *w, pending));
  clock.advance(Span{.minutes = 10});
  auto last = take(id);
  ASSERT_TRUE(last);
  ASSERT_TRUE(retry(db, clock, *last, pending));
  EXPECT_EQ(*db.scalar_text("SELECT waiting_reason FROM work_items WHERE id = ?", {id}), "retry_limit");
}

TEST_F(WorkSchemeTest, HeartbeatExtendsOnlyALiveLease) {
  add("h");
  auto w = take(std::nullopt, 60);
  EXPECT_TRUE(heartbeat(db, clock, *w, 600));
  // The new lease counts from now, not from the old end: 10:00 plus 600 seconds gives 10:10, where
  // adding to the remaining 60 would give 10:11.
  EXPECT_EQ(*db.scalar_text("SELECT lease_until FROM work_items WHERE id = ?", {w->id}), "2025-03-01T10:10:00Z");
  clock.advance(Span{.seconds = 601});
  EXPECT_FALSE(heartbeat(db, clock, *w, 600));
  EXPECT_THROW(heartbeat(db, clock, *w, 0), util::ValueError);
}

TEST_F(WorkSchemeTest, ScopeLinksCallsRecordsParentAndNests) {
  const auto outer_id = add("outer", 1);
  add("inner", 3);
  auto outer = take(outer_id);
  EXPECT_FALSE(current_attempt_id(db));
  link_call(db, 1);   // outside a scope: nothing
  EXPECT_TRUE(current_valid(db, clock));
  {
    WorkContext scope(db, *outer);
    EXPECT_EQ(current_attempt_id(db), outer->attempt_id);
    // A second connection to the same file on this thread sees the scope.
    Db other = store::open_db(db.filename());
    EXPECT_EQ(current_attempt_id(other), outer->attempt_id);
    // Another database file does not.
    kavio::util::testing::TempDir dir2;
    Db elsewhere = store::open_db(testing::fresh_db(dir2));
    EXPECT_FALSE(current_attempt_id(elsewhere));
    EXPECT_TRUE(current_valid(elsewhere, clock));

    db.exec("INSERT INTO llm_calls(id, ts, brain, ok) VALUES(41, '2025-03-01T10:00:00Z', 'local', 1)");
    link_call(db, 41);
    // link_call only writes inside the caller's transaction, so the link must be committed here
    // before the claim below can open its own.
    db.commit();
    // The outer item is running, so the unrestricted claim can only get the inner one; its parent
    // is taken from the scope current on this thread.
    auto inner = take();
    ASSERT_TRUE(inner);
    EXPECT_EQ(db.scalar_text("SELECT parent_attempt_id FROM work_attempts WHERE id = ?", {inner->attempt_id}),
              outer->attempt_id);
    {
      WorkContext nested(db, *inner);
      EXPECT_EQ(current_attempt_id(db), inner->attempt_id);
    }
    EXPECT_EQ(current_attempt_id(db), outer->attempt_id);
    EXPECT_TRUE(current_valid(db, clock));
    {
      PublicationGuard guard(db, clock);
      EXPECT_TRUE(guard.valid());
      EXPECT_TRUE(db.in_transaction());
    }
    // The guard's block ended normally, so its destructor committed and released the writer lock.
    EXPECT_FALSE(db.in_transaction());
    clock.advance(Span{.seconds = 1201});
    // The scope is still current, but it does not prolong the 1200 second lease, so the attempt
    // stops being valid at second 1201.
    EXPECT_FALSE(current_valid(db, clock));
  }
  EXPECT_FALSE(current_attempt_id(db));
  EXPECT_EQ(db.scalar_text("SELECT attempt_id FROM work_model_calls WHERE call_id = 41"), outer->attempt_id);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_model_calls"), 1);
}

// A claim's scope file is live from the claim on, before any scope opens: a
// finish without a scope releases it, and so does the next claim once its item
// no longer runs under it. A scope asked to keep its file leaves it locked
// until the finish. A claim asked for no scope file makes none.
TEST_F(WorkSchemeTest, AClaimHoldsItsScopeFileUntilAFinishOrItsItemStopsRunning) {
  using Ids = std::vector<std::string>;
  const auto live = [&] { return _active_ids(db).second; };
  // None of these share a resource key or dependency, so an attempt left running on one does not
  // block claims on the others.
  const auto a = add("a"), b = add("b"), c = add("c"), d = add("d"), e = add("e"), f = add("f");

  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    const auto scoped = take(keep ? f : e);
    ASSERT_TRUE(scoped);
    const auto file = *activity_folder(db) / (scoped->attempt_id + ".json");
    {
      WorkContext scope(db, *scoped);
      if (keep) scope.keep_file_until_finish();
      EXPECT_EQ(live(), Ids{scoped->attempt_id});
    }
    EXPECT_EQ(live(), keep ? Ids{scoped->attempt_id} : Ids{});
    EXPECT_TRUE(finish(db, clock, *scoped, fo("done")));
    EXPECT_EQ(live(), Ids{});
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  const auto first = take(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(live(), Ids{first->attempt_id});
  EXPECT_TRUE(finish(db, clock, *first, fo("done")));
  EXPECT_EQ(live(), Ids{});

  const auto second = take(b, 60);
  ASSERT_TRUE(second);
  EXPECT_EQ(live(), Ids{second->attempt_id});
  clock.advance(Span{.seconds = 61});
  const auto third = take(c);   // its recovery ends the second's lease
  ASSERT_TRUE(third);
  // Only one of its three attempts is used, so the item is ready again, and the file of its lapsed
  // attempt no longer counts as live.
  EXPECT_EQ(state(b), "ready");
  EXPECT_EQ(live(), Ids{third->attempt_id});

  ClaimRequest bare;
  bare.executor = "code";
  bare.work_id = d;
  bare.scope_file = false;
  const auto fourth = claim(db, clock, bare);
  ASSERT_TRUE(fourth);
  // Only the third attempt is listed: the fourth runs on its lease alone and adds no live id.
  EXPECT_EQ(live(), Ids{third->attempt_id});
  EXPECT_FALSE(std::filesystem::exists(*activity_folder(db) / (fourth->attempt_id + ".json")));
}

TEST_F(WorkSchemeTest, ActivityJoinsCallsToAttempts) {
  add("a");
  auto w = take();
  db.exec("INSERT INTO llm_calls(id, ts, brain, ok, purpose) VALUES(1, '2025-03-01T10:00:00Z', 'local', 1, 'x')");
  db.exec("INSERT INTO llm_calls(id, ts, brain, ok, purpose) VALUES(2, '2025-03-01T10:00:01Z', 'local', 0, 'y')");
  {
    WorkContext scope(db, *w);
    link_call(db, 2);
  }
  db.commit();
  // Calls come newest first, so a limit of one returns call 2 and names it as next_before. Passing
  // that value back excludes it, and the second page holds only call 1.
  auto rec = activity(db, 1);
  ASSERT_EQ(rec["calls"].size(), 1u);
  EXPECT_EQ(rec["calls"][0]["id"], 2);
  EXPECT_EQ(rec["calls"][0]["attempt_id"], w->attempt_id);
  EXPECT_EQ(rec["calls"][0]["executor"], "code");
  EXPECT_EQ(rec["next_before"], 2);
  auto page2 = activity(db, 100, 2);
  ASSERT_EQ(page2["calls"].size(), 1u);
  // Call 1 was never linked; it is still listed, with a null attempt.
  EXPECT_TRUE(page2["calls"][0]["attempt_id"].is_null());
  EXPECT_TRUE(page2["next_before"].is_null());
  EXPECT_EQ(page2["attempts"][0]["goal"], "Goal a");
  EXPECT_EQ(page2["priorities"].size(), 5u);
}

}  // namespace
}  // namespace kavio::work
