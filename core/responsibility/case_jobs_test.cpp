/*
 * Runs the case-job functions against a fresh database copy and a fixed clock, then reads the
 * tables back to see what they wrote. A test opens a case, brings its row into the needed state
 * with direct SQL or transition, calls one function, and checks the case row and often the logged
 * step, the source change or the open transaction. The second fixture adds a source node with an
 * already judged change, because requeueing compares the case with that change. Setup is committed
 * before the call under test, since several of these functions take the write lock themselves and
 * cannot start inside an open transaction.
 */
#include "responsibility/case_jobs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "responsibility/responsibility.hpp"
#include "responsibility/routes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::responsibility {
namespace {

using json = nlohmann::ordered_json;

// All waits and due times are measured from this instant: a wake time of 09:00 is an hour overdue,
// and one of 11:00 is still an hour away.
constexpr const char* NOW = "2026-03-01T10:00:00Z";

// Base fixture for tests that need no source node in the graph. Googletest builds a new instance
// per test, so database, clock and settings start afresh each time, while hooks installed through
// the set_ functions are global and do not.
class case_jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
  }
  // The thread gate is process-wide and outlives the fixture. Without this reset, a gate installed
  // by one test would go on hiding threads in the tests that run after it.
  void TearDown() override { set_thread_workable(nullptr); }
  // Opens the case through open_case, so the row starts as pending with no wake time and is not
  // due until a test gives it one.
  std::int64_t open(std::int64_t node, const std::string& at = "2026-03-01T09:00:00Z") {
    OpenCase c;
    c.source_node_id = node;
    c.source_changed_at = at;
    c.source_reason = "owner_input";
    c.judgment = "Check the lease";
    c.rationale = "It ends soon";
    c.operation = "investigate";
    c.evidence = {"messages:1"};
    return open_case(con, clock, c);
  }
  // A due action-free job: waiting_evidence, woken an hour ago, updated long ago.
  std::int64_t due(std::int64_t node, std::optional<int> priority = std::nullopt,
                   std::optional<std::string> due_at = std::nullopt) {
    const auto id = open(node);
    // Written by direct SQL because the row needs a past that the fixed clock would not give it.
    // The update stamp is four weeks old, so the back-off has long run out and the revisit count,
    // the thread gate or the order decides the outcome. An absent priority or due date is stored
    // as NULL.
    con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = '2026-03-01T09:00:00Z',"
             " updated_at = '2026-02-01T00:00:00Z', priority = ?, due_at = ? WHERE id = ?",
             {priority ? store::Param(*priority) : store::Param(nullptr), due_at, id});
    con.commit();
    return id;
  }
  std::int64_t action(const std::string& type, const std::string& status, const std::string& params = "{}",
                      const std::string& failure = "") {
    // The status is bound twice: once for its column and once for the CASE, which fills
    // executed_at only for an executed action and leaves it NULL otherwise.
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, failure,"
             " executed_at) VALUES ('2026-03-01T08:00:00Z', '2026-03-01T08:30:00Z', ?, ?, ?, 'notify_confirm', ?,"
             " CASE WHEN ? = 'executed' THEN '2026-03-01T08:20:00Z' END)",
             {type, params, status, failure, status});
    con.commit();
    // Reading the row id after the commit is sound, because a commit inserts nothing and the id
    // belongs to this connection.
    return con.last_insert_rowid();
  }
  // Reads the row anew on each call, so a copy kept in a local goes stale once the next function
  // has written. The id must exist, because the result is dereferenced unchecked.
  json row(std::int64_t id) { return *get(con, id); }
  std::vector<std::int64_t> ids(const std::vector<json>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // database is closed before its directory goes away.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc(NOW)};
  // An empty settings object yields the defaults the tests below count on: a first wait of 15
  // minutes, a stop at 6 revisits and a longest wait of 7 days.
  const BackgroundSettings background = read_background_settings(json::object());
};

// The wait is 15 minutes doubled once per revisit, so 3 revisits give 15 * 8 = 120 minutes and 5
// give 480. The pairs sit one minute either side of the edge and show that a wait reached exactly
// is over. At 6 revisits the answer is stop, however long ago the last update was.
TEST_F(case_jobs, RevisitWaitsDoubleFromFifteenMinutesAndStopAtTheLimit) {
  struct Case {
    int revisits;
    int minutes_ago;
    const char* gate;
  };
  const Case cases[] = {
      {0, 14, "wait"}, {0, 15, "run"},  {1, 29, "wait"},  {1, 30, "run"},  {2, 59, "wait"},
      {2, 60, "run"},  {3, 120, "run"}, {4, 239, "wait"}, {4, 240, "run"}, {5, 479, "wait"},
      {5, 480, "run"}, {6, 100000, "stop"},
  };
  for (const auto& c : cases) {
    // The stamp is derived from the clock, so 14 minutes ago becomes 09:46:00Z. The empty result
    // keeps the fresh-evidence shortcuts out of play.
    json record = {{"revisits", c.revisits},
                   {"updated_at", util::iso_utc(clock.now() - std::chrono::minutes(c.minutes_ago))},
                   {"result", json::object()}};
    EXPECT_EQ(revisit_gate(record, clock, background), c.gate)
        << c.revisits << " revisits, " << c.minutes_ago << " min";
  }
  // With 5 revisits the doubling alone asks for 480 minutes. The cap of 100 wins, so 100 minutes
  // are enough. This record also carries no result key, which the gate has to tolerate.
  const auto capped = read_background_settings({{"background", {{"revisit_max_minutes", 100}}}});
  json record = {{"revisits", 5}, {"updated_at", util::iso_utc(clock.now() - std::chrono::minutes(100))}};
  EXPECT_EQ(revisit_gate(record, clock, capped), "run");
}

