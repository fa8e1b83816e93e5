/*
 * Runs the case functions against a real SQLite database, with a new copy for each test and a
 * clock that moves only when a test moves it. Most tests open a case through the shared fixture,
 * drive it with transitions, observations, answers or premise changes, then read back the decoded
 * record and the step log. The source pair (node and changed-at time) decides whether opening
 * again revives a row, supersedes it or makes a new one, so tests vary that pair on purpose. Where
 * a state cannot be reached simply through the functions, a test writes it with SQL and commits.
 * The last test uses separate processes to race the step counter.
 */
#include "responsibility/responsibility.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::responsibility {
namespace {

using json = nlohmann::ordered_json;

// The temporary directory is declared before the connection, so it is destroyed after it: the
// database is closed before its directory goes away.
class responsibility_cases : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
  }
  // A valid case with no optional field set, so its revision is 1 and its payload is stored as an
  // empty object. Two calls with the same arguments give the same source pair; changing only the
  // time stands for new evidence on the same node.
  OpenCase base(std::int64_t node = 7, const std::string& at = "2026-03-01T09:00:00Z") {
    OpenCase c;
    c.source_node_id = node;
    c.source_changed_at = at;
    c.source_reason = "owner_input";
    c.judgment = "Check the lease";
    c.rationale = "It ends soon";
    c.operation = "investigate";
    c.evidence = {"messages:1"};
    return c;
  }
  // Dereferences without a check, so the id must exist; tests for a missing case call get
  // directly.
  json row(std::int64_t id) { return *get(con, id); }
  std::int64_t steps(std::int64_t id) {
    return *con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id = ?", {id});
  }
  // Inserts an outbox row in the given status and returns its id for linking to a case. The status
  // matters to the premise tests, which treat executed and proposed actions differently.
  std::int64_t action(const std::string& status) {
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition)"
             " VALUES ('2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z', 'send_message', ?, 'notify_confirm')",
             {status});
    con.commit();
    // SQLite keeps the last row id per connection across a commit, so reading it here still gives
    // the row just inserted.
    return con.last_insert_rowid();
  }
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // One hour after the default source time. Since it stands still, rows written in one test share
  // the same updated_at, which the ordering and stale-answer tests depend on.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-01T10:00:00Z")};
};

TEST_F(responsibility_cases, OpenPersistsAPendingCaseAndDecodesItsRecord) {
  auto c = base();
  c.operation_payload = json{{"deliverable", true}};
  c.priority = 2;
  const auto id = open_case(con, clock, c);
  // open_case has to leave nothing open: the case must be durable before any work starts.
  EXPECT_FALSE(con.in_transaction());
  const json r = row(id);
  EXPECT_EQ(r["state"], "pending");
  EXPECT_EQ(r["operation_payload"], (json{{"deliverable", true}}));
  EXPECT_EQ(r["evidence"], json::array({"messages:1"}));
  // A case with no result stores empty text, which is not JSON and so reads back as that raw text,
  // not as null or an object.
  EXPECT_EQ(r["result"], "");
  EXPECT_EQ(r["correction"], json::array());
  EXPECT_EQ(r["priority"], 2);
  EXPECT_EQ(r["showable"], 1);
  EXPECT_EQ(r["created_at"], "2026-03-01T10:00:00Z");
}

// The first check pins the whole message, the rest only the error type. Afterwards the case is
// still pending and has no steps, which shows that each refusal came before its write.
TEST_F(responsibility_cases, ValidationFailuresWriteNothing) {
  auto c = base();
  c.operation = "dance";
  try {
    open_case(con, clock, c);
    FAIL();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown responsibility operation: dance");
  }
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM responsibilities"), 0);
  const auto id = open_case(con, clock, base());
  EXPECT_THROW(transition(con, clock, id, "sleeping"), util::ValueError);
  EXPECT_THROW(record_observation(con, clock, id, "maybe"), util::ValueError);
  EXPECT_THROW(record_step(con, clock, id, "", json::object(), json::object()), util::ValueError);
  // Step arguments must be a JSON object; an array is refused even though it is valid JSON.
  EXPECT_THROW(record_step(con, clock, id, "x", json::array(), json::object()), util::ValueError);
  EXPECT_THROW(record_premise_change(con, clock, {7}, "ignored"), util::ValueError);
  EXPECT_EQ(row(id)["state"], "pending");
  EXPECT_EQ(steps(id), 0);
}

