// The wide review on a real database file, with the investigation slice
// scripted: its answer, the references it admitted and its reads' validity.
#include "assistant/agenda.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/wiring.hpp"
#include "assistant/work_pass.hpp"
#include "chat/agent_runtime.hpp"
#include "llm/allowance_order.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "engagement/engagement.hpp"

namespace kavio::assistant::agenda {
namespace {

// Work gates read thread care, which reads engagement's part: wired here as
// the program wires it at start.
const bool thread_care_wired = [] {
  // Runs while the program's statics are initialised, so the wiring is in place before the first
  // test body starts. The returned value only gives the constant something to hold.
  kavio::app::wiring::thread_care();
  return true;
}();

using json = nlohmann::ordered_json;

// Each test gets a new database with one graph node, a fixed clock and a scripted slice. The
// script reads the fixture's fields at call time, so a test steers the next review by changing
// `outcome` or a raise flag between two runs.
class AgendaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    // Remote inference is configured and `assistant_loop` is left out, which counts as enabled.
    // Tests that need a held run add the switch or pass no slice.
    cfg = json{{"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
    con.exec("INSERT INTO graph_nodes(type, node_key, label, user_confirmed, created_at, updated_at) "
             "VALUES ('topic', 'trip', 'Trip to the coast', 1, '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')");
    node = *con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = 'trip'");
    // The setup is committed before any run, because a review calls its slice outside a
    // transaction on this same connection.
    con.commit();
    node_ref = "graph_node:" + std::to_string(node);
    slice = [this](store::Db&, const json&, const util::Clock&, const consequence::Ask&, const json& situation,
                   const std::string& task, const std::string& turn, const std::string& purpose, const json&) {
      // Recorded before either throw, so `seen` counts every slice started, including those that
      // continue later or fail.
      seen.push_back(situation);
      EXPECT_EQ(task, "");
      EXPECT_EQ(turn, WAKE_INSTRUCTION());
      EXPECT_EQ(purpose, "assistant_agenda");
      if (raise_continue) throw chat::agent_runtime::ContinueSlice();
      if (raise_error) throw std::runtime_error("graph unavailable");
      return outcome;
    };
  }
  json run_once() { return run(con, cfg, clock, {}, slice); }
  // A key that was never written parses to JSON null instead of raising a parse error.
  json stored() { return json::parse(store::kv_get(con, STATE_KEY).value_or("null")); }
  json work_answer(std::int64_t id, std::vector<std::string> refs) {
    return json{{"kind", "work"}, {"objective", "Draft the packing list"}, {"why", "The trip is close"},
                {"node_id", id}, {"evidence_refs", refs}};
  }
  // Writes the row directly so that a test can choose any state, a settled one such as `done`
  // included. The case always belongs to the fixture's node, the one the work answers name.
  void open_case(const std::string& state) {
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, "
             "source_reason, judgment, operation, state) VALUES ('2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z', "
             "?, '2026-03-01T08:00:00Z', 'node_new', 'prepare', 'prepare', ?)",
             {node, state});
    con.commit();
  }