// The records are stamped with the current time, so zero minutes have passed and the plain
// back-off would say wait. A run can therefore come only from the shortcut for fresh evidence.
TEST_F(case_jobs, FreshEvidenceRunsAtOnce) {
  const json reply = {{"revisits", 0}, {"updated_at", NOW}, {"result", {{"reason", "reply_advanced_wait"}}}};
  EXPECT_EQ(revisit_gate(reply, clock, background), "run");
  // A retry skips the wait while observed_at equals updated_at. Once the two differ, here by one
  // minute, the ordinary 15 minutes apply again.
  json retry = {{"revisits", 0}, {"updated_at", NOW}, {"observed_at", NOW}, {"result", {{"outcome", "retry"}}}};
  EXPECT_EQ(revisit_gate(retry, clock, background), "run");
  retry["observed_at"] = "2026-03-01T09:59:00Z";   // acted on since
  EXPECT_EQ(revisit_gate(retry, clock, background), "wait");
  // The shortcut holds for the first visit. With one revisit used, the same reason no longer helps
  // and the 30-minute wait counts from now.
  json later = reply;
  later["revisits"] = 1;
  EXPECT_EQ(revisit_gate(later, clock, background), "wait");
}

// Priority 0 comes first, then the job with a due date, then the one with neither. The paused job
// also has priority 0, so it would show up near the front if the gate were not asked.
TEST_F(case_jobs, DueJobsComeMostPressingFirstAndSkipUnworkableThreads) {
  const auto plain = due(1);
  const auto urgent = due(2, 0);
  const auto dated = due(3, std::nullopt, "2026-03-02T00:00:00Z");
  const auto paused = due(4, 0);
  const auto later = open(5);   // pending without a wake time: not due
  (void)later;
  set_thread_workable([](store::Db&, const util::Clock&, std::int64_t node) { return node != 4; });
  EXPECT_EQ(ids(due_jobs(con, clock, background)), (std::vector<std::int64_t>{urgent, dated, plain}));
  // The limit counts workable jobs. Were it applied before the gate, the paused priority 0 job
  // would take the second place and push the dated one out.
  EXPECT_EQ(ids(due_jobs(con, clock, background, 2)), (std::vector<std::int64_t>{urgent, dated}));
  // A negative limit yields nothing, unlike a negative LIMIT in SQLite, which means no limit at
  // all. The value must not reach a query unchecked.
  EXPECT_TRUE(due_jobs(con, clock, background, -1).empty());
  (void)paused;
}

TEST_F(case_jobs, DueJobsLeaveAJobAtTheRevisitLimit) {
  const auto id = due(1);
  // Six is the default limit. The job stays due by its wake time, so the revisit count alone keeps
  // it off the list.
  con.exec("UPDATE responsibilities SET revisits = 6 WHERE id = ?", {id});
  con.commit();
  EXPECT_TRUE(due_jobs(con, clock, background).empty());
}

// The stamp read before the claim acts as a token: the claim succeeds only while the row still
// carries it. The second attempt brings the same old stamp and is refused, so two workers that
// read the same row cannot both take it.
TEST_F(case_jobs, ClaimTakesADueJobOnceAndNotAfterItMoved) {
  const auto id = due(1);
  const std::string read_at = row(id)["updated_at"];
  EXPECT_TRUE(claim_job(con, clock, id, read_at));
  const json r = row(id);
  EXPECT_EQ(r["state"], "working");
  // The end of the lease is kept in the wake time: 10:00 plus the default 1200 seconds is 10:20. A
  // claim whose worker went away thus becomes due again by itself.
  EXPECT_EQ(r["next_wakeup"], "2026-03-01T10:20:00Z");
  // The claim has to close the transaction it opened, because SQLite refuses a second BEGIN on the
  // same connection and the next claim would fail.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_FALSE(claim_job(con, clock, id, read_at));
  EXPECT_FALSE(claim_job(con, clock, id, NOW));   // no longer due
  // A refused claim must leave the running lease as it was, neither extended nor cleared.
  EXPECT_EQ(row(id)["next_wakeup"], "2026-03-01T10:20:00Z");
}

