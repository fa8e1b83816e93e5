/*
 * Checks the idle worker against a real temporary database, with a fixed clock in place of the
 * system time. The fixture supplies ledger entries and branches held in memory, and each test
 * drives the public functions and then reads back the stored counters, work items or markers.
 * Several tests build on state left by their own earlier lines, so the order of statements inside
 * a test matters.
 */
#include "work/worker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "work/work_scheme.hpp"
#include "work/work_testing.hpp"

namespace kavio::worker {
namespace {

using nlohmann::ordered_json;
using util::FixedClock;

class idle_worker_frame : public ::testing::Test {
 protected:
  kavio::util::testing::TempDir dir;
  // The database lives inside dir, so it must be declared after it: members are built in this
  // order and destroyed in reverse, which closes the database before the directory goes.
  store::Db db = store::open_db(work::testing::fresh_db(dir));
  FixedClock clock{work::testing::at("2026-05-04T12:00:00Z")};
  ordered_json cfg = {{"timezone", "UTC"}};

  // Without a touch time the field is a JSON null, which pick treats as never worked on.
  static ordered_json entry(int id, const std::string& kind, std::optional<std::string> touched = std::nullopt) {
    ordered_json e = {{"id", id}, {"kind", kind}, {"key", kind + ":" + std::to_string(id)}, {"title", "t"}};
    e["last_worked_at"] = touched ? ordered_json(*touched) : ordered_json(nullptr);
    return e;
  }
  // A ledger in memory whose touches stamp last_worked_at.
  Branches ledger_of(std::shared_ptr<std::vector<ordered_json>> entries) {
    Branches b;
    // The branch returns a copy, so run_once cannot change the ledger except through record_work.
    // The shared pointer keeps the entries alive for both lambdas and the test.
    b.open_entries = [entries] { return *entries; };
    b.record_work = [entries, this](std::int64_t id) {
      for (auto& e : *entries)
        if (e["id"] == id) e["last_worked_at"] = util::iso_utc(clock.now());
    };
    return b;
  }
};

TEST_F(idle_worker_frame, PickHonoursTheEveningTriageAndTheUntouchableHours) {
  struct Case {
    const char* now;
    std::vector<ordered_json> entries;
    std::optional<int> picked;
  };
  // Each pair sits on either side of a limit. At 12:00, a touch at 06:01 is 5 h 59 min old and is
  // skipped, while one at 05:59 is 6 h 1 min old and is picked. The last case holds only an
  // evening entry at noon, so nothing is left to pick.
  const std::vector<Case> cases = {
      {"2026-05-04T21:14:00Z", {entry(1, "tomorrow_unwritten"), entry(2, "decay")}, 2},
      {"2026-05-04T21:15:00Z", {entry(1, "tomorrow_unwritten"), entry(2, "decay")}, 1},
      {"2026-05-04T12:00:00Z", {entry(3, "decay", "2026-05-04T06:01:00Z"), entry(4, "drift")}, 4},
      {"2026-05-04T12:00:00Z", {entry(3, "decay", "2026-05-04T05:59:00Z"), entry(4, "drift")}, 3},
      {"2026-05-04T12:00:00Z", {entry(5, "decay", "not a time")}, 5},
      {"2026-05-04T12:00:00Z", {entry(6, "tomorrow_unwritten")}, std::nullopt},
  };
  for (const auto& c : cases) {
    FixedClock at(work::testing::at(c.now));
    const auto got = pick(c.entries, cfg, at, 21 * 60 + 15);
    if (!c.picked) EXPECT_FALSE(got) << c.now;
    else {
      ASSERT_TRUE(got) << c.now;
      EXPECT_EQ((*got)["id"], *c.picked) << c.now;
    }
  }
  // The evening is the configured zone's.
  FixedClock utc(work::testing::at("2026-05-04T19:20:00Z"));
  // In May 19:20 UTC is 21:20 in Berlin, or 1280 minutes, which is past the limit of 1275. Read as
  // UTC it would be 1160 and the entry would be skipped.
  EXPECT_EQ((*pick({entry(1, "tomorrow_unwritten")}, {{"timezone", "Europe/Berlin"}}, utc, 21 * 60 + 15))["id"], 1);
}

TEST_F(idle_worker_frame, UnitsBudgetAndBadSettings) {
  EXPECT_EQ(units_per_day({{"worker", {{"units_per_day", "many"}}}}), 24);
  EXPECT_EQ(units_per_day({{"worker", {{"units_per_day", 3.5}}}}), 24);
  EXPECT_EQ(units_per_day({{"worker", {{"units_per_day", 2}}}}), 2);
  // The JSON library does not count a boolean as an integer, so true falls back to 25 instead of
  // becoming 1.
  EXPECT_EQ(backlog_batch({{"worker", {{"backlog_batch", true}}}}), 25);
  store::kv_set(db, "worker.units.2026-05-04", "lots");
  // count_unit opens its own transaction below, so the write made here has to be committed first.
  db.commit();
  EXPECT_EQ(units_today(db, cfg, clock), 0);
  count_unit(db, cfg, clock);
  // The unreadable text counts as 0, so the first unit replaces it with "1".
  EXPECT_EQ(store::kv_get(db, "worker.units.2026-05-04"), "1");

  // A standing-duty result counts one unit whatever its status; a no-op none.
  auto entries = std::make_shared<std::vector<ordered_json>>(std::vector<ordered_json>{entry(1, "backlog")});
  Branches b = ledger_of(entries);
  int triage_calls = 0, upkeep = 0;
  b.planning_upkeep = [&] { ++upkeep; };
  b.mail_triage = [&]() -> std::optional<ordered_json> {
    // Only the first call answers. Later steps therefore fall through to the ledger and reach the
    // "backlog" handler.
    if (++triage_calls > 1) return std::nullopt;
    return ordered_json{{"worked", nullptr}, {"reason", "unavailable"}};
  };
  b.handlers["backlog"] = [](const ordered_json&) -> std::optional<ordered_json> {
    return ordered_json{{"worked", nullptr}, {"reason", "no_op"}};
  };
  EXPECT_EQ(run_once(db, cfg, clock, b)["reason"], "unavailable");
  // The count goes from 1 to 2 although triage reported no work, because an answer from that
  // branch is charged in any case.
  EXPECT_EQ(units_today(db, cfg, clock), 2);
  EXPECT_EQ(run_once(db, cfg, clock, b)["reason"], "no_op");
  // The handler's null "worked" costs nothing, so the count stays at 2.
  EXPECT_EQ(units_today(db, cfg, clock), 2);
  EXPECT_FALSE((*entries)[0]["last_worked_at"].is_null());   // a no-op touches the entry
  // No limit is configured, so 24 units reach the default budget exactly, and the check already
  // stops at equality.
  store::kv_set(db, "worker.units.2026-05-04", "24");
  db.commit();
  EXPECT_EQ(run_once(db, cfg, clock, b)["reason"], "budget");
  EXPECT_EQ(upkeep, 3);   // upkeep runs before the budget
}

TEST_F(idle_worker_frame, CapabilityGapIsClaimedOnce) {
  const ordered_json e = entry(9, "decay");
  const auto id = capability_gap(db, clock, e);
  // The key is built from id and kind, so the second call finds the same item. The attempt count
  // below shows that it was not claimed again.
  EXPECT_EQ(capability_gap(db, clock, e), id);
  const auto row = db.query_one("SELECT * FROM work_items WHERE id = ?", {id});
  EXPECT_EQ(row->get_text("work_key"), "capability-gap:9:decay");
  EXPECT_EQ(row->get_text("state"), "blocked");
  EXPECT_EQ(row->get_text("source_ref"), "ledger:9");
  EXPECT_EQ(*db.scalar_int("SELECT COUNT(*) FROM work_attempts WHERE work_id = ?", {id}), 1);
}

TEST_F(idle_worker_frame, RoundContinuationAndWaits) {
  // 0 and 7 are the nearest values outside the allowed range; the check comes before any attempt
  // is made.
  EXPECT_THROW(run_cycle(db, cfg, clock, Branches{}, 0), util::ValueError);
  EXPECT_THROW(run_cycle(db, cfg, clock, Branches{}, 7), util::ValueError);
  struct Case {
    int working_steps;
    std::string continuation, reason;
    std::size_t steps;
  };
  // With one working step, the first step prepares and the second finds an empty ledger. That
  // reason ends the round after two of three steps, hence "named_wait". With three working steps
  // the round is full before any wait is met.
  for (const auto& c : std::vector<Case>{{3, "bounded_turn_complete", "ok", 3}, {1, "named_wait", "nothing_open", 2},
                                         {0, "named_wait", "nothing_open", 1}}) {
    int left = c.working_steps;
    Branches b;
    b.approved_preparation = [&left]() -> std::optional<ordered_json> {
      // Once the counter is used up the branch gives no result, and the step goes on to the empty
      // ledger.
      if (left-- <= 0) return std::nullopt;
      return ordered_json{{"worked", "prepare"}, {"reason", "ok"}};
    };
    const ordered_json round = run_cycle(db, cfg, clock, b, 3);
    EXPECT_EQ(round["continuation"], c.continuation) << c.working_steps;
    EXPECT_EQ(round["reason"], c.reason) << c.working_steps;
    EXPECT_EQ(round["steps"].size(), std::min<std::size_t>(c.steps, c.working_steps + 1)) << c.working_steps;
  }
  // The wait names its wake condition on the step's receipt.
  const auto last = db.query_one(
      "SELECT result FROM work_items WHERE source_ref = 'job:worker-step' AND state = 'done' ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last);
  const ordered_json receipt = ordered_json::parse(last->get_text("result"));
  EXPECT_EQ(receipt["next_step"], "wait");
  EXPECT_EQ(receipt["wake_condition"], "source_or_duty_changed");

  // A running step leaves the round without steps.
  auto running = work::scheduled_attempt(db, clock, STEP_JOB, "bounded_continuation");
  // This attempt is deliberately left unfinished, so the step job stays taken for the round below.
  ASSERT_TRUE(running);
  const ordered_json busy = run_cycle(db, cfg, clock, Branches{}, 3);
  // No step item is blocked here, so the lookup finds no row and the default reason stands.
  EXPECT_EQ(busy["reason"], "another_worker_running");
  EXPECT_TRUE(busy["worked"].is_null());
  EXPECT_TRUE(busy["steps"].empty());
  EXPECT_EQ(summary_line(busy), "worker: idle (another_worker_running)");
}

TEST_F(idle_worker_frame, AFailingStepIsRetriedAndFailsTheRound) {
  Branches b;
  b.approved_preparation = []() -> std::optional<ordered_json> { throw util::ValueError("broken"); };
  // The exception must leave run_cycle with its own type, after the failure was recorded on the
  // attempt.
  EXPECT_THROW(run_cycle(db, cfg, clock, b, 3), util::ValueError);
  const auto row = db.query_one("SELECT * FROM work_items WHERE source_ref = 'job:worker-step'");
  ASSERT_TRUE(row);
  // The test only requires that the item is not finished; it does not fix which state a retry
  // leaves behind.
  EXPECT_NE(row->get_text("state"), "done");
  const auto attempt = db.query_one("SELECT * FROM work_attempts WHERE work_id = ?", {row->get_int("id")});
  ASSERT_TRUE(attempt);
  // The stored reason is the exception's class name, so the text of the message, "broken", is not
  // what is looked for.
  EXPECT_NE(attempt->get_text("result").find("ValueError"), std::string::npos) << attempt->get_text("result");
}

}  // namespace
}  // namespace kavio::worker

namespace kavio::worker {
namespace {

TEST_F(idle_worker_frame, RecoveryLeaseTwoPerBasisFifteenMinutesApart) {
  RecoveryContext live;
  live.case_id = 5;
  live.agenda_id = 9;
  live.fingerprint = "fp";
  // A retry looks at can_retry alone, so neither this state nor the earlier attempt stands in its
  // way.
  live.state = "waiting_owner";
  live.attempted = true;
  live.can_retry = true;
  live.basis_digest = "basis-1";
  live.updated_at = work::testing::at("2026-05-04T11:00:00Z");
  // The lambda captures by reference, so every later change to live is what the next reservation
  // reloads.
  auto reload = [&]() -> std::optional<RecoveryContext> { return live; };
  auto reserve = [&](const char* now) {
    FixedClock at(work::testing::at(now));
    return reserve_recovery(db, at, "2026-05-05", "retry", 5, "fp", reload);
  };
  struct Case {
    const char* now;
    bool granted;
  };
  // The wait first runs from the update at 11:00, so 11:14 is refused and 11:15, exactly fifteen
  // minutes on, is granted. From then on it runs from the last grant: 11:29 is too early and 11:30
  // fits. At 13:00 the time is fine, but the count is already 2.
  for (const auto& c : std::vector<Case>{{"2026-05-04T11:14:00Z", false},   // the case's own update
                                         {"2026-05-04T11:15:00Z", true},
                                         {"2026-05-04T11:29:00Z", false},
                                         {"2026-05-04T11:30:00Z", true},
                                         {"2026-05-04T13:00:00Z", false}})   // two under this basis
    EXPECT_EQ(reserve(c.now), c.granted) << c.now;
  // The last time is still 11:30, which shows that the refusal at 13:00 wrote nothing.
  const ordered_json marker = ordered_json::parse(*store::kv_get(db, "worker.tomorrow_recovery.2026-05-05"));
  EXPECT_EQ(marker, (ordered_json{{"agenda_id", 9}, {"basis_digest", "basis-1"}, {"case_id", 5}, {"count", 2},
                                  {"last_at", "2026-05-04T11:30:00Z"}}));
  // A moved basis with new material allows two more.
  live.new_material = true;
  live.basis_digest = "basis-2";
  EXPECT_TRUE(reserve("2026-05-04T13:00:00Z"));
  EXPECT_TRUE(reserve("2026-05-04T13:15:00Z"));
  // The wait is long over by 14:00; the refusal comes from the count, which reached 2 again under
  // "basis-2".
  EXPECT_FALSE(reserve("2026-05-04T14:00:00Z"));
  // A changed fingerprint, another case, or an unretryable one: refused.
  live.new_material = false;
  // With the marker gone neither count nor wait can refuse, so the refusals below come from the
  // fingerprint and can_retry.
  store::kv_delete(db, "worker.tomorrow_recovery.2026-05-05");
  db.commit();
  live.fingerprint = "other";
  EXPECT_FALSE(reserve("2026-05-04T15:00:00Z"));
  live.fingerprint = "fp";
  live.can_retry = false;
  EXPECT_FALSE(reserve("2026-05-04T15:00:00Z"));
  live.can_retry = true;
  // An unreadable marker counts as exhausted, new material or not.
  store::kv_set(db, "worker.tomorrow_recovery.2026-05-05", "{broken");
  db.commit();
  // New material would normally start the count again, but that reset is skipped for a marker that
  // cannot be read.
  live.new_material = true;
  EXPECT_FALSE(reserve("2026-05-04T15:00:00Z"));
  // A pending case is leased only while it was never attempted.
  store::kv_delete(db, "worker.tomorrow_recovery.2026-05-05");
  db.commit();
  live.state = "pending";
  FixedClock later(work::testing::at("2026-05-04T16:00:00Z"));
  // The case still has attempted set from the start of the test, and that alone causes this
  // refusal. The same call is granted below once the flag is cleared.
  EXPECT_FALSE(reserve_recovery(db, later, "2026-05-05", "pending", 5, "fp", reload));
  live.attempted = false;
  EXPECT_TRUE(reserve_recovery(db, later, "2026-05-05", "pending", 5, "fp", reload));
}

}  // namespace
}  // namespace kavio::worker