// Breaks each JSON column by hand. The payload falls back to an object and the two lists to
// arrays, while the result keeps its text, so a reader can rely on the container type of the first
// three.
TEST_F(responsibility_cases, UnreadableJsonColumnsReadAsEmpty) {
  const auto id = open_case(con, clock, base());
  con.exec("UPDATE responsibilities SET operation_payload = 'nope', evidence = '{', correction = 'x', result = 'plain'"
           " WHERE id = ?",
           {id});
  con.commit();
  const json r = row(id);
  EXPECT_EQ(r["operation_payload"], json::object());
  EXPECT_EQ(r["evidence"], json::array());
  EXPECT_EQ(r["correction"], json::array());
  EXPECT_EQ(r["result"], "plain");
  EXPECT_FALSE(get(con, 999).has_value());
}

// New evidence on a blocked case without an action takes over the same row: the id stays,
// attempt_count goes to 1 and the pair moves from 1 March to 2 March. The old pair is overwritten
// in the row, so the reconsider step is where it is kept, together with the old result.
TEST_F(responsibility_cases, BlockedActionFreeCaseIsReopenedWithItsId) {
  const auto id = open_case(con, clock, base());
  transition(con, clock, id, "blocked", {json{{"reason", "limit"}}});
  const auto again = open_case(con, clock, base(7, "2026-03-02T09:00:00Z"));
  EXPECT_EQ(again, id);
  const json r = row(id);
  EXPECT_EQ(r["state"], "pending");
  EXPECT_EQ(r["attempt_count"], 1);
  EXPECT_EQ(r["source_changed_at"], "2026-03-02T09:00:00Z");
  EXPECT_EQ(r["result"], (json{{"reason", "limit"}}));   // kept until the work writes anew
  auto step = con.query_one("SELECT seq, tool, arguments, result FROM agent_steps WHERE responsibility_id = ?", {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->get_text("tool"), "reconsider");
  EXPECT_EQ(json::parse(step->get_text("arguments")),
            (json{{"source_changed_at", "2026-03-02T09:00:00Z"}, {"source_revision", 1}}));
  const json kept = json::parse(step->get_text("result"));
  EXPECT_EQ(kept["source_changed_at"], "2026-03-01T09:00:00Z");
  EXPECT_EQ(kept["result"], (json{{"reason", "limit"}}));
}

TEST_F(responsibility_cases, CaseCarryingAnActionIsNeitherReusedNorSuperseded) {
  const auto first = open_case(con, clock, base());
  // The fourth field of Transition is action_id; the result, wake-up and gap before it stay unset.
  // That link is what keeps this case out of both reuse and superseding.
  transition(con, clock, first, "waiting_action", {std::nullopt, std::nullopt, std::nullopt, action("proposed")});
  const auto second = open_case(con, clock, base(7, "2026-03-02T09:00:00Z"));
  EXPECT_NE(second, first);
  EXPECT_EQ(row(first)["state"], "waiting_action");
}

// Same state as in the test before but without a linked action, so opening another pair cancels
// the old case. Together the two tests show that the link protects a case, not the waiting_action
// state.
TEST_F(responsibility_cases, ActionFreeCasesOfOtherPairsAreSuperseded) {
  const auto first = open_case(con, clock, base());
  con.exec("UPDATE responsibilities SET state = 'waiting_action' WHERE id = ?", {first});   // not a reuse candidate
  con.commit();
  const auto second = open_case(con, clock, base(7, "2026-03-02T09:00:00Z"));
  EXPECT_NE(second, first);
  EXPECT_EQ(row(first)["state"], "cancelled");
  EXPECT_EQ(row(first)["result"], (json{{"reason", "superseded_by_new_evidence"}}));
}

// The counter goes 0, 1, 1, 0: a repeat of the same pair adds one, a repeat with counts_revisit
// off leaves it, and a new source time resets it.
TEST_F(responsibility_cases, RevisitCounting) {
  const auto id = open_case(con, clock, base());
  open_case(con, clock, base());   // same pair, counted
  EXPECT_EQ(row(id)["revisits"], 1);
  auto quiet = base();
  quiet.counts_revisit = false;
  open_case(con, clock, quiet);
  EXPECT_EQ(row(id)["revisits"], 1);
  open_case(con, clock, base(7, "2026-03-05T09:00:00Z"));   // new evidence
  EXPECT_EQ(row(id)["revisits"], 0);
}

// A self_adjustment case with a new pair gets its own row and leaves the older pending case alone.
// Only the exact pair is matched, so opening it a second time updates that same row.
TEST_F(responsibility_cases, SelfAdjustmentNeverReusesNorSupersedes) {
  const auto first = open_case(con, clock, base());
  auto c = base(7, "2026-03-02T09:00:00Z");
  c.source_reason = "self_adjustment";
  const auto second = open_case(con, clock, c);
  EXPECT_NE(second, first);
  EXPECT_EQ(row(first)["state"], "pending");
  c.judgment = "Again";
  EXPECT_EQ(open_case(con, clock, c), second);   // its exact pair is updated
  EXPECT_EQ(row(second)["judgment"], "Again");
}

// Judging the exact pair again clears the old result but leaves the action link in place, so the
// record still shows what was already carried out. This differs from reopening with new evidence,
// where the old result stays.
TEST_F(responsibility_cases, RejudgingTheExactPairOfADoneCaseKeepsItsLinks) {
  const auto id = open_case(con, clock, base());
  const auto act = action("executed");
  transition(con, clock, id, "done", {json{{"outcome", "done"}}, std::nullopt, std::nullopt, act});
  EXPECT_EQ(open_case(con, clock, base()), id);
  const json r = row(id);
  EXPECT_EQ(r["state"], "pending");
  EXPECT_EQ(r["result"], "");
  EXPECT_EQ(r["action_id"], act);
}

// A duty knows its cases (and the dates it already prepared) by the guard in
// the payload: a cancelled case of the exact pair revived by another judgement
// keeps the guard it was first opened with; a guard the reviver gives stands.
TEST_F(responsibility_cases, ARevivedCaseKeepsItsFirstGuard) {
  const json watch = {{"id", "lease"}, {"kind", "deadline"}, {"fingerprint", "f1"}, {"closes_at", "2026-03-05"},
                      {"when", "Thursday"}};
  const json step = {{"goal_id", 3}, {"source_version", "v1"}, {"duty_id", 9}};
  OpenCase first = base();
  first.operation = "prepare";
  first.operation_payload = json{{"deliverable", true}, {"deadline_watch", watch}, {"selected_goal_step", step}};
  const auto id = open_case(con, clock, first);
  transition(con, clock, id, "cancelled", {json{{"reason", "deadline_changed"}}});
  // The last two fields are the guards expected in the stored payload after the revival, not
  // input.
  struct Case {
    const char* name;
    json payload, kept_watch, kept_step;
  };
  const json other_watch = {{"id", "lease"}, {"kind", "deadline"}, {"fingerprint", "f2"}};
  const json other_step = {{"goal_id", 4}, {"source_version", "v2"}, {"duty_id", 9}};
  const std::vector<Case> cases = {
      {"no guard given", json{{"prepared", "Draft the renewal"}}, watch, step},
      {"one guard given", json{{"selected_goal_step", other_step}}, watch, other_step},
      {"its own guards given", json{{"deadline_watch", other_watch}, {"selected_goal_step", other_step}},
       other_watch, other_step},
  };
  // The rows of this table share one case and run in order: each revival starts from the payload
  // that the one before left. The second row gives a new step and keeps the lease watch; the third
  // replaces both.
  for (const auto& c : cases) {
    OpenCase again = base();
    again.operation = "ask";
    again.operation_payload = c.payload;
    EXPECT_EQ(open_case(con, clock, again), id) << c.name;
    const json r = row(id);
    EXPECT_EQ(r["state"], "pending") << c.name;
    EXPECT_EQ(r["operation"], "ask") << c.name;
    EXPECT_EQ(r["operation_payload"]["deadline_watch"], c.kept_watch) << c.name;
    EXPECT_EQ(r["operation_payload"]["selected_goal_step"], c.kept_step) << c.name;
    // The deliverable flag is no guard, so it must not survive a payload that leaves it out.
    EXPECT_FALSE(r["operation_payload"].contains("deliverable")) << c.name << ": the rest is the new payload";
    // Cancelled again so that the next row also revives a cancelled case.
    transition(con, clock, id, "cancelled", {json{{"reason", "deadline_changed"}}});
  }
  // A case opened fresh carries only what it was given.
  const auto fresh = open_case(con, clock, base(8));
  EXPECT_EQ(row(fresh)["operation_payload"], json::object());
}

TEST_F(responsibility_cases, TransitionStoresResultFormsAndAlwaysWritesTheWakeUp) {
  const auto id = open_case(con, clock, base());
  transition(con, clock, id, "pending", {json("plain text"), "2026-03-01T11:00:00Z"});
  EXPECT_EQ(row(id)["result"], "plain text");
  EXPECT_EQ(row(id)["next_wakeup"], "2026-03-01T11:00:00Z");
  // A transition without options is not neutral: it clears both the wake-up time and the result
  // set just before.
  transition(con, clock, id, "working");
  EXPECT_TRUE(row(id)["next_wakeup"].is_null());
  EXPECT_EQ(*con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {id}), "");
  transition(con, clock, id, "working", {json::array({1, 2})});
  // Structured results are stored as JSON text with a space after each comma, so the column is
  // compared as text here.
  EXPECT_EQ(*con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {id}), "[1, 2]");
}

