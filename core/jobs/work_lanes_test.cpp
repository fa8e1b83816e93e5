// The `work` pass's continuation lanes on a real profile: the program itself
// writing an admitted document case, and a pass killed with SIGKILL between
// the committed draft and the finish of its item.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "assistant/work_pass.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "jobs/runner.hpp"
#include "preparation/basis.hpp"
#include "preparation/documents.hpp"
#include "responsibility/goal_work.hpp"
#include "llm/api_keys.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"
#include "store/testing/store_testing.hpp"
#include "store/testing/sync_counter.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/process.hpp"

namespace kavio::jobs {
namespace {

using nlohmann::ordered_json;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Wraps one answer in the shape of an Ollama chat reply. The answer goes in as dumped text, not as
// a nested object, because the message content of such a reply is a string that the reader parses
// again.
ordered_json lane_reply(const ordered_json& answer) {
  return ordered_json{{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                        {"done", true},
                        {"prompt_eval_count", 30},
                        {"eval_count", 7}}}};
}

// One task node whose change row holds an admitted document case, on a
// profile of its own; the fake engine writes the document and reviews it.
class WorkLanes : public ::testing::Test {
 protected:
  // One server serves the whole suite; SetUp resets it before each test, so replies scripted by
  // one test do not reach the next.
  static void SetUpTestSuite() { engine = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    engine->reset();
    // Thread care's seams, the handoff reads and prepared documents, as the program wires them for `run work`.
    app::wiring::thread_care();
    app::wiring::handoff_reads();
    app::wiring::prepared_documents();
    // The lookup finds no key, so the tests do not depend on what the keychain of the machine
    // holds.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    dir_ = store::testing::make_temp_dir("kavio-lanes");
    db_ = store::testing::fresh_db_copy(dir_);
    cfg_path_ = (dir_ / "config.yaml").string();
    // The local model's base_url is the fake engine's, which is why the file is written per test
    // and not kept as a fixture.
    std::ofstream(cfg_path_) << "timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
                                "inference:\n  mode: hybrid\nwork_generation:\n  provider: anthropic\n"
                                "local_model:\n  provider: ollama\n  name: small-m\n  base_url: " +
                                    engine->base_url() + "\n";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("QUENDO_CONFIG", cfg_path_.c_str(), 1);
    ::setenv("QUENDO_DB", db_.c_str(), 1);
  }
  void TearDown() override {
    // The keychain lookup and the step hook outlive the fixture object, so both are put back to
    // empty here for whatever test runs next.
    llm::api_keys::set_keychain_lookup({});
    responsibility_work::set_step_hook_for_testing({});
    ::unsetenv("QUENDO_CONFIG");
    ::unsetenv("QUENDO_DB");
    std::filesystem::remove_all(dir_);
  }
  // Each caller gets a connection of its own, so the helpers below see only what the code under
  // test has committed.
  store::Db open() { return store::Db::open(db_); }