  // Declared before `con`, so it is destroyed after it: the connection closes before the directory
  // holding its database file goes away.
  kavio::util::testing::TempDir dir;
  store::Db con;
  json cfg;
  // Every expected time in these tests is an offset from this instant. It moves only through
  // `advance`, so two runs without one happen at the same moment.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-01T09:00:00Z")};
  std::int64_t node = 0;
  std::string node_ref;
  ReviewOutcome outcome;
  bool raise_continue = false;
  bool raise_error = false;
  std::vector<json> seen;
  ReviewSlice slice;
};

TEST_F(AgendaTest, WaitSavesVersionFiveAndHoldsTheNextReviewAnHour) {
  outcome.answer = json{{"kind", "wait"}, {"objective", ""}, {"why", "Nothing moved since the morning"},
                        {"node_id", nullptr}, {"evidence_refs", json::array()}};
  const json state = run_once();
  EXPECT_EQ(state["status"], "waiting");
  const json s = stored();
  EXPECT_EQ(s["version"], 5);
  EXPECT_EQ(s["status"], "waiting");
  EXPECT_EQ(s["at"], "2026-03-01T09:00:00Z");
  // 09:00 plus WAIT_MINUTES (60).
  EXPECT_EQ(s["next_review"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(s["why"], "Nothing moved since the morning");
  EXPECT_EQ(s["review_basis"]["wake"], "standing_assistant_review");
  // A first review has no predecessor, yet the basis still carries the `previous_review` object
  // with a null status.
  EXPECT_TRUE(s["review_basis"]["previous_review"]["status"].is_null());
  // Thirty minutes is past the 15 minute review interval but inside the hour of the wait, so it is
  // the saved `next_review` that holds this run.
  clock.advance(util::Span{.minutes = 30});
  EXPECT_EQ(run_once(), (json{{"status", "not_due"}}));
  // The run that was not due returned before reaching the slice, so it cost no model call.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AgendaTest, AnAdmittedWorkAnswerQueuesTheNodeAndSteersItsJudgementForAnHour) {
  // The node starts with a change that was already considered and settled. Queueing has to reuse
  // that row and clear both `considered_at` and `outcome`, or the engine would treat the node as
  // done.
  con.exec("INSERT INTO graph_changes(node_id, at, reason, considered_at, outcome) "
           "VALUES (?, '2026-03-01T08:00:00Z', 'node_new', '2026-03-01T08:01:00Z', 'nothing')",
           {node});
  con.commit();
  outcome.answer = work_answer(node, {node_ref});
  outcome.admitted_refs = {node_ref};
  const json state = run_once();
  ASSERT_EQ(state["status"], "queued") << state.dump();
  const auto row = con.query_one("SELECT at, reason, revision, considered_at, outcome FROM graph_changes WHERE node_id = ?",
                                 {node});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("reason"), "assistant_agenda");
  EXPECT_EQ(row->get_text("at"), "2026-03-01T09:00:00Z");
  EXPECT_TRUE(row->is_null("considered_at"));
  EXPECT_TRUE(row->is_null("outcome"));
  const json s = stored();
  EXPECT_EQ(s["node_id"], node);
  // The state keeps the revision of the row it queued, since `direction` matches a queue row
  // against it to tell whether the objective is still current.
  EXPECT_EQ(s["revision"], row->get_int("revision"));
  EXPECT_EQ(s["source_at"], "2026-03-01T09:00:00Z");
  EXPECT_EQ(s["evidence_refs"], json::array({node_ref}));
  EXPECT_EQ(s["expires_at"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(s["teaching_signature"], "");

  consequence::PendingRow queued;
  queued.node_id = node;
  queued.at = row->get_text("at");
  queued.revision = row->get_int("revision");
  const auto steer = direction(con, clock, queued);
  ASSERT_TRUE(steer);
  EXPECT_EQ((*steer)["objective"], "Draft the packing list");
  EXPECT_EQ((*steer)["evidence_refs"], json::array({node_ref}));

  // A higher revision means the node changed again after the objective was chosen, so the old
  // objective must not steer the judgement of the newer change.
  consequence::PendingRow newer = queued;
  newer.revision += 1;
  EXPECT_FALSE(direction(con, clock, newer));
  // The clock now stands at exactly 10:00, equal to `expires_at`. The objective is already expired
  // at that instant, not one tick later.
  clock.advance(util::Span{.minutes = 60});
  EXPECT_FALSE(direction(con, clock, queued));
}

struct RejectCase {
  const char* name;
  const char* case_state;   // an open responsibility case of the node, or ""
  bool cite_unread;         // a reference the review never admitted
  json node_id;             // replaces the node's id when not null
  const char* reason;
};

TEST_F(AgendaTest, RejectedAnswersAreBlocked) {
  // The expected reasons also fix the order of the checks: an open case is reported before bad
  // evidence, as the second row shows with both faults present. The last row shows that a `done`
  // case no longer blocks, so the check of references decides.
  const RejectCase cases[] = {
      {"open case", "working", false, nullptr, "already_underway"},
      {"open case beats an unread reference", "waiting_owner", true, nullptr, "already_underway"},
      {"unread reference", "", true, nullptr, "source_not_eligible_or_evidenced"},
      {"true is no node", "", false, true, "source_not_eligible_or_evidenced"},
      {"no such node", "", false, 99999, "source_not_eligible_or_evidenced"},
      {"settled case is no obstacle to the check", "done", true, nullptr, "source_not_eligible_or_evidenced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one instant. A case row left over would turn the next
    // answer into `already_underway`, and a saved state would make the next run not due.
    con.exec("DELETE FROM responsibilities");
    con.exec("DELETE FROM sys_kv WHERE key = ?", {std::string(STATE_KEY)});
    con.commit();
    // Tests the first character: an empty string means no case is opened.
    if (*c.case_state) open_case(c.case_state);
    std::vector<std::string> refs{node_ref};
    if (c.cite_unread) refs.push_back("message:unread");
    outcome.answer = work_answer(node, refs);
    // Replaces the valid id with a value of the wrong JSON type (`true`) or with a number that
    // belongs to no node. Null in the table keeps the valid id.
    if (!c.node_id.is_null()) outcome.answer["node_id"] = c.node_id;
    outcome.admitted_refs = {node_ref};
    const json state = run_once();
    EXPECT_EQ(state["status"], "blocked");
    EXPECT_EQ(state["reason"], c.reason);
    // A blocked answer must leave the queue alone. The query yields an empty optional when no row
    // was queued by the agenda.
    EXPECT_FALSE(con.scalar_int("SELECT 1 FROM graph_changes WHERE node_id = ? AND reason = 'assistant_agenda'",
                                {node}));
  }
}

TEST_F(AgendaTest, AnswerThatIsNoObjectOrChangedReadsIsUnavailable) {
  outcome.answer = json::array();
  EXPECT_EQ(run_once()["reason"], "review_incomplete_or_changed");
  // Sixteen minutes clears the 15 minute interval, so the second run is due. An unavailable review
  // does not earn the hour that a wait does.
  clock.advance(util::Span{.minutes = 16});
  outcome.answer = work_answer(node, {node_ref});
  outcome.admitted_refs = {node_ref};
  // The answer and its references would be accepted as they are; the invalid reads alone make the
  // whole review unavailable.
  outcome.reads_valid = false;
  const json state = run_once();
  EXPECT_EQ(state["status"], "unavailable");
  // The result saved by the first run comes back as the predecessor in the basis of the second.
  EXPECT_EQ(state["review_basis"]["previous_review"]["status"], "unavailable");
  EXPECT_EQ(state["review_basis"]["previous_review"]["reason"], "review_incomplete_or_changed");
}

TEST_F(AgendaTest, AContinuingReviewResumesWithinThirtyMinutesAndIsReplacedAfter) {
  raise_continue = true;
  EXPECT_EQ(run_once(), (json{{"status", "continuing"}, {"review_started_at", "2026-03-01T09:00:00Z"}}));
  // The caller is told `continuing`, while the saved state says `reviewing` and keeps the start
  // time, which lets a later pass resume.
  EXPECT_EQ(stored()["status"], "reviewing");
  clock.advance(util::Span{.minutes = 20});
  EXPECT_EQ(run_once()["review_started_at"], "2026-03-01T09:00:00Z");
  ASSERT_EQ(seen.size(), 2u);
  // The resumed slice gets the situation saved at the start, equal in every field although the
  // clock moved 20 minutes.
  EXPECT_EQ(seen[1], seen[0]);
  // Now 31 minutes after the start but only 11 after the last slice. The limit of 30 counts from
  // the start, so a new review begins at 09:31 and the unfinished one becomes its predecessor.
  clock.advance(util::Span{.minutes = 11});
  raise_continue = false;
  outcome.answer = json{{"kind", "wait"}, {"objective", ""}, {"why", "w"}, {"node_id", nullptr},
                        {"evidence_refs", json::array()}};
  const json state = run_once();
  EXPECT_EQ(state["at"], "2026-03-01T09:31:00Z");
  EXPECT_EQ(state["review_basis"]["previous_review"]["status"], "reviewing");
  EXPECT_EQ(state["review_basis"]["previous_review"]["at"], "2026-03-01T09:00:00Z");
}

TEST_F(AgendaTest, HeldWritesNothingAndAFailedSliceIsSavedAndRaised) {
  cfg["assistant_loop"] = {{"enabled", false}};
  EXPECT_EQ(run_once(), (json{{"status", "held"}}));
  EXPECT_FALSE(store::kv_get(con, STATE_KEY));
  EXPECT_TRUE(seen.empty());
  cfg.erase("assistant_loop");
  // No slice is passed and none is installed, so the run is held even with the loop enabled. This
  // relies on other tests uninstalling the slice they set.
  EXPECT_EQ(run(con, cfg, clock), (json{{"status", "held"}}));

  // The held runs saved nothing, so this one is due at the same instant. The failure is stored
  // first and then raised again.
  raise_error = true;
  EXPECT_THROW(run_once(), std::runtime_error);
  EXPECT_EQ(stored()["status"], "failed");
  EXPECT_EQ(stored()["reason"], "review_failed");
}

TEST_F(AgendaTest, AnUnreadableStateCountsAsNone) {
  store::kv_set(con, STATE_KEY, "{not json");
  con.commit();
  outcome.answer = json{{"kind", "wait"}, {"objective", ""}, {"why", "w"}, {"node_id", nullptr},
                        {"evidence_refs", json::array()}};
  EXPECT_EQ(run_once()["status"], "waiting");
  // A state of another version is ignored as a whole. If its `next_review` of 12:00 were honoured,
  // the run at 09:00 would be `not_due`. The write also replaces the state of the run above, which
  // waits until 10:00.
  store::kv_set(con, STATE_KEY, R"({"version":4,"status":"waiting","next_review":"2026-03-01T12:00:00Z"})");
  con.commit();
  EXPECT_EQ(run_once()["status"], "waiting");
}

TEST_F(AgendaTest, TheWorkPassRunsTheInstalledReviewAfterAPassThatMadeNothing) {
  // The installed slice is global and captures this fixture. The destructor removes it even when
  // an ASSERT leaves the test early, so no later test can call into a destroyed object.
  struct Uninstall {
    ~Uninstall() { set_review_slice({}); }
  } uninstall;
  outcome.answer = json{{"kind", "wait"}, {"objective", ""}, {"why", "Nothing is due"}, {"node_id", nullptr},
                        {"evidence_refs", json::array()}};
  set_review_slice([this](store::Db& c, const json& g, const util::Clock& k, const consequence::Ask& a,
                          const json& situation, const std::string& task, const std::string& turn,
                          const std::string& purpose, const json& schema) {
    // Stands for the model call of a real slice. The pass works out its spending from `llm_calls`,
    // so the row has to be there, and committed, when the slice returns.
    c.exec("INSERT INTO llm_calls(ts, brain, model, purpose, ok) VALUES('2026-03-01T09:00:00Z', 'cloud', 'm', "
           "'assistant_loop', 1)");
    c.commit();
    return slice(c, g, k, a, situation, task, turn, purpose, schema);
  });
  const json r = allowance_order::run_work(con, cfg, clock);
  ASSERT_TRUE(r["assistant_agenda"].is_object()) << r.dump();
  EXPECT_EQ(r["assistant_agenda"]["status"], "waiting");
  EXPECT_EQ(r["produced"], 0);
  EXPECT_EQ(stored()["version"], 5);
  EXPECT_EQ(stored()["next_review"], "2026-03-01T10:00:00Z");
  const json day = json::parse(store::kv_get(con, llm::allowance_order::RECEIPT_KEY).value_or("{}"));
  // The review's single call is booked as `useful`, not as background spending.
  EXPECT_EQ(day["spent"]["useful"], 1) << day.dump();
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'assistant_loop'"), 1);
  // Within the hour the review is not due: no second slice.
  allowance_order::run_work(con, cfg, clock);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'assistant_loop'"), 1);
}

TEST_F(AgendaTest, AQueuedObjectiveJoinsTheJudgementOfItsLoneNode) {
  struct Uninstall {
    ~Uninstall() { consequence::set_direction_check({}); }
  } uninstall;
  // Connects the agenda to the engine as a hook: for a pending row the engine asks `direction` and
  // puts the returned objective into its prompt.
  consequence::set_direction_check([](store::Db& con, const util::Clock& clock, const consequence::PendingRow& row) {
    return direction(con, clock, row);
  });
  outcome.answer = work_answer(node, {node_ref});
  outcome.admitted_refs = {node_ref};
  ASSERT_EQ(run_once()["status"], "queued");
  int calls = 0;
  std::string seen_user;
  consequence::RunOptions o;
  o.ask = [&](const json&, const std::string&, const std::string& user, store::Db&, const std::string&,
              const json&) {
    ++calls;
    seen_user = user;
    return json{{"verdict", "nothing"}, {"headline", ""}, {"why", "Nothing follows."}};
  };
  consequence::run(con, json{{"timezone", "UTC"}}, clock, o);
  // Without the objective a node with no neighbours is skipped uncalled.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(seen_user.find("Assistant-originated objective"), std::string::npos);
  EXPECT_NE(seen_user.find("Draft the packing list"), std::string::npos);
  // The verdict settles the queue row that the objective had reopened.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}).value_or(""), "nothing");
}

TEST_F(AgendaTest, AQueuedObjectiveStopsSteeringWhenACitedSourceLosesItsProactiveGrant) {
  con.exec("INSERT INTO messages(source, source_record_id, ts, body, sender_raw, sender_alias) "
           "VALUES ('whatsapp', 'w-1', '2026-03-01T08:30:00Z', 'Leaving on friday', 'Bea', '[[Contact1]]')");
  const std::string message_ref = "message:" + std::to_string(con.last_insert_rowid());
  con.commit();
  outcome.answer = work_answer(node, {message_ref});
  // The review admitted both references, but the answer cites only the message. The saved list
  // still starts with the node's own reference, as checked below.
  outcome.admitted_refs = {node_ref, message_ref};
  const json state = run_once();
  ASSERT_EQ(state["status"], "queued") << state.dump();
  EXPECT_EQ(state["evidence_refs"], json::array({node_ref, message_ref}));
  consequence::PendingRow row;
  row.node_id = node;
  row.at = state["source_at"].get<std::string>();
  row.revision = state["revision"].get<std::int64_t>();
  EXPECT_TRUE(direction(con, clock, row));
  // With no permission row the message counted as usable. This row still allows `collect` and
  // `derive`, so the refused `proactive` alone stops the steering. Time and revision have not
  // moved, which shows that `direction` checks the evidence again on each read.
  con.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('whatsapp', 1, 1, 0)");
  con.commit();
  EXPECT_FALSE(direction(con, clock, row));
}

}  // namespace
}  // namespace kavio::assistant::agenda