TEST_F(case_jobs, ParkWritesTheEndOfTheTurnAndItsStep) {
  const auto id = due(1);
  // The braces fill JobEnd by position: priority, due_at, wake_at, wake_condition. Reordering the
  // fields of that struct would silently swap the three texts.
  park_job(con, clock, background, id, "waiting_evidence", json{{"reason", "no_further_change"}},
           {2, "2026-03-05T00:00:00Z", "2026-03-01T11:00:00Z", "reply"});
  json r = row(id);
  EXPECT_EQ(r["state"], "waiting_evidence");
  EXPECT_EQ(r["next_wakeup"], "2026-03-01T11:00:00Z");
  EXPECT_EQ(r["priority"], 2);
  EXPECT_EQ(r["due_at"], "2026-03-05T00:00:00Z");
  EXPECT_EQ(r["wake_condition"], "reply");
  EXPECT_EQ(r["revisits"], 1);
  EXPECT_EQ(r["result"], (json{{"reason", "no_further_change"}}));
  // Sorting by seq downwards picks the newest step of the case, which is the one written by this
  // call.
  auto step = con.query_one("SELECT tool, arguments FROM agent_steps WHERE responsibility_id = ? ORDER BY seq DESC",
                            {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->get_text("tool"), "job_end");
  // These are ordered JSON objects, which compare their keys in sequence. The order in which
  // park_job writes the arguments is therefore part of what is checked.
  EXPECT_EQ(json::parse(step->get_text("arguments")),
            (json{{"state", "waiting_evidence"}, {"priority", 2}, {"due_at", "2026-03-05T00:00:00Z"},
                  {"wake_at", "2026-03-01T11:00:00Z"}, {"wake_condition", "reply"}}));

  // The second end gives no values. The wake time and wake condition are cleared while the
  // priority stays, so a wait on the owner keeps its rank but does not wake by the clock. It also
  // leaves the revisit count at 1.
  park_job(con, clock, background, id, "waiting_owner", json::object());
  r = row(id);
  EXPECT_TRUE(r["next_wakeup"].is_null());
  EXPECT_TRUE(r["wake_condition"].is_null());
  EXPECT_EQ(r["priority"], 2);   // kept when not given
  EXPECT_EQ(r["revisits"], 1);
}

// A job left open needs some wake time or it would not come up again. The default of 7 days turns
// 1 March 10:00 into 8 March 10:00, and a setting of 2 gives 3 March 10:00.
TEST_F(case_jobs, ParkedOpenJobWithoutWakeTimeWaitsTheConfiguredLongest) {
  const auto id = due(1);
  park_job(con, clock, background, id, "pending", json::object());
  EXPECT_EQ(row(id)["next_wakeup"], "2026-03-08T10:00:00Z");
  const auto short_wait = read_background_settings({{"background", {{"max_wait_days", 2}}}});
  park_job(con, clock, short_wait, id, "pending", json::object());
  EXPECT_EQ(row(id)["next_wakeup"], "2026-03-03T10:00:00Z");
}

// Each entry breaks one value and keeps the others valid, so the message can be tied to that
// value. The state working is refused because it belongs to a claim and is not a way to end a
// turn.
TEST_F(case_jobs, ParkRefusesBadValuesAndWritesNothing) {
  const auto id = due(1);
  struct Case {
    std::string state;
    json result;
    JobEnd end;
    const char* message;
  };
  const Case cases[] = {
      {"working", json::object(), {}, "state must be one of done, blocked, pending, waiting_owner, waiting_evidence"},
      {"done", json::array(), {}, "result must be an object"},
      {"done", json::object(), {5}, "priority must be a whole number from 0 to 4"},
      {"done", json::object(), {std::nullopt, std::nullopt, std::nullopt, "never"},
       "wake_condition must be one of reply, owner_answer, source_changed"},
  };
  for (const auto& c : cases) {
    try {
      park_job(con, clock, background, id, c.state, c.result, c.end);
      // Reached only when nothing was thrown. ADD_FAILURE records the miss and lets the remaining
      // entries run.
      ADD_FAILURE() << c.message;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Neither the row nor the step log has changed after four refusals, which shows that the values
  // are checked before the first write.
  EXPECT_EQ(row(id)["state"], "waiting_evidence");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id = ?", {id}), 0);
}

// A calendar entry is over once its end is reached, and an end equal to now counts. The start
// stands in only when there is no end. A time without an offset gives no outcome, since its
// instant is unknown. For an update the end is read from the nested changes, so one at the top
// level is ignored.
TEST_F(case_jobs, FinishedOutcomeOfActsOverByTheirNature) {
  const auto now = clock.now();
  struct Case {
    const char* type;
    json params;
    json want;   // null: none
  };
  const Case cases[] = {
      {"memory.note", json::object(), {{"outcome", "saved"}}},
      {"calendar.create", {{"start", "2026-03-01T08:00:00+01:00"}, {"end", "2026-03-01T09:00:00Z"}},
       {{"outcome", "elapsed"}, {"finished_at", "2026-03-01T09:00:00Z"}}},
      {"calendar.create", {{"start", "2026-03-01T08:00:00Z"}}, {{"outcome", "elapsed"}, {"finished_at", "2026-03-01T08:00:00Z"}}},
      {"calendar.create", {{"end", "2026-03-01T09:00:00"}}, nullptr},
      {"calendar.create", {{"end", "2026-03-01T11:00:00Z"}}, nullptr},
      {"calendar.update", {{"changes", {{"end", "2026-03-01T10:00:00+00:00"}}}},
       {{"outcome", "elapsed"}, {"finished_at", "2026-03-01T10:00:00Z"}}},
      {"calendar.update", {{"end", "2026-03-01T09:00:00Z"}}, nullptr},
      {"email.send", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const auto got = finished_outcome(c.type, c.params, now);
    // A null expectation means no outcome. In the other branch value_or turns a missing outcome
    // into null, so a failure prints as a mismatch and does not throw.
    if (c.want.is_null()) EXPECT_FALSE(got.has_value()) << c.type << " " << c.params.dump();
    else EXPECT_EQ(got.value_or(json()), c.want) << c.type << " " << c.params.dump();
  }
}

// A failed action blocks its case, with the recorded failure as reason or action_failed when that
// text is empty. Rejected and expired actions cancel it. A proposed action decides nothing yet. An
// executed entry that ends at 11:00 is not over at 10:00, so its case moves on to waiting for
// evidence.
TEST_F(case_jobs, ReconcileSettlesWaitingCasesFromTheirReceipts) {
  struct Case {
    const char* type;
    const char* status;
    const char* params;
    const char* failure;
    const char* state;
    json result;
  };
  const Case cases[] = {
      {"email.send", "failed", "{}", "smtp_refused", "blocked", {{"reason", "smtp_refused"}}},
      {"email.send", "failed", "{}", "", "blocked", {{"reason", "action_failed"}}},
      {"email.send", "rejected", "{}", "", "cancelled", {{"reason", "action_rejected"}}},
      {"email.send", "expired", "{}", "", "cancelled", {{"reason", "action_expired"}}},
      {"email.send", "proposed", "{}", "", "waiting_action", ""},
      {"calendar.create", "executed", R"({"end": "2026-03-01T11:00:00+00:00"})", "", "waiting_evidence", nullptr},
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> made;
  std::int64_t node = 1;
  for (const auto& c : cases) {
    const auto id = open(node++);
    const auto a = action(c.type, c.status, c.params, c.failure);
    // The optional values of a transition go by position: result, wake time, gap, action. The
    // action id therefore comes fourth, and a gap id, as in later tests, third.
    transition(con, clock, id, "waiting_action", {std::nullopt, std::nullopt, std::nullopt, a});
    made.emplace_back(id, a);
  }
  // Six cases are waiting and the proposed one stays put, which leaves five changes.
  EXPECT_EQ(reconcile(con, clock), 5);
  EXPECT_FALSE(con.in_transaction());
  for (std::size_t i = 0; i < made.size(); ++i) {
    const json r = row(made[i].first);
    EXPECT_EQ(r["state"], cases[i].state) << i;
    json want = cases[i].result;
    // The receipt names the outbox row, whose id is known only after the insert, so the table
    // holds null and the expected object is built here.
    if (want.is_null()) want = {{"receipt", "action_outbox:" + std::to_string(made[i].second)}, {"status", "executed"}};
    EXPECT_EQ(r["result"], want) << i;
  }
  // A second pass must find nothing to do. Otherwise each pass would rewrite settled rows and
  // report changes that did not happen.
  EXPECT_EQ(reconcile(con, clock), 0);
}

// The case is closed at the time the event ended, not when that was noticed: updated_at takes
// 09:00 and observed_at the clock's 10:00. The wake time of the next day does not hold this back,
// and the earlier result is replaced as a whole.
TEST_F(case_jobs, ExecutedCalendarEntryThatEndedClosesTheCaseAtItsEnd) {
  const auto id = open(1);
  const auto a = action("calendar.create", "executed", R"({"start": "2026-03-01T08:00:00Z", "end": "2026-03-01T09:00:00Z"})");
  transition(con, clock, id, "waiting_evidence", {json{{"receipt", "x"}}, "2026-03-02T00:00:00Z", std::nullopt, a});
  EXPECT_EQ(reconcile(con, clock), 1);
  const json r = row(id);
  EXPECT_EQ(r["state"], "done");
  EXPECT_EQ(r["result"], (json{{"outcome", "elapsed"}, {"finished_at", "2026-03-01T09:00:00Z"},
                               {"evidence_ref", "action_outbox:" + std::to_string(a)}, {"status", "executed"}}));
  EXPECT_EQ(r["updated_at"], "2026-03-01T09:00:00Z");
  EXPECT_EQ(r["observed_at"], NOW);
  EXPECT_TRUE(r["next_wakeup"].is_null());
  auto step = con.query_one("SELECT tool, arguments FROM agent_steps WHERE responsibility_id = ? ORDER BY seq DESC",
                            {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->get_text("tool"), "job_end");
  EXPECT_EQ(json::parse(step->get_text("arguments")), (json{{"state", "done"}, {"closed_by", "finished_act"}}));
}

TEST_F(case_jobs, LinkedGapsDecideTheCase) {
  // Absent texts are bound as NULL, so a gap can be dismissed, closed or neither. The random key
  // keeps the three gaps apart although they share one kind.
  auto gap = [&](const char* dismissed, const char* closed, const char* reason) {
    con.exec("INSERT INTO gaps (kind, key, opened_at, changed_at, dismissed_at, closed_at, close_reason)"
             " VALUES ('k', lower(hex(randomblob(8))), ?, ?, ?, ?, ?)",
             {NOW, NOW, dismissed ? store::Param(dismissed) : store::Param(nullptr),
              closed ? store::Param(closed) : store::Param(nullptr), reason ? store::Param(reason) : store::Param(nullptr)});
    con.commit();
    return con.last_insert_rowid();
  };
  const auto dismissed = open(1), resolved = open(2), superseded = open(3);
  const auto g1 = gap(NOW, nullptr, nullptr), g2 = gap(nullptr, NOW, "resolved"), g3 = gap(nullptr, NOW, "superseded");
  transition(con, clock, dismissed, "waiting_owner", {std::nullopt, std::nullopt, g1});
  transition(con, clock, resolved, "waiting_owner", {std::nullopt, std::nullopt, g2});
  transition(con, clock, superseded, "waiting_owner", {std::nullopt, std::nullopt, g3});
  // A dismissed gap cancels its case and a resolved one completes it. A superseded gap says
  // nothing about the matter itself, so the third case goes on waiting and is not counted.
  EXPECT_EQ(reconcile(con, clock), 2);
  EXPECT_EQ(row(dismissed)["state"], "cancelled");
  EXPECT_EQ(row(dismissed)["result"], (json{{"reason", "owner_dismissed"}}));
  EXPECT_EQ(row(resolved)["state"], "done");
  EXPECT_EQ(row(resolved)["result"],
            (json{{"outcome", "resolved"}, {"evidence_ref", "gaps:" + std::to_string(g2)}}));
  EXPECT_EQ(row(resolved)["observed_at"], NOW);
  EXPECT_EQ(row(superseded)["state"], "waiting_owner");
}

TEST_F(case_jobs, PlanFollowUpsSettleAdaptedPlansOnlyWithAFreshObservation) {
  // The numbered placeholder ?1 repeats, so a single bound value fills all four time columns.
  con.exec("INSERT INTO agendas (id, local_date, timezone, status, created_at, updated_at)"
           " VALUES (1, '2026-03-01', 'UTC', 'accepted', ?1, ?1), (2, '2026-03-02', 'UTC', 'draft', ?1, ?1)",
           {std::string(NOW)});
  // The follow-ups below belong to plan 1 and are created at 09:00. Observation 1 at 09:30 is
  // fresh, observation 2 at 08:00 is older than the follow-up, and observation 3 belongs to the
  // other plan.
  con.exec("INSERT INTO agenda_observations (id, agenda_id, observed_at) VALUES"
           " (1, 1, '2026-03-01T09:30:00Z'), (2, 1, '2026-03-01T08:00:00Z'), (3, 2, '2026-03-01T09:30:00Z')");
  con.commit();
  struct Case {
    const char* name;
    const char* outcome;
    std::optional<int> observation, after;
    const char* state;
  };
  // Being on track closes the case only with an observation of the same plan, made after the
  // follow-up was created and different from the one it was created after. Each further entry
  // breaks exactly one of these conditions.
  const Case cases[] = {
      {"on track, fresh", "on_track", 1, std::nullopt, "done"},
      {"on track, observed before the follow-up", "on_track", 2, std::nullopt, "waiting_evidence"},
      {"on track, another plan's observation", "on_track", 3, std::nullopt, "waiting_evidence"},
      {"on track, the observation it was created after", "on_track", 1, 1, "waiting_evidence"},
      {"drifted", "drifted", 1, std::nullopt, "waiting_evidence"},
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> made;
  std::int64_t node = 1;
  for (const auto& c : cases) {
    con.exec("INSERT INTO agenda_followups (agenda_id, due_at, created_at, status, outcome, observation_id,"
             " after_observation_id) VALUES (1, '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', 'completed', ?, ?, ?)",
             {std::string(c.outcome), c.observation ? store::Param(*c.observation) : store::Param(nullptr),
              c.after ? store::Param(*c.after) : store::Param(nullptr)});
    // The id is taken before the case is opened, because that inserts rows of its own and would
    // change what last_insert_rowid returns.
    const auto f = con.last_insert_rowid();
    con.commit();
    const auto id = open(node++);
    con.exec("UPDATE responsibilities SET operation = 'adapt_plan', state = 'waiting_evidence', followup_id = ?"
             " WHERE id = ?",
             {f, id});
    con.commit();
    made.emplace_back(id, f);
  }
  // All five count, although four keep their state: their result is rewritten to say why the
  // follow-up did not confirm completion.
  EXPECT_EQ(reconcile(con, clock), 5);
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json r = row(made[i].first);
    const std::string ref = "agenda_followups:" + std::to_string(made[i].second);
    EXPECT_EQ(r["state"], cases[i].state);
    if (std::string(cases[i].state) == "done") {
      EXPECT_EQ(r["result"], (json{{"outcome", "on_track"}, {"evidence_ref", ref}}));
      EXPECT_EQ(r["observed_at"], NOW);
    } else {
      json want = {{"outcome", cases[i].outcome}, {"evidence_ref", ref}, {"status", "waiting_evidence"},
                   {"reason", "followup_did_not_confirm_completion"},
                   {"observation_ref", "agenda_observations:" + std::to_string(*cases[i].observation)}};
      EXPECT_EQ(r["result"], want);
    }
  }
  // A case that already holds exactly this is left alone.
  EXPECT_EQ(reconcile(con, clock), 0);
}


// Adds what the judgement queue works on: a graph node and its change row. Requeueing trusts a
// case only while the stored time and revision match that row, so the helpers keep the two in
// step.
class case_jobs_requeue : public case_jobs {
 protected:
  // An active node with a judged change row; the case answers that exact revision.
  std::int64_t sourced(std::int64_t node, const std::string& state, const std::string& operation = "investigate") {
    con.exec("INSERT INTO graph_nodes (id, type, node_key, created_at, updated_at) VALUES (?, 'task', ?, ?, ?)",
             {node, "n" + std::to_string(node), NOW, NOW});
    // A filled considered_at and outcome mark the change as already judged. Handing a case back
    // has to clear the outcome, so the tests can tell the two conditions apart.
    con.exec("INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome)"
             " VALUES (?, '2026-03-01T09:00:00Z', 'created', '2026-03-01T09:01:00Z', 'responsibility:opened')",
             {node});
    con.commit();
    // The insert gives no revision, so the number the database assigned is read back and stored on
    // the case. Together with the shared time of 09:00 it makes the case answer exactly this
    // change.
    const auto revision = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node});
    const auto id = open(node);
    // The wake time lies half an hour back and the update stamp four weeks, so the case is due and
    // past its back-off unless a test changes that.
    con.exec("UPDATE responsibilities SET state = ?, operation = ?, source_revision = ?,"
             " next_wakeup = '2026-03-01T09:30:00Z', updated_at = '2026-02-01T00:00:00Z' WHERE id = ?",
             {state, operation, revision, id});
    con.commit();
    return id;
  }
  std::string change_outcome(std::int64_t node) {
    // An empty text means the outcome was cleared, while a question mark means there is no change
    // row at all, so a missing row cannot pass for a requeued one.
    return con.scalar_text("SELECT COALESCE(outcome, '') FROM graph_changes WHERE node_id = ?", {node}).value_or("?");
  }
  std::string marker(std::int64_t node) {
    auto r = con.query_one("SELECT source_changed_at, source_revision FROM responsibilities WHERE source_node_id = ?",
                           {node});
    // Builds the reference to one exact change, for example graph_change:1@2026-03-01T09:00:00Z#
    // followed by the revision. Proposed actions carry it, which is how a case finds its own
    // action again.
    return "graph_change:" + std::to_string(node) + "@" + r->get_text("source_changed_at") + "#" +
           std::to_string(r->get_int("source_revision"));
  }
};

TEST_F(case_jobs_requeue, DueJobIsHandedBackToTheJudgementQueue) {
  const auto id = sourced(1, "pending");
  // The job is passed on by clearing the outcome of its change and dropping the wake time. Without
  // a wake time the next pass does not pick it up a second time.
  EXPECT_EQ(requeue_due(con, clock, background), 1);
  EXPECT_EQ(row(id)["state"], "pending");
  EXPECT_TRUE(row(id)["next_wakeup"].is_null());
  EXPECT_EQ(change_outcome(1), "");
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(case_jobs_requeue, JobAtTheRevisitLimitIsBlockedInsteadOfRequeued) {
  const auto id = sourced(1, "pending");
  con.exec("UPDATE responsibilities SET revisits = 6 WHERE id = ?", {id});
  con.commit();
  // The return value counts cases handed back, and a blocked one is not among them. Its change is
  // stamped as blocked as well, so it does not return to the queue.
  EXPECT_EQ(requeue_due(con, clock, background), 0);
  EXPECT_EQ(row(id)["state"], "blocked");
  EXPECT_EQ(row(id)["result"], (json{{"reason", "revisit_limit"}, {"revisits", 6}, {"reopens_on", "new_evidence"}}));
  EXPECT_EQ(change_outcome(1), "responsibility:blocked");
}

// With ordered jobs on, pending work keeps its wake time and is left for a turn to claim. A
// working case whose lease has run out has no one to finish it, so it is still taken back and
// becomes pending.
TEST_F(case_jobs_requeue, OrderedJobsLeavePendingJobsToTheTurnButTakeBackExpiredClaims) {
  const auto pending = sourced(1, "pending");
  const auto working = sourced(2, "working");
  const auto ordered = read_background_settings({{"background", {{"ordered_jobs", true}}}});
  EXPECT_EQ(requeue_due(con, clock, ordered), 1);
  EXPECT_EQ(row(pending)["next_wakeup"], "2026-03-01T09:30:00Z");
  EXPECT_EQ(change_outcome(1), "responsibility:opened");
  EXPECT_EQ(row(working)["state"], "pending");
  EXPECT_EQ(change_outcome(2), "");
}

TEST_F(case_jobs_requeue, ProposalsAreLinkedOnlyToExactlyOneMarkedAction) {
  const auto one = sourced(1, "working", "propose_action");
  const auto two = sourced(2, "working", "propose_action");
  const auto none = sourced(3, "working", "propose_action");
  // The action refers to both the case and the exact change, so a proposal made for an earlier
  // revision would not match.
  auto marked = [&](std::int64_t case_id, std::int64_t node, const char* status) {
    const auto a = action("email.send", status);
    con.exec("UPDATE action_outbox SET source_refs = ? WHERE id = ?",
             {json::array({"responsibility:" + std::to_string(case_id), marker(node)}).dump(), a});
    con.commit();
    return a;
  };
  const auto linked = marked(one, 1, "proposed");
  marked(two, 2, "proposed");
  marked(two, 2, "proposed");
  // No proposal is handed back, since judging it again could propose the same act twice. One
  // matching action is linked. With two or none it is unclear what was proposed, and the case is
  // blocked.
  EXPECT_EQ(requeue_due(con, clock, background), 0);
  EXPECT_EQ(row(one)["state"], "waiting_action");
  EXPECT_EQ(row(one)["action_id"], linked);
  EXPECT_EQ(change_outcome(1), "responsibility:waiting_action");
  EXPECT_EQ(row(two)["state"], "blocked");
  EXPECT_EQ(row(two)["result"]["reason"], "action_link_ambiguous_after_proposal");
  EXPECT_EQ(change_outcome(2), "responsibility:blocked");
  EXPECT_EQ(row(none)["result"]["reason"], "action_link_missing_after_proposal");
  // The settling reads the outbox but leaves the actions as they were: all three are still
  // proposed.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE status <> 'proposed'"), 0);
}

TEST_F(case_jobs_requeue, SourcesThatWentAwayCancelTheCase) {
  const auto inactive = sourced(1, "pending");
  const auto stale = sourced(2, "pending");
  const auto queued = sourced(3, "pending");
  con.exec("UPDATE graph_nodes SET status = 'archived' WHERE id = 1");
  // Moving the change to 09:40 makes the 09:00 stored on cases 2 and 3 out of date. Case 2 is
  // cancelled as stale. The next update marks change 3 as not yet judged, so its case is kept
  // pending for that judgement and makes up the count of 1.
  con.exec("UPDATE graph_changes SET at = '2026-03-01T09:40:00Z' WHERE node_id IN (2, 3)");
  con.exec("UPDATE graph_changes SET considered_at = NULL WHERE node_id = 3");
  con.commit();
  EXPECT_EQ(requeue_due(con, clock, background), 1);
  EXPECT_EQ(row(inactive)["result"]["reason"], "source_inactive_or_missing");
  EXPECT_EQ(row(stale)["state"], "cancelled");
  EXPECT_EQ(row(stale)["result"]["reason"], "source_change_stale");
  EXPECT_EQ(row(queued)["state"], "pending");
  EXPECT_TRUE(row(queued)["next_wakeup"].is_null());
}


TEST_F(case_jobs_requeue, LegacyHeadlinePreparationsGoBackToJudgement) {
  struct Case {
    const char* name;
    const char* payload;
    const char* result;
    bool reopened;
  };
  // A case is reopened when it holds neither a document, a plan nor a saved receipt. A deliverable
  // flag alone marks a document case and protects it, but not when a schedule flag stands beside
  // it.
  const Case cases[] = {
      {"headline only", R"({"prepared": "Pack"})", R"({"reason": "x"})", true},
      {"both flags", R"({"deliverable": true, "schedule": true})", "", true},
      {"document case", R"({"deliverable": true})", "", false},
      {"tomorrow plan", R"({"protocol": "tomorrow-plan-v1"})", "", false},
      {"artifact saved", "{}", R"({"receipt": "artifact_saved"})", false},
      {"plan saved", "{}", R"({"receipt": "internal_plan_saved"})", false},
  };
  std::vector<std::int64_t> ids;
  std::int64_t node = 1;
  for (const auto& c : cases) {
    const auto id = sourced(node++, "waiting_owner", "prepare");
    con.exec("UPDATE responsibilities SET operation_payload = ?, result = ? WHERE id = ?", {c.payload, c.result, id});
    con.commit();
    ids.push_back(id);
  }
  EXPECT_EQ(requeue_legacy_headline_preparations(con, clock), 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json r = row(ids[i]);
    EXPECT_EQ(r["state"], cases[i].reopened ? "waiting_evidence" : "waiting_owner");
    // Nodes are numbered from 1 in table order, so entry i belongs to node i + 1.
    EXPECT_EQ(change_outcome(static_cast<std::int64_t>(i) + 1), cases[i].reopened ? "" : "responsibility:opened");
    if (!cases[i].reopened) continue;
    EXPECT_EQ(r["result"], (json{{"reason", "legacy_headline_requires_concrete_work"}, {"outcome", "rejudgement_pending"}}));
    auto step = con.query_one("SELECT tool, result FROM agent_steps WHERE responsibility_id = ?", {ids[i]});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->get_text("tool"), "legacy_preparation_requeued");
    EXPECT_EQ(json::parse(step->get_text("result"))["previous_state"], "waiting_owner");
  }
  // Reopened cases have left waiting_owner, so a second run finds none of them and the call can be
  // repeated without harm.
  EXPECT_EQ(requeue_legacy_headline_preparations(con, clock), 0);
}


TEST_F(case_jobs_requeue, InvestigationsJudgedNothingSinceAreSettled) {
  const auto settled = sourced(1, "pending");
  const auto moved = sourced(2, "pending");
  const auto shared = sourced(3, "pending");
  con.exec("INSERT INTO gaps (kind, key, opened_at, changed_at) VALUES ('k', 'a', ?, ?)", {NOW, NOW});
  const auto gap = con.last_insert_rowid();
  con.exec("INSERT INTO gaps (kind, key, opened_at, changed_at) VALUES ('k', 'b', ?, ?)", {NOW, NOW});
  const auto kept = con.last_insert_rowid();
  // Touches all three cases, as it has no WHERE clause. It must run before the update that gives
  // the moved case another reason, or it would overwrite that reason.
  con.exec("UPDATE responsibilities SET next_wakeup = NULL, result = '{\"reason\": \"more evidence is required\"}'");
  con.exec("UPDATE responsibilities SET gap_id = ? WHERE id = ?", {gap, settled});
  // Two cases share one gap. One will be settled and the other not, which shows that a gap stays
  // open while an unsettled case still refers to it.
  con.exec("UPDATE responsibilities SET gap_id = ? WHERE id IN (?, ?)", {kept, shared, moved});
  con.exec("UPDATE graph_changes SET outcome = 'nothing'");
  con.exec("UPDATE responsibilities SET result = '{\"reason\": \"other\"}' WHERE id = ?", {moved});
  con.commit();
  EXPECT_EQ(reconcile(con, clock), 3);   // two cases and one gap
  EXPECT_EQ(row(settled)["state"], "cancelled");
  // The review time comes from the considered_at of the change, 09:01, and not from the clock. The
  // former result is kept inside the new one, so the question that was open remains readable.
  EXPECT_EQ(row(settled)["result"],
            (json{{"reason", "no_action_needed_after_investigation"}, {"reviewed_at", "2026-03-01T09:01:00Z"},
                  {"previous_result", {{"reason", "more evidence is required"}}}, {"outcome", "no_further_work"}}));
  EXPECT_EQ(row(moved)["state"], "pending");
  EXPECT_EQ(con.scalar_text("SELECT close_reason FROM gaps WHERE id = ?", {gap}), "superseded");
  EXPECT_FALSE(con.scalar_text("SELECT close_reason FROM gaps WHERE id = ?", {kept}));   // the moved case still uses it
}

}  // namespace
}  // namespace kavio::responsibility

namespace kavio::responsibility {
namespace {

TEST_F(case_jobs, ListingOfWaitingCasesReconcilesFirst) {
  const auto id = open(1);
  con.exec("INSERT INTO gaps (kind, key, opened_at, changed_at, dismissed_at) VALUES ('k', 'a', ?, ?, ?)",
           {NOW, NOW, NOW});
  const auto gap = con.last_insert_rowid();
  con.commit();
  transition(con, clock, id, "waiting_owner", {std::nullopt, std::nullopt, gap});
  // Nothing here calls reconcile directly. The dismissed gap reaches the case through the listing
  // itself, which would otherwise still show a case the owner has already answered.
  const auto answer = routes::get_responsibilities(con, clock);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["pending"], json::array());
  EXPECT_EQ(row(id)["state"], "cancelled");
  EXPECT_EQ(row(id)["result"], (json{{"reason", "owner_dismissed"}}));
}


TEST_F(case_jobs, ReconcileExpiresUnansweredInvitationsWhoseEventEndedAndCancelsTheirCases) {
  const auto id = open(1);
  const auto a = action("calendar.create", "proposed",
                        R"({"title": "Dinner", "start": "2026-03-01T08:40:00Z", "end": "2026-03-01T09:40:00Z"})");
  con.exec("UPDATE action_outbox SET tainted = 1 WHERE id = ?", {a});
  con.commit();
  transition(con, clock, id, "waiting_action", {std::nullopt, std::nullopt, std::nullopt, a});
  // One pass makes both changes because expiry runs before the cases are advanced. In the reverse
  // order the case would wait for the next pass.
  EXPECT_EQ(reconcile(con, clock), 2);   // the invitation and its case
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {a}), "expired");
  EXPECT_EQ(row(id)["state"], "cancelled");
  EXPECT_EQ(row(id)["result"], (json{{"reason", "action_expired"}}));
}

TEST_F(case_jobs, ReconcileRetiresStaleRepliesInsideItsOwnTransaction) {
  const auto id = open(1);
  transition(con, clock, id, "waiting_owner");
  con.exec("UPDATE responsibilities SET operation = 'reply' WHERE id = ?", {id});
  con.commit();
  bool inside = false;
  // The hook returns the number of rows it changed, and reconcile adds that to its total. It must
  // neither commit nor roll back, since the open transaction belongs to reconcile.
  set_stale_reply_retirement([&](store::Db& c, const util::Clock&) -> std::int64_t {
    inside = c.in_transaction();
    return c.exec("UPDATE responsibilities SET state = 'waiting_evidence', result = ? WHERE operation = 'reply'"
                  " AND state = 'waiting_owner'",
                  {std::string(R"({"reason": "reply_conversation_changed", "outcome": "reply_options_retired"})")});
  });
  EXPECT_EQ(reconcile(con, clock), 1);
  // The hook holds references to locals of this test and TearDown does not reset it, so it has to
  // go before they do. A later reconcile would otherwise write through a dangling reference.
  set_stale_reply_retirement(nullptr);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(row(id)["state"], "waiting_evidence");
  EXPECT_EQ(row(id)["result"]["outcome"], "reply_options_retired");
}

// The first entry is admitted, and each of the others changes one condition. Refusal leaves the
// wait as it is, except at the revisit limit, where the case is blocked. An archived source does
// not cancel the case here, unlike in requeue_due.
TEST_F(case_jobs_requeue, EvidenceWaitIsAdmittedOnlyWhenDueCurrentAndWorkable) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t id)> arrange;
    bool admitted;
    const char* state_after;
  };
  const std::vector<Case> cases = {
      {"due wait of the exact revision", [](std::int64_t) {}, true, "pending"},
      {"not yet due", [&](std::int64_t id) {
         con.exec("UPDATE responsibilities SET next_wakeup = '2026-03-01T11:00:00Z' WHERE id = ?", {id});
       }, false, "waiting_evidence"},
      {"carries an action", [&](std::int64_t id) {
         con.exec("UPDATE responsibilities SET action_id = ? WHERE id = ?", {action("email.send", "proposed"), id});
       }, false, "waiting_evidence"},
      {"waits on the back-off", [&](std::int64_t id) {
         // Two revisits ask for 60 minutes. From 09:01 to 10:00 only 59 have passed, so the wait
         // is one minute short although the wake time has been reached.
         con.exec("UPDATE responsibilities SET revisits = 2, updated_at = '2026-03-01T09:01:00Z' WHERE id = ?", {id});
       }, false, "waiting_evidence"},
      {"at the revisit limit", [&](std::int64_t id) {
         con.exec("UPDATE responsibilities SET revisits = 6 WHERE id = ?", {id});
       }, false, "blocked"},
      {"source no longer active", [&](std::int64_t id) {
         con.exec("UPDATE graph_nodes SET status = 'archived' WHERE id = (SELECT source_node_id FROM responsibilities"
                  " WHERE id = ?)", {id});
       }, false, "waiting_evidence"},
  };
  std::int64_t node = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = sourced(node, "waiting_evidence");
    c.arrange(id);
    // Ends the transaction the arranging update may have opened. The call below takes the write
    // lock itself and could not do so otherwise.
    con.commit();
    const json before = row(id);
    EXPECT_EQ(requeue_evidence_wait(con, clock, id, before["source_changed_at"].get<std::string>(),
                                    before["source_revision"].get<std::int64_t>()),
              c.admitted);
    EXPECT_FALSE(con.in_transaction());
    EXPECT_EQ(row(id)["state"], c.state_after);
    EXPECT_EQ(change_outcome(node), c.admitted ? "" : std::string(c.state_after) == "blocked"
                                                        ? "responsibility:blocked" : "responsibility:opened");
    ++node;
  }
}