TEST_F(responsibility_cases, ObservationMapsOutcomes) {
  struct Row {
    const char* outcome;
    const char* state;
    bool wakes;
  };
  for (const Row& t : {Row{"done", "done", false}, Row{"blocked", "blocked", false}, Row{"retry", "pending", true},
                       Row{"unknown", "waiting_evidence", false}}) {
    SCOPED_TRACE(t.outcome);
    // The node is 100 plus the length of the outcome: 104 for done, 105 for retry and 107 for both
    // blocked and unknown, so the last row opens the same pair as the second.
    const auto id = open_case(con, clock, base(100 + std::string(t.outcome).size()));
    // Set after opening, so the count is 3 whatever the opening did to it; only retry may bring it
    // back to 0.
    con.exec("UPDATE responsibilities SET revisits = 3 WHERE id = ?", {id});
    con.commit();
    record_observation(con, clock, id, t.outcome, "owner:x", std::string(600, 'd'), 15);
    const json r = row(id);
    EXPECT_EQ(r["state"], t.state);
    EXPECT_EQ(r["observed_at"], "2026-03-01T10:00:00Z");
    // 600 characters go in and MAX_DETAIL_CHARS of them, 500, are kept.
    EXPECT_EQ(r["result"]["detail"].get<std::string>().size(), 500u);
    EXPECT_EQ(r["result"]["evidence_ref"], "owner:x");
    if (t.wakes) {
      // The fixed 10:00 plus the 15 retry minutes.
      EXPECT_EQ(r["next_wakeup"], "2026-03-01T10:15:00Z");
      EXPECT_EQ(r["revisits"], 0);
    } else {
      EXPECT_TRUE(r["next_wakeup"].is_null());
      EXPECT_EQ(r["revisits"], 3);
    }
  }
}