  // The node, its change row and the case, stamped by `clock`.
  void seed(const util::Clock& clock) {
    // The order matters: the message gives the evidence reference, the node upsert leaves the
    // change row, and the case copies that row's time and revision. Ends with everything
    // committed, since the passes read through other connections.
    auto con = open();
    privacy::add_entity(con, "Sam Reed", "contact", "contact");
    const std::string ts = util::iso_utc(clock.now());
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', ?,"
             " 'Can you get the venue list sorted with [[Contact1]]?', 1)",
             {ts});
    con.commit();
    // The commit does not change the last inserted rowid, so this is still the message's: row 1
    // gives "messages:1".
    msg_ = "messages:" + std::to_string(con.last_insert_rowid());
    graph::Fields f;
    f.label = "Venue checklist";
    f.evidence = {msg_};
    node_ = graph::upsert_node(con, clock, "task", "task:venue", ordered_json{{"what", "venue"}}, f);
    // Stamps the case with the exact change it answers. The row is used below without a check, so
    // the upsert above must have recorded a change for the node.
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node_});
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
             " VALUES (?, ?, ?, ?, ?, 'node_new', 'act', 'A checklist helps', 'prepare', ?, 'pending', ?, 0)",
             {ts, ts, node_, ch->get_text("at"), ch->get_int("revision"),
              ordered_json{{"deliverable", true}, {"prepared", "Prepare the venue checklist"}}.dump(),
              ordered_json::array({msg_}).dump()});
    // Read straight after the insert; another insert on this connection would replace the value.
    // document keys, draft counts and case lookups all go by this id.
    case_id_ = con.last_insert_rowid();
    con.commit();
  }
  // Queues the two model replies of one document: first the writer's text, then the reviewer's
  // verdict. Call it after seed, because both cite msg_, which is empty until then.
  void script_document() {
    const ordered_json writer = {
        {"status", "ready"}, {"title", "Venue checklist"}, {"kind", "checklist"},
        {"body", "- Confirm the venue booking with Sam Reed before Friday\n- Collect the signed forms\n"
                 "- Share the final list"},
        {"why", "The booking is open"}, {"next_step", ""}, {"source_refs", {msg_}}, {"missing", ordered_json::array()}};
    const ordered_json check = {{"status", "supported"}, {"reason", "stated"}, {"evidence_refs", {msg_}}};
    const ordered_json useful = {
        {"output_form", "document"}, {"verdict", "useful"}, {"reason", "Saves collecting the items"},
        {"benefit", "Saves collecting the items"}, {"evidence_refs", {msg_}},
        {"grounding",
         {{"source_links", check},
          {"factual_claims", check},
          {"material_commitments",
           {{"status", "not_applicable"}, {"reason", "none"}, {"evidence_refs", ordered_json::array()}}}}}};
    // Replies are queued in the order the pass asks for them: writing comes before review, so
    // swapping them would hand the writer a verdict.
    engine->script("/api/chat", ordered_json::array({lane_reply(writer), lane_reply(useful)}));
  }
  // The newest preparation item, or none when no pass has made one. The highest id wins, so a test
  // that expects an item to be taken up again must also compare ids.
  std::optional<store::Row> document_item() {
    auto con = open();
    return con.query_one("SELECT * FROM work_items WHERE kind = ? ORDER BY id DESC LIMIT 1",
                         {responsibility_work::PREPARE});
  }
  // Counts every version saved for the case, so a second version shows up as 2 just as a duplicate
  // would.
  std::int64_t drafts() {
    auto con = open();
    return con.scalar_int("SELECT COUNT(*) FROM prepared_drafts WHERE responsibility_id = ?", {case_id_}).value_or(-1);
  }
  // Dereferences the lookup directly, so it may be called only after seed has created the case.
  ordered_json case_row() {
    auto con = open();
    return *responsibility::get(con, case_id_);
  }
  // Empty when the key has not been written, which differs from a key holding an empty string.
  std::optional<std::string> lane() {
    auto con = open();
    return store::kv_get(con, "work.continuation_lane");
  }

  static kavio::testing::peers::FakeModelServer* engine;
  std::filesystem::path dir_;
  std::string db_, cfg_path_, msg_;
  // Both ids stay 0 until seed sets them.
  std::int64_t node_ = 0, case_id_ = 0;
};
kavio::testing::peers::FakeModelServer* WorkLanes::engine = nullptr;