TEST_F(case_jobs_requeue, EvidenceWaitOfAnotherRevisionOrWithoutReceiptTransactionIsRefused) {
  const auto id = sourced(1, "waiting_evidence");
  const json before = row(id);
  const auto at = before["source_changed_at"].get<std::string>();
  const auto revision = before["source_revision"].get<std::int64_t>();
  // Time and revision are compared separately: one wrong number or one second of difference is
  // enough to refuse, so a receipt for an older change cannot wake the case.
  EXPECT_FALSE(requeue_evidence_wait(con, clock, id, at, revision + 1));
  EXPECT_FALSE(requeue_evidence_wait(con, clock, id, "2026-03-01T09:00:01Z", revision));
  EXPECT_EQ(row(id)["state"], "waiting_evidence");
  try {
    // With commit false the caller has to own a transaction. Without one there would be nobody to
    // commit the admission together with the receipt, so the call raises an error.
    requeue_evidence_wait(con, clock, id, at, revision, /*commit=*/false);
    ADD_FAILURE() << "no transaction was open";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "A work receipt transaction is required");
  }
  // Inside the caller's transaction the commit is the caller's.
  con.begin_immediate();
  EXPECT_TRUE(requeue_evidence_wait(con, clock, id, at, revision, /*commit=*/false));
  EXPECT_TRUE(con.in_transaction());
  // Rolling back undoes the admission, which proves that the call committed nothing on its own.
  con.rollback();
  EXPECT_EQ(row(id)["state"], "waiting_evidence");
}

}  // namespace
}  // namespace kavio::responsibility