TEST_F(responsibility_cases, WaitAnswer) {
  const auto id = open_case(con, clock, base());
  transition(con, clock, id, "waiting_evidence", {json{{"question", "q"}}});
  // updated_at serves as the version of the case: an answer is applied only if the case still
  // carries the value that was read.
  const std::string at = row(id)["updated_at"];
  // Stale: nothing written.
  EXPECT_FALSE(apply_wait_answer(con, clock, id, "2020-01-01T00:00:00Z", "answered", true, 5, "wait_answer"));
  EXPECT_EQ(steps(id), 0);
  // A verdict that does not move the wait: the step only.
  EXPECT_TRUE(apply_wait_answer(con, clock, id, at, "unrelated", false, 5, "wait_answer"));
  EXPECT_EQ(steps(id), 1);
  EXPECT_EQ(row(id)["state"], "waiting_evidence");
  clock.advance({.minutes = 1});
  // The value read at the start still matches, because the clock stood still when the unrelated
  // verdict was logged. This write stamps 10:01, so the next answer must pass the newly read
  // value.
  EXPECT_TRUE(apply_wait_answer(con, clock, id, at, "progress", true, 6, "wait_answer", "moved on"));
  json r = row(id);
  EXPECT_EQ(r["evidence"], json::array({"messages:1", "messages:6"}));
  EXPECT_EQ(r["result"]["question"], "q");
  EXPECT_EQ(r["result"]["reason"], "reply_advanced_wait");
  // Progress makes the case due at once: the wake-up is the current time, now 10:01.
  EXPECT_EQ(r["next_wakeup"], "2026-03-01T10:01:00Z");
  EXPECT_TRUE(apply_wait_answer(con, clock, id, r["updated_at"], "answered", true, 6, "wait_answer"));
  r = row(id);
  EXPECT_EQ(r["state"], "done");
  EXPECT_EQ(r["result"]["reason"], "reply_answered_wait");
  EXPECT_EQ(r["evidence"], json::array({"messages:1", "messages:6"}));   // no duplicate
  // One step each for unrelated, progress and answered; the stale call left none.
  EXPECT_EQ(steps(id), 3);
}