TEST_F(WorkLanes, TheProgramWritesTheAdmittedDocumentInTheResponsibilityLane) {
  // The program runs as a separate process and cannot be given a fixed clock, so the rows are
  // stamped with system time to match what it will see.
  const util::SystemClock clock;
  seed(clock);
  script_document();
  util::ProcessOptions opts;
  // The child is pointed at this test's database and config through its environment, the only link
  // between the two processes besides the files and the fake engine.
  opts.env = std::map<std::string, std::string>{
      {"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}, {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_}};
  opts.timeout = std::chrono::seconds(120);
  const auto r = util::run_process({KAVIO_CORE, "run", "work"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // rfind with start position 0 can match only at the beginning, so this tests a prefix and leaves
  // the rest of the summary line free.
  EXPECT_EQ(r.output.rfind("work: 1 change(s) produced work", 0), 0u) << r.output;

  const auto item = document_item();
  ASSERT_TRUE(item.has_value());
  // The whole key must match: for case 1 it is "prepare:1:" followed by exactly 64 lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_match(item->get_text("work_key"),
                               std::regex("prepare:" + std::to_string(case_id_) + ":[0-9a-f]{64}")))
      << item->get_text("work_key");
  EXPECT_EQ(item->get_text("state"), "done");
  EXPECT_EQ(item->get_text("resource_key"), "responsibility:" + std::to_string(case_id_));
  const ordered_json result = ordered_json::parse(item->get_text("result"));
  EXPECT_EQ(result["worked"], "preparation");
  EXPECT_EQ(result["status"], "artifact_verified");
  // Nothing was saved beforehand, so this draft is new; the killed-pass test below expects true at
  // the same place.
  EXPECT_EQ(result["reused"], false);
  const ordered_json c = case_row();
  EXPECT_EQ(c["state"], "waiting_owner");
  EXPECT_EQ(c["result"]["receipt"], "artifact_saved");
  EXPECT_EQ(drafts(), 1);
  EXPECT_EQ(lane(), "responsibility");
}

// A work pass's commits act on nothing outside until the pass reports: the
// pass that writes the document syncs them once, beside the attempt's start,
// the outcome marker and the attempt's close.
TEST_F(WorkLanes, AWorkPassSyncsItsCommitsOnceBeforeItReports) {
  util::FixedClock clock(*util::parse_iso_utc("2026-03-02T10:00:00Z"));
  seed(clock);
  script_document();
  RunEnv env;
  env.clock = &clock;
  env.db_path = db_;
  // Held open, and written, so that the log is there throughout: the header
  // of a fresh log is synced on its own, whatever the commits.
  auto keep = open();
  store::kv_set(keep, "test.log_started", "1");
  keep.commit();
  // Created after seeding and after the log was started, so those syncs stay out of the count.
  store::testing::SyncCounter syncs;
  // The counters already include the commits made by seed and the line above, so the checks below
  // use differences and not totals.
  const auto commits = store::commits_made(), synced = store::synced_commits();
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("work: 1 change(s) produced work", 0), 0u) << out;
  // This only reads, so it adds nothing to the commit counts checked next.
  EXPECT_EQ(drafts(), 1);
  // The pass's steps commit in one transaction, before each model call and
  // once the draft is made.
  EXPECT_EQ(store::commits_made() - commits, 12u);
  // Attempt start, the pass's own work, outcome marker and attempt close make 4, so 12 - 4 = 8
  // commits went through without a sync of their own.
  EXPECT_EQ(store::synced_commits() - synced, 4u);
  // Checks the store's own tally against the syncs actually seen on the log, so a wrong tally
  // cannot pass by itself.
  EXPECT_EQ(syncs.log_syncs(), 4);
}

// Waits for the child and folds both ways of ending into one number: an exit status is returned as
// it is, a signal as its negative. Exit 0 gives 0, SIGKILL (9) gives -9, so the two cannot be
// confused.
int reap(pid_t pid) {
  int status = 0;
  // A signal arriving in the parent can interrupt the wait; that is no answer about the child, so
  // it waits again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(WorkLanes, APassKilledAfterTheDraftIsReusedByTheNext) {
  util::FixedClock clock(*util::parse_iso_utc("2026-03-02T10:00:00Z"));
  seed(clock);
  script_document();
  RunEnv env;
  env.clock = &clock;
  env.db_path = db_;
  // The pass dies the moment preparation has committed its draft.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the hook exists in the child alone and the parent's later pass runs
    // to its end. SIGKILL cannot be caught, so no destructor or handler tidies up.
    responsibility_work::set_step_hook_for_testing([](std::string_view step) {
      if (step == "produced") ::kill(::getpid(), SIGKILL);
    });
    run_command("work", false, env);
    ::_exit(0);
  }
  // A child that never reached the hook would leave through _exit(0) and give 0 here, so this also
  // proves that the "produced" step was reached.
  ASSERT_EQ(reap(child), -SIGKILL);
  EXPECT_EQ(drafts(), 1);
  const auto lost = document_item();
  ASSERT_TRUE(lost.has_value());
  // The draft and the case are committed but nobody finished the item, which is the gap the next
  // pass has to close.
  EXPECT_EQ(lost->get_text("state"), "running");
  EXPECT_EQ(case_row()["state"], "waiting_owner");
  std::string round_attempt;
  {
    // An attempt with no finish time is the killed round's. The id is kept so its outcome can be
    // checked after the second pass; an empty result is caught by the assertion below. The scope
    // closes this connection before that pass starts.
    auto con = open();
    round_attempt = con.scalar_text("SELECT a.id FROM work_attempts a JOIN work_items w ON w.id = a.work_id"
                                    " WHERE w.kind = 'scheduled_job' AND a.finished_at IS NULL")
                        .value_or("");
  }
  ASSERT_FALSE(round_attempt.empty());

  // Past the document item's lease the next pass finds the saved draft.
  clock.advance(util::Span{.minutes = 21});
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env), 0);
  const std::string out = GetCapturedStdout();
  // Zero, although the item gets finished: taking up a saved draft is not counted as new work.
  EXPECT_EQ(out.rfind("work: 0 change(s) produced work", 0), 0u) << out;
  auto con = open();
  // The killed round is proven abandoned by its left-behind scope file, the
  // document attempt lost with its lease.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM work_attempts WHERE id = ?", {round_attempt}).value_or(""),
            "execution_abandoned");
  // The item now has more than one attempt; the earliest, started at 10:00, is the killed one.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM work_attempts WHERE work_id = ? ORDER BY started_at LIMIT 1",
                            {lost->get_int("id")})
                .value_or(""),
            "lease_expired");
  const auto item = document_item();
  // The same row was finished, not a second item made for the same case.
  EXPECT_EQ(item->get_int("id"), lost->get_int("id"));
  EXPECT_EQ(item->get_text("state"), "done");
  const ordered_json result = ordered_json::parse(item->get_text("result"));
  EXPECT_EQ(result["status"], "artifact_verified");
  EXPECT_EQ(result["reused"], true);
  EXPECT_EQ(drafts(), 1);
  // One draft at version 1 shows that the second pass neither added a row nor raised the version.
  EXPECT_EQ(con.scalar_int("SELECT MAX(version) FROM prepared_drafts WHERE responsibility_id = ?", {case_id_}), 1);
  EXPECT_EQ(store::kv_get(con, "work.continuation_lane"), "responsibility");
}

