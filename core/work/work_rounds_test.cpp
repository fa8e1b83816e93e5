/*
 * Runs job rounds against a fresh database and a hand-moved clock, covering retries, blocking,
 * release, coalescing, continuations and claims that enqueue their own item. A failure is played
 * as the runner would: claim through scheduled_attempt, build a receipt with inspect, then pass it
 * to retry. Since time moves when a test advances it and not otherwise, the expected wake instants
 * are exact and the order of advances and ticks matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/tally.hpp"
#include "util/errors.hpp"
#include "work/work_receipts.hpp"
#include "work/work_scheme.hpp"
#include "work/work_testing.hpp"

namespace kavio::work {
namespace {

using nlohmann::ordered_json;
using store::Db;
using util::FixedClock;
using util::Span;

using testing::fo;

class WorkRoundsTest : public ::testing::Test {
 protected:
  // Declared before db so that the directory exists when the database is opened and is removed
  // after it is closed.
  kavio::util::testing::TempDir dir;
  Db db = store::open_db(testing::fresh_db(dir));
  FixedClock clock{testing::at("2025-03-01T10:00:00Z")};

  // The row must exist, as the query result is dereferenced unchecked. An SQL NULL comes back as
  // an empty optional, which the tests use to check for a missing wake_at.
  std::optional<std::string> col(std::int64_t id, const char* name) {
    return db.query_one("SELECT * FROM work_items WHERE id = ?", {id})->opt_text(name);
  }
  // The runner's side of a failed round.
  void fail_round(const WorkItem& w) {
    const auto receipt = inspect(db, w, 1, nullptr, &clock);
    // With exit code 1 the receipt reads failed, job_failed and bounded_retry. retry must accept
    // it, so w has to be a round that is still claimed.
    ASSERT_TRUE(retry(db, clock, w, receipt));
  }
};

// The waits grow from 60 to 120 seconds: a failure at 10:00 is due again at 10:01, the next one at
// 10:03, and the third in a row blocks the item with no wake instant.
TEST_F(WorkRoundsTest, ThreeFailuresBackOffThenBlockUntilConfigurationChanges) {
  auto r1 = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->kind, "scheduled_job");
  EXPECT_EQ(r1->goal, "Run work");
  EXPECT_EQ(r1->resource_key, "job:work");
  EXPECT_EQ(r1->contract()["next_step"], "reconcile_current_sources");
  const auto id = r1->id;
  fail_round(*r1);
  EXPECT_EQ(col(id, "waiting_reason"), "transient_failure");
  EXPECT_EQ(col(id, "wake_condition"), "retry_at");
  EXPECT_EQ(col(id, "wake_at"), "2025-03-01T10:01:00Z");
  EXPECT_EQ(scheduled_wakes(db).at("work"), testing::at("2025-03-01T10:01:00Z"));

  // One second short of the wait claims nothing, and the next second does: the due instant itself
  // counts as ready.
  clock.advance(Span{.seconds = 59});
  EXPECT_FALSE(scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-1"));
  clock.advance(Span{.seconds = 1});
  auto r2 = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-1");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->id, id);
  fail_round(*r2);
  EXPECT_EQ(col(id, "wake_at"), "2025-03-01T10:03:00Z");

  clock.advance(Span{.seconds = 120});
  auto r3 = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-1");
  ASSERT_TRUE(r3);
  fail_round(*r3);
  EXPECT_EQ(col(id, "state"), "blocked");
  EXPECT_EQ(col(id, "waiting_reason"), "retry_limit");
  EXPECT_EQ(col(id, "wake_condition"), "source_or_configuration_changed");
  EXPECT_FALSE(col(id, "wake_at"));
  EXPECT_FALSE(scheduled_wakes(db).count("work"));

  // Passing time alone does not release this block, because no OutsideInputs is given and the
  // version is still cfg-1.
  clock.advance(Span{.hours = 5});
  EXPECT_FALSE(scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-1"));
  EXPECT_FALSE(scheduled_attempt(db, clock, "work"));   // no version known: no wake either

  // A configuration change wakes it and the count starts afresh.
  auto r4 = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "cfg-2");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->id, id);
  // The attempt of this claim is the one counted; the three failures before the wake no longer
  // are.
  EXPECT_EQ(_attempt_count(db, id), 1);
  EXPECT_EQ(col(id, "source_version"), "cfg-2");
  EXPECT_EQ(r4->contract()["last_wake"]["reason"], "source_or_configuration_changed");
  // The same row served all four rounds, so neither a retry nor a wake created a new item.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items"), 1);
}

TEST_F(WorkRoundsTest, AuthenticationRecoveryWakesBlockedRounds) {
  for (int i = 0; i < 3; ++i) {
    auto r = scheduled_attempt(db, clock, "messages");
    ASSERT_TRUE(r);
    fail_round(*r);
    // 200 seconds exceed both the 60 and the 120 second wait, so the next pass can claim again
    // without waiting for an exact instant.
    clock.advance(Span{.seconds = 200});
  }
  // One job is blocked, hence one wake. The following claim passes neither version nor wake
  // reason, so it succeeds through this wake alone.
  EXPECT_EQ(wake_after_authentication_restored(db, clock), 1);
  auto r = scheduled_attempt(db, clock, "messages");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contract()["last_wake"]["reason"], "model_authentication_restored");
}

TEST_F(WorkRoundsTest, AnOutsideInputRoundAtItsRetryLimitIsReleasedByNewInputOrAfterAnHour) {
  // Records the instant handed to the callback, to show that it is asked about input since the
  // block.
  util::Instant asked_since{};
  bool new_input = false;
  const OutsideInputs outside{[&](util::Instant since) {
    asked_since = since;
    return new_input;
  }};
  // Fails at 10:00:00, 10:03:20 and 10:06:40, and leaves the clock at 10:10:00, so the hour of
  // waiting runs to 11:06:40. An ASSERT inside ends this lambda, not the test around it.
  auto block = [&] {
    for (int i = 0; i < 3; ++i) {
      auto r = scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside);
      ASSERT_TRUE(r);
      fail_round(*r);
      clock.advance(Span{.seconds = 200});
    }
  };
  block();
  const auto id = *db.scalar_int("SELECT id FROM work_items");
  const auto blocked_at = *util::parse_iso_utc(*db.scalar_text("SELECT MAX(finished_at) FROM work_attempts"));
  // This tick releases nothing but has a side effect the next lines rely on: it stores the wake
  // instant, which scheduled_wakes and the status line then report.
  EXPECT_FALSE(scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside));
  EXPECT_EQ(asked_since, blocked_at);
  EXPECT_EQ(col(id, "wake_at"), util::iso_utc(blocked_at + std::chrono::hours(1)));
  EXPECT_EQ(scheduled_wakes(db).at("messages"), blocked_at + std::chrono::hours(1));
  auto round = blocked_round(db, "messages");
  ASSERT_TRUE(round);
  EXPECT_EQ(round->failed_runs, 3);
  EXPECT_EQ(blocked_round_line(*round, "Europe/Berlin"), "messages: waiting after 3 failed runs; retrying at 12:06");
  EXPECT_FALSE(scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v"))
      << "without the outside rule the version alone decides";

  // New input releases it at once.
  new_input = true;
  // The clock still stands at 10:10:00, well before the hour is up, so the release can come from
  // the callback alone.
  auto r = scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contract()["last_wake"]["reason"], "new_input_arrived");
  fail_round(*r);

  // Without new input, an hour after the block.
  new_input = false;
  clock.advance(Span{.seconds = 200});
  // Together with the failure just above, these two make three since the last wake. The last falls
  // at 10:16:40, which blocks the item again.
  for (int i = 0; i < 2; ++i) {
    r = scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside);
    ASSERT_TRUE(r);
    fail_round(*r);
    clock.advance(Span{.seconds = 200});
  }
  EXPECT_EQ(col(id, "waiting_reason"), "retry_limit");
  EXPECT_FALSE(scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside));
  // Moves the clock from 10:20:00 to 11:20:00, past the release instant of 11:16:40.
  clock.advance(Span{.seconds = 3600});
  r = scheduled_attempt(db, clock, "messages", "scheduled_or_cli_job", "v", std::nullopt, &outside);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contract()["last_wake"]["reason"], "retry_wait_elapsed");

  // A job of the database keeps its rule: no time and no file releases it.
  for (int i = 0; i < 3; ++i) {
    auto w = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "v");
    ASSERT_TRUE(w);
    fail_round(*w);
    clock.advance(Span{.seconds = 200});
  }
  clock.advance(Span{.hours = 5});
  EXPECT_FALSE(scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "v"));
  // No wake instant was stored, since scheduled_attempt writes one just when it is given outside
  // inputs; the line therefore names no time.
  EXPECT_EQ(blocked_round_line(*blocked_round(db, "work"), "UTC"), "work: waiting after 3 failed runs; waiting for new input");
}

// Leftover items must shrink to the oldest, and further ticks must neither add items nor start
// attempts beside a running round.
TEST_F(WorkRoundsTest, TenRunsLeaveOneOpenItem) {
  // Ten leftover pending rounds of one job (ticks that never ran).
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    EnqueueRequest r;
    r.key = "job:plan-calendar:" + std::to_string(i);
    r.kind = "scheduled_job";
    r.goal = "Run plan-calendar";
    r.trigger = "scheduled_or_cli_job";
    r.source_ref = "job:plan-calendar";
    r.resource_key = "job:plan-calendar";
    r.ready_at = "2025-03-01T11:00:00Z";   // not yet claimable
    ids.push_back(enqueue(db, clock, r));
    // Spaces the items one second apart, so creation time settles that ids[0] is the oldest and
    // the one to be kept.
    clock.advance(Span{.seconds = 1});
  }
  // The first call cancels nine items and the others find a single one. None claims it before
  // 11:00, and none enqueues a new round, as an open item exists.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(scheduled_attempt(db, clock, "plan-calendar"));
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items WHERE state IN ('ready', 'running', 'blocked')"), 1);
  EXPECT_EQ(col(ids[0], "state"), "ready");
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(col(ids[i], "state"), "cancelled");
    EXPECT_EQ(ordered_json::parse(*col(ids[i], "result"))["reason"], "coalesced_into:" + std::to_string(ids[0]));
  }

  // Ten runs while the kept round runs: every one claims nothing.
  clock.advance(Span{.hours = 1});
  auto live = scheduled_attempt(db, clock, "plan-calendar");
  ASSERT_TRUE(live);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(scheduled_attempt(db, clock, "plan-calendar"));
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items WHERE state IN ('ready', 'running', 'blocked')"), 1);
  // One attempt in total: neither the ticks before 11:00 nor those during the running round left
  // an attempt row behind.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_attempts"), 1);
}

TEST_F(WorkRoundsTest, ContinuationWaitsForItsParentAndIsUnique) {
  auto round = scheduled_attempt(db, clock, "worker");
  ASSERT_TRUE(round);
  const auto cont = request_continuation(db, clock, "worker", *round);
  EXPECT_EQ(request_continuation(db, clock, "worker", *round), cont);
  // The continuation is ready by state, but its depends_on names a round that is not done, so the
  // wake query passes over it.
  EXPECT_FALSE(scheduled_wakes(db).count("worker"));   // parent still running
  const ordered_json receipt{{"status", "inspected"}};
  ASSERT_TRUE(finish(db, clock, *round, fo("done", &receipt)));
  // The delay counts from the request at 10:00:00, not from the parent's finish, and the instant
  // shows once the parent is done.
  EXPECT_EQ(scheduled_wakes(db).at("worker"), testing::at("2025-03-01T10:00:05Z"));

  // The waiting continuation counts as the job's open item, so this tick enqueues no separate
  // round beside it.
  EXPECT_FALSE(scheduled_attempt(db, clock, "worker"));   // not ready for 5 s
  clock.advance(Span{.seconds = 5});
  auto next = scheduled_attempt(db, clock, "worker");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, cont);
  EXPECT_EQ(next->trigger, "bounded_continuation");
  EXPECT_EQ(next->goal, "Continue worker");
  EXPECT_EQ(next->contract()["next_step"], "select_next_eligible");
  EXPECT_EQ(next->parent_work_id, round->id);

  // A round whose finish is refused asks for no continuation (the runner's rule).
  clock.advance(Span{.seconds = 3601});
  EXPECT_FALSE(finish(db, clock, *next));
}

// Covers enqueue_first in three cases: an item ready now, one ready later and one that enqueue
// refuses. Enqueue and claim share a transaction, so the number of commits and the rows left
// behind show whether they stayed together.
TEST_F(WorkRoundsTest, AnItemEnqueuedByItsClaimIsOneCommitAndAFailedEnqueueLeavesNothing) {
  // A ready item of the same kind, older: the claim takes the one it enqueued.
  EnqueueRequest older;
  older.key = "older";
  older.kind = "thread_care";
  older.goal = "Review";
  older.trigger = "test";
  const auto older_id = enqueue(db, clock, older);
  EnqueueRequest now = older;
  now.key = "now";
  ClaimRequest claim_now;
  claim_now.executor = "test";
  // The older item matches this kind as well, so the filter by itself would let the claim take it.
  claim_now.kinds = std::vector<std::string>{"thread_care"};
  claim_now.enqueue_first = &now;
  const auto commits = store::commits_made();
  const auto taken = claim(db, clock, claim_now);
  ASSERT_TRUE(taken);
  EXPECT_EQ(store::commits_made() - commits, 1u);
  EXPECT_NE(taken->id, older_id);
  EXPECT_EQ(taken->work_key, "now");
  EXPECT_EQ(col(taken->id, "state"), "running");
  EXPECT_EQ(col(older_id, "state"), "ready");
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE id = ? AND work_id = ?",
                          {taken->attempt_id, taken->id}),
            1);

  // An item enqueued for later is kept though the claim finds nothing ready.
  EnqueueRequest later = older;
  later.key = "later";
  later.ready_at = "2025-03-01T11:00:00Z";
  ClaimRequest claim_later;
  claim_later.executor = "test";
  claim_later.enqueue_first = &later;
  // The older item is still ready and no kind is set here, yet nothing is claimed: with
  // enqueue_first the claim does not fall back to other work.
  EXPECT_FALSE(claim(db, clock, claim_later));
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items WHERE work_key = 'later' AND state = 'ready'"), 1);

  // A refused enqueue writes neither the item nor an attempt.
  EnqueueRequest bad = later;
  bad.key = "bad";
  // Cleared so that the item would be ready now and the priority of 9 is what gets it refused.
  bad.ready_at.reset();
  bad.priority = 9;
  ClaimRequest claim_bad = claim_later;
  // The copied request still points at the later item, so the pointer has to be replaced before
  // the claim.
  claim_bad.enqueue_first = &bad;
  const auto attempts = db.scalar_int("SELECT COUNT(*) FROM work_attempts");
  EXPECT_THROW(claim(db, clock, claim_bad), util::ValueError);
  // The exception must not leave a transaction open; the counts that follow would otherwise read
  // uncommitted rows on the same connection.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items WHERE work_key = 'bad'"), 0);
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_attempts"), attempts);
}

}  // namespace
}  // namespace kavio::work