// Three cases cover the three ways a rejection can end: without an action it is cancelled, with an
// executed action it is kept for evidence, and with a proposed action it is cancelled and that
// action is reported.
TEST_F(responsibility_cases, PremiseChange) {
  const auto plain = open_case(con, clock, base(7));
  const auto acted = open_case(con, clock, base(8));
  const auto done_act = action("executed"), open_act = action("proposed");
  transition(con, clock, acted, "waiting_action", {std::nullopt, std::nullopt, std::nullopt, done_act});
  const auto third = open_case(con, clock, base(9));
  transition(con, clock, third, "waiting_action", {json("old"), std::nullopt, std::nullopt, open_act});
  con.exec("INSERT INTO gaps (kind, key, title, opened_at, changed_at) VALUES ('k', 'g', 't', 'x', 'x')");
  con.commit();
  const auto gap = con.last_insert_rowid();
  con.exec("UPDATE responsibilities SET gap_id = ? WHERE id = ?", {gap, third});
  con.commit();

  // Node 7 is listed twice but counted once. Confirming marks the results and cancels nothing, so
  // both id lists stay empty.
  json s = record_premise_change(con, clock, {7, 8, 9, 7}, "confirmed");
  EXPECT_EQ(s, (json{{"affected", 3}, {"cancelled", 0}, {"kept_for_evidence", 0}, {"action_ids", json::array()},
                     {"gap_ids", json::array()}}));
  EXPECT_EQ(row(plain)["state"], "pending");
  EXPECT_EQ(row(plain)["result"]["premise_change"], "confirmed");

  s = record_premise_change(con, clock, {7, 8, 9}, "rejected", "wrong person");
  EXPECT_EQ(s["affected"], 3);
  EXPECT_EQ(s["cancelled"], 2);
  EXPECT_EQ(s["kept_for_evidence"], 1);
  EXPECT_EQ(s["action_ids"], json::array({open_act}));
  EXPECT_EQ(s["gap_ids"], json::array({gap}));
  EXPECT_EQ(row(acted)["state"], "waiting_evidence");
  EXPECT_EQ(row(third)["state"], "cancelled");
  // A result that was plain text is moved under this key, and it is still there after two premise
  // changes.
  EXPECT_EQ(row(third)["result"]["previous"], "old");
  EXPECT_EQ(row(third)["result"]["premise_change"], "rejected");
  EXPECT_EQ(row(third)["result"]["premise_detail"], "wrong person");
  // One correction entry for each of the two changes, even though the second one cancelled the
  // case.
  EXPECT_EQ(row(plain)["correction"].size(), 2u);
  EXPECT_EQ(record_premise_change(con, clock, {}, "rejected")["affected"], 0);
}