// A goal judged into a guarded case with a saved document: what a
// preparation-only pass over the goal's node leaves behind.
int write_goal_document(store::Db& c, const ordered_json&, const util::Clock&, std::int64_t node, const std::string&) {
  const std::string goal_ref = c.scalar_text("SELECT node_key FROM graph_nodes WHERE id = ?", {node}).value_or("");
  // The payload is bound to the goal before the case is inserted, so the stored case carries the
  // binding from the start.
  const ordered_json payload = goal_work::bind_payload(c, ordered_json{{"deliverable", true}});
  const auto ch = c.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  c.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
         " source_reason, judgment, operation, operation_payload, state, evidence, goal_refs)"
         " VALUES (?, ?, ?, ?, ?, 'node_new', 'plan', 'prepare', ?, 'waiting_owner', '[]', ?)",
         {ch->get_text("at"), ch->get_text("at"), node, ch->get_text("at"), ch->get_int("revision"), payload.dump(),
          ordered_json::array({goal_ref}).dump()});
  // Kept in a variable because the draft insert below replaces the connection's last rowid, and
  // both ids are needed at the end.
  const std::int64_t id = c.last_insert_rowid();
  c.commit();
  // Read back from the table, so that the basis saved with the draft is computed from the case as
  // stored.
  const ordered_json rec = *responsibility::get(c, id);
  c.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, rationale,"
         " source_refs, source_node_id, source_changed_at, source_revision, basis)"
         " VALUES (?, 1, ?, 'Training plan', 'plan', ?, 'Race in spring', '[]', ?, ?, ?, ?)",
         {id, ch->get_text("at"),
          std::string("Week one: three easy runs of thirty minutes, one long run of an hour, and a rest day between each."),
          node, ch->get_text("at"), ch->get_int("revision"), preparation::basis_text(preparation::_basis(c, rec))});
  // Here the last rowid is the draft's, while id is still the case's. The case can only be linked
  // now, since the draft's id did not exist earlier.
  c.exec("UPDATE responsibilities SET result = ? WHERE id = ?",
         {ordered_json{{"receipt", "artifact_saved"}, {"draft_id", c.last_insert_rowid()}}.dump(), id});
  c.commit();
  return 1;
}

TEST_F(WorkLanes, ThreePassesAlternateTwoGoalsAndADocumentCase) {
  // The clock is never advanced: the three passes happen at the same instant, so what changes
  // between them comes from stored state, not from time.
  util::FixedClock clock(*util::parse_iso_utc("2026-03-02T10:00:00Z"));
  seed(clock);
  auto con = open();
  // Builds two goals alike but for their number, so the order in which they are served cannot come
  // from a difference in their content.
  for (const std::int64_t g : {1, 2}) {
    graph::Fields f;
    f.label = "Goal " + std::to_string(g);
    const ordered_json props = {{"_model",
                                 {{"collection", "goals"}, {"id", g}, {"title", "Run a half marathon " + std::to_string(g)},
                                  {"status", "active"}, {"user_confirmed", 1}, {"domain", "health"}}}};
    const std::int64_t goal = graph::upsert_node(con, clock, "goal", "goal:" + std::to_string(g), props, f);
    graph::Fields claim;
    claim.label = "Race entry " + std::to_string(g);
    claim.user_confirmed = 1;
    const std::int64_t support = graph::upsert_node(con, clock, "claim", "claim:entry-" + std::to_string(g),
                                                    ordered_json{{"what", "entry"}}, claim);
    // The edge runs from the confirmed claim to the goal, so each goal has one supporting node of
    // its own.
    graph::add_edge(con, clock, support, goal, "related_to");
    // For g = 1 the row is "goal-1" with scope {"goal_id":1}. Both duties fell due at 09:00Z, an
    // hour before the clock's 10:00Z, so both are due at the first pass.
    con.exec("INSERT INTO duty_assignments(id, template, title, scope, cadence, created_at, next_due)"
             " VALUES(?, 'goal_progress', 'Goal progress', ?, 'daily', ?, ?)",
             {"goal-" + std::to_string(g), ordered_json{{"goal_id", g}}.dump(), "2026-03-01T00:00:00Z",
              "2026-03-02T09:00:00Z"});
  }
  // Nothing waits for ordinary judgement: the passes' work is the lanes'.
  con.exec("UPDATE graph_changes SET considered_at = ?, outcome = 'judged'", {util::iso_utc(clock.now())});
  con.commit();
  // Passed to the pass directly in place of the file written by SetUp. The time zone differs from
  // that file's UTC on purpose of the due times checked below, which are local.
  const ordered_json cfg = {{"timezone", "Europe/Berlin"},
                            {"quiet_hours", {"07:00", "07:00"}},
                            {"caretaker", {{"enabled", false}}},
                            {"inference", {{"mode", "hybrid"}}},
                            {"work_generation", {{"provider", "anthropic"}}},
                            {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}}};
  responsibility_work::set_hooks(preparation::responsibility_work_hooks());   // what `run work` installs before its pass
  assistant::allowance_order::WorkCalls calls;
  // Only the goal lane's writer is replaced; run_one still does its own bookkeeping around it. The
  // goal steps therefore use up no scripted reply.
  calls.goal_lane = [](store::Db& c, const ordered_json& g, const util::Clock& k) {
    return goal_work::run_one(c, g, k, write_goal_document);
  };
  auto goal_item = [&](int g) {
    return con.query_one("SELECT * FROM work_items WHERE kind = ? AND source_ref = ?",
                         {goal_work::KIND, "goal:" + std::to_string(g)});
  };
  auto pass = [&] {
    const ordered_json r = assistant::allowance_order::run_work(con, cfg, clock, {}, calls);
    // Commits what the pass left open, because document_item reads through another connection and
    // would not see it otherwise.
    if (con.in_transaction()) con.commit();
    return r;
  };
  // Nine o'clock in Berlin on 3 March is 08:00Z, as winter time is UTC+1. The clock stands at
  // 11:00 local on 2 March, past that day's nine, so the next one is a day later.
  const std::string next_local_nine = "2026-03-03T08:00:00Z";

  // 1. The key is absent: goal 1's step.
  ordered_json r = pass();
  EXPECT_EQ(r["produced"], 1);
  EXPECT_EQ(r["continuation"]["status"], "artifact_verified");
  EXPECT_EQ(r["continuation"]["goal_ref"], "goal:1");
  // The stored lane names who worked last, and the next pass starts with the other: absent, goal,
  // responsibility, goal over this test.
  EXPECT_EQ(store::kv_get(con, "work.continuation_lane"), "goal");
  auto first = goal_item(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::regex_match(first->get_text("work_key"), std::regex("goal:1:[0-9a-f]{64}")));
  EXPECT_EQ(first->get_text("state"), "done");
  EXPECT_EQ(ordered_json::parse(first->get_text("result"))["status"], "artifact_verified");
  const auto duty = con.query_one("SELECT last_outcome, next_due FROM duty_assignments WHERE id = 'goal-1'");
  EXPECT_EQ(ordered_json::parse(duty->get_text("last_outcome"))["status"], "artifact_verified");
  EXPECT_EQ(duty->get_text("next_due"), next_local_nine);
  // One pass takes one continuation step, so goal 2 has no item yet although its duty is due as
  // well.
  EXPECT_FALSE(goal_item(2).has_value());

  // 2. The responsibility lane first: the document case is written.
  script_document();
  r = pass();
  EXPECT_EQ(r["produced"], 1);
  EXPECT_EQ(r["continuation"]["worked"], "preparation");
  EXPECT_EQ(r["continuation"]["responsibility_id"], case_id_);
  EXPECT_EQ(store::kv_get(con, "work.continuation_lane"), "responsibility");
  // Read through a separate connection, so this also shows that the pass's work was committed.
  EXPECT_EQ(document_item()->get_text("state"), "done");
  EXPECT_FALSE(goal_item(2).has_value());

  // 3. The goal lane again: goal 2, never checked, before goal 1.
  r = pass();
  EXPECT_EQ(r["produced"], 1);
  // Goal 2's duty is still due at 09:00Z on 2 March, while goal 1's has moved to the next day and
  // the clock has not.
  EXPECT_EQ(r["continuation"]["goal_ref"], "goal:2");
  EXPECT_EQ(store::kv_get(con, "work.continuation_lane"), "goal");
  const auto second = goal_item(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get_text("state"), "done");
  EXPECT_EQ(con.scalar_text("SELECT next_due FROM duty_assignments WHERE id = 'goal-2'"), next_local_nine);
}

}  // namespace
}  // namespace kavio::jobs