TEST_F(responsibility_cases, WaitingForOwnerOrderAndClamp) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(open_case(con, clock, base(20 + i)));
    transition(con, clock, ids.back(), i == 1 ? "waiting_evidence" : "waiting_owner");
  }
  const auto other = open_case(con, clock, base(30));
  transition(con, clock, other, "waiting_action");
  auto w = waiting_for_owner(con);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0]["id"], ids[2]);   // same updated_at: highest id first
  // A limit of 0 is raised to 1, so one case comes back, not none.
  EXPECT_EQ(waiting_for_owner(con, 0).size(), 1u);
  EXPECT_EQ(waiting_for_owner_count(con), 3);
}

// The database stops at migration 82, where the priority column does not exist. Opening with a
// priority must still succeed, and the record then has no such key.
TEST_F(responsibility_cases, OlderShapeWithoutRatingColumnsIsStillWritten) {
  kavio::util::testing::TempDir old;
  const std::string p = (old.path() / "old.db").string();
  store::testing::migrate_to(p, 82);
  store::Db o = store::Db::open(p);
  auto c = base();
  c.priority = 1;
  const auto id = open_case(o, clock, c);
  EXPECT_EQ((*get(o, id))["state"], "pending");
  EXPECT_FALSE((*get(o, id)).contains("priority"));
}

// Four processes append to one case at once: every seq from 1 to N, once.
TEST_F(responsibility_cases, StepRaceAcrossProcessesLeavesNoGaps) {
  const auto id = open_case(con, clock, base());
  // A SQLite connection must not be carried across a fork, so the parent closes its own first and
  // each child opens the file anew.
  con.close();
  constexpr int PROCS = 4, EACH = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < PROCS; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        store::Db mine = store::Db::open(path);
        util::FixedClock c{*util::parse_iso_utc("2026-03-01T10:00:00Z")};
        for (int i = 0; i < EACH; ++i) record_step(mine, c, id, "job_end", json{{"proc", p}}, json{{"i", i}});
      } catch (...) {
        // The child reports through its exit code, and no exception may carry it back into the
        // test runner. Leaving with _exit also skips the parent's inherited exit handlers and
        // output buffers.
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  con = store::Db::open(path);
  auto rows = con.query("SELECT seq FROM agent_steps WHERE responsibility_id = ? ORDER BY seq", {id});
  // 4 processes with 25 steps each give 100 rows, numbered 1 to 100. Two writers reading the same
  // highest seq would show up as a duplicate, a gap or a failed child.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(PROCS * EACH));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].get_int("seq"), static_cast<std::int64_t>(i + 1));
}

}  // namespace
}  // namespace kavio::responsibility
