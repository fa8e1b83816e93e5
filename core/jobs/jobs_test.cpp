/*
 * Runs jobs and checks what they print, store and send. Many tests set up a temp database and
 * config, put stages, a lane or a clock into a RunEnv, call run_command with a job name and read
 * the result back from the database. Model answers come from a scripted local server, so a script
 * must follow the order in which the job asks. Other tests start the built program as a child
 * process, which sees only the environment, the files and the fake servers; those runs use the
 * system clock, so rows whose age matters must be dated relative to now.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "actions/agency.hpp"
#include "app/wiring.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "actions/ledger.hpp"
#include "actions/native_transports.hpp"
#include "agenda/plan_calendar.hpp"
#include "app/app.hpp"
#include "assistant/agenda.hpp"
#include "assistant/handoff.hpp"
#include "assistant/loop.hpp"
#include "chat/agent/delegated_talk.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/talk/talk_continuation.hpp"
#include "config/config.hpp"
#include "connectors/messages/work.hpp"
#include "consequence/module_home.hpp"
#include "engagement/engagement.hpp"
#include "engagement/message_work_candidates.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/knowledge.hpp"
#include "graph/project.hpp"
#include "intake/decisions.hpp"
#include "jobs/ingest_job.hpp"
#include "jobs/messages_job.hpp"
#include "jobs/runner.hpp"
#include "jobs/scheduled_inputs.hpp"
#include "jobs/worker_talk.hpp"
#include "ledger/ledger.hpp"
#include "llm/allowance_order.hpp"
#include "llm/api_keys.hpp"
#include "modules/module_birth.hpp"
#include "persona/registry.hpp"
#include "preparation/attention.hpp"
#include "preparation/documents.hpp"
#include "preparation/replies.hpp"
#include "privacy/vault.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/responsibility.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"
#include "store/testing/store_testing.hpp"
#include "store/testing/sync_counter.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "work/work_scheme.hpp"

namespace kavio::jobs {
namespace {

using nlohmann::ordered_json;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The text must be a valid UTC timestamp: the parsed optional is dereferenced without a check.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Base of the in-process job tests. Each test gets its own directory, database copy and config.
// env_ carries the database path and the parts a test may replace: ingest stages, messages lane,
// clock and capability refresh. Paths are also published through the environment, because
// config::load_config is called without a path and has to find the file there.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-jobs");
    db_ = store::testing::fresh_db_copy(dir_);
    cfg_path_ = (dir_ / "config.yaml").string();
    write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\n");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("QUENDO_CONFIG", cfg_path_.c_str(), 1);
    ::setenv("QUENDO_DB", db_.c_str(), 1);
    env_.db_path = db_;
  }
  void TearDown() override {
    ::unsetenv("QUENDO_CONFIG");
    ::unsetenv("QUENDO_DB");
    std::filesystem::remove_all(dir_);
  }
  // Replaces the whole file, so a later call drops the keys of the earlier text. A test that
  // changes one setting has to write the others it needs again.
  void write_config(const std::string& text) { std::ofstream(cfg_path_) << text; }
  store::Db open() { return store::Db::open(db_); }
  // Opens a new connection for each read and therefore sees committed data only. A value that a
  // job rolled back comes back as no value.
  std::optional<std::string> kv(const std::string& key) {
    auto con = open();
    return store::kv_get(con, key);
  }

  std::filesystem::path dir_;
  std::string db_, cfg_path_;
  RunEnv env_;
};

// Builds a stage that leaves one key behind as proof that it ran and that its work was committed.
// The 1 it returns is what the job prints as that stage's count.
StageBody writes(const std::string& key) {
  return [key](store::Db& con) -> long long {
    store::kv_set(con, key, "1");   // left open: the frame commits it
    return 1;
  };
}
// Builds a stage that writes first and then throws. The write lets a test check the rollback:
// after the run the key must be absent, although the stage had already set it.
StageBody fails_after_write(const std::string& key) {
  return [key](store::Db& con) -> long long {
    store::kv_set(con, key, "1");
    throw std::runtime_error("imap unreachable");
  };
}

// Follows the marker keys of one job through a failure, a failure without detail and a success.
// Success must set last_ok and remove both error keys, otherwise a job that has recovered would go
// on looking broken.
TEST_F(Jobs, OutcomeMarkers) {
  util::FixedClock clock(at("2024-05-01T10:00:00Z"));
  // The detail goes in with 250 characters and must come back cut to 200.
  record_job_outcome("ingest", false, std::string(250, 'x'), db_, &clock);
  EXPECT_EQ(kv("job.last_error.ingest"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(kv("job.last_error_detail.ingest")->size(), 200u);
  record_job_outcome("ingest", false, std::nullopt, db_, &clock);   // keeps the earlier detail
  EXPECT_TRUE(kv("job.last_error_detail.ingest").has_value());
  record_job_outcome("ingest", true, std::nullopt, db_, &clock);
  EXPECT_EQ(kv("job.last_ok.ingest"), "2024-05-01T10:00:00Z");
  EXPECT_FALSE(kv("job.last_error.ingest").has_value());
  EXPECT_FALSE(kv("job.last_error_detail.ingest").has_value());
  // A broken database never raises.
  EXPECT_NO_THROW(record_job_outcome("ingest", true, std::nullopt, (dir_ / "missing/dir/x.db").string(), &clock));
}

// One chat gets 25 linked topics and the tidy keeps 20, so the first run reports 25 - 20 = 5
// removed. The second run finds the chat at its bound and prints no removal clause, so repeating
// the job costs no further links.
TEST_F(Jobs, GraphTidySaysHowManyTopicLinksPastTheirBoundItRemoved) {
  {
    auto con = open();
    util::FixedClock clock(at("2024-05-01T10:00:00Z"));
    graph::Fields f;
    f.label = "signal thread";
    f.evidence = {"test:1"};
    const auto chat = graph::upsert_node(con, clock, "thread", "thread:signal:+4900", ordered_json::object(), f);
    graph::Fields e;
    e.evidence = {"message:1"};
    e.queue = false;
    for (int k = 1; k <= 25; ++k) {
      // The label alternates between two words and ends in a letter that moves with k, from B at 1
      // to Z at 25, so no two topics share a label.
      f.label = std::string(k % 2 ? "Segeln" : "Rudern") + " in Zone " + std::string(1, static_cast<char>('A' + k));
      const auto topic = graph::upsert_node(con, clock, "topic", "topic:t" + std::to_string(k), ordered_json::object(), f);
      graph::add_edge(con, clock, topic, chat, "topic_of", e);
    }
    con.commit();
  }
  CaptureStdout();
  EXPECT_EQ(run_command("graph-tidy", false, env_), 0);
  const std::string first = GetCapturedStdout();
  EXPECT_NE(first.find("; 5 topic link(s) past their bound removed\n"), std::string::npos) << first;
  CaptureStdout();
  EXPECT_EQ(run_command("graph-tidy", false, env_), 0);
  const std::string second = GetCapturedStdout();
  EXPECT_EQ(second.find("removed"), std::string::npos) << second;
  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_edges WHERE type = 'topic_of'"), 20);
}

// Three stages have bodies and the mail stage throws after its write. Each stage stands alone: the
// calendar and presence keys survive, the mail key is rolled back and the command still returns 0.
// The failure shows on stderr, in the stored error detail and in the absence of last_ok.
TEST_F(Jobs, IngestFailingStageKeepsTheOthersWorkAndItsDetail) {
  std::vector<Stage> stages;
  // An entry with an empty body counts as not built. Starting from the full name list and filling
  // in a few bodies keeps the order and the total number of stages as the job knows them.
  for (const auto& name : INGEST_STAGE_NAMES()) stages.push_back({name, {}});
  for (auto& s : stages) {
    if (s.name == "calendar") s.run = writes("t.calendar");
    if (s.name == "mail") s.run = fails_after_write("t.mail");
    if (s.name == "presence") s.run = writes("t.presence");
  }
  env_.ingest = stages;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("ingest", false, env_), 0);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("quendo: ingest stage 'mail' failed: imap unreachable"), std::string::npos) << err;
  // The failed mail stage prints as 0 mailed and is not named among the skipped ones; the skipped
  // clause is for stages without a body.
  EXPECT_EQ(out.rfind("ingest: 1 calendar event(s), 0 mailed, 0 signalled,", 0), 0u) << out;
  EXPECT_NE(out.find("1 presence nudge(s); skipped: not built: corrections, calendar-readback, senders"), std::string::npos)
      << out;
  EXPECT_EQ(kv("t.calendar"), "1");
  EXPECT_EQ(kv("t.presence"), "1");
  EXPECT_FALSE(kv("t.mail").has_value());
  // The total counts all 36 named stages, including the 33 that have no body here. The single
  // failure is the mail stage.
  EXPECT_EQ(kv("job.last_error_detail.ingest"), "1 of 36 stage(s) failed");
  EXPECT_FALSE(kv("job.last_ok.ingest").has_value());

  // A later clean run clears both error keys.
  for (auto& s : stages)
    if (s.name == "mail") s.run = writes("t.mail");
  // env_.ingest holds a copy, so changing a body in the local vector has no effect until the
  // vector is assigned again.
  env_.ingest = stages;
  CaptureStdout();
  EXPECT_EQ(run_command("ingest", false, env_), 0);
  GetCapturedStdout();
  EXPECT_TRUE(kv("job.last_ok.ingest").has_value());
  EXPECT_FALSE(kv("job.last_error.ingest").has_value());
  EXPECT_FALSE(kv("job.last_error_detail.ingest").has_value());
}

// obligation-deadlines needs the graph projection and is held back when that fails, with a line of
// its own on stderr. dated-obligations runs all the same. A stage that is held back does not count
// as failed, so the detail says 1 of 36 and not 2.
TEST_F(Jobs, IngestGraphFailureSkipsObligationDeadlinesOnly) {
  std::vector<Stage> stages;
  for (const auto& name : INGEST_STAGE_NAMES()) stages.push_back({name, {}});
  for (auto& s : stages) {
    if (s.name == "graph") s.run = fails_after_write("t.graph");
    if (s.name == "obligation-deadlines") s.run = writes("t.deadlines");
    if (s.name == "dated-obligations") s.run = writes("t.dated");
  }
  env_.ingest = stages;
  CaptureStdout();
  CaptureStderr();
  run_command("ingest", false, env_);
  GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("quendo: ingest stage 'obligation-deadlines' skipped: graph projection failed"), std::string::npos);
  EXPECT_FALSE(kv("t.deadlines").has_value());
  EXPECT_EQ(kv("t.dated"), "1");
  EXPECT_EQ(kv("job.last_error_detail.ingest"), "1 of 36 stage(s) failed");
}

// While a run lasts, it decides the value of KAVIO_STARTUP_CATCHUP: a stage sees 1 on a catch-up
// run and no variable on an ordinary one, whatever the caller had set. Afterwards the earlier
// state is back, including the state of being unset.
TEST_F(Jobs, CatchupVariableIsSetForTheRunAndRestored) {
  std::string seen;
  std::vector<Stage> stages = {{"calendar", [&](store::Db&) -> long long {
                                  const char* v = std::getenv("KAVIO_STARTUP_CATCHUP");
                                  seen = v ? v : "(unset)";
                                  return 0;
                                }}};
  // The stage holds a reference to seen, so this list must not run after the test body has ended.
  env_.ingest = stages;
  // Each row gives the value before the run, the catch-up flag and what the stage must see. The
  // third row tells the most: an inherited x is hidden from an ordinary run and is back
  // afterwards.
  for (const auto& [before, catchup, inside] : std::vector<std::tuple<std::optional<std::string>, bool, std::string>>{
           {std::nullopt, true, "1"}, {"x", true, "1"}, {"x", false, "(unset)"}, {std::nullopt, false, "(unset)"}}) {
    if (before) {
      ::setenv("KAVIO_STARTUP_CATCHUP", before->c_str(), 1);
    } else {
      ::unsetenv("KAVIO_STARTUP_CATCHUP");
    }
    CaptureStdout();
    run_command("ingest", catchup, env_);
    GetCapturedStdout();
    EXPECT_EQ(seen, inside);
    const char* after = std::getenv("KAVIO_STARTUP_CATCHUP");
    // getenv returns a null pointer for an unset variable. Turning that into nullopt keeps unset
    // apart from set but empty.
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, before);
  }
  ::unsetenv("KAVIO_STARTUP_CATCHUP");
}

// The work item of the job's last attempt: (state, result reason).
std::pair<std::string, std::string> last_item(store::Db& con, const std::string& job) {
  auto row = con.query_one("SELECT state, result FROM work_items WHERE kind = 'scheduled_job' AND source_ref = ?"
                           " ORDER BY id DESC LIMIT 1",
                           {"job:" + job});
  // No attempt gives two empty strings, and a result without a reason gives an empty second one. A
  // comparison then fails with readable values where a dereference would end the whole test
  // program.
  if (!row) return {"", ""};
  const auto result = ordered_json::parse(row->get_text("result"));
  return {row->get_text("state"), result.value("reason", "")};
}

// A run in which no stage has a body did nothing, so it may leave neither last_ok nor last_error.
// Its work item is closed as cancelled with reason not_built. If it stayed open, the next run
// would find a live attempt and end at once.
TEST_F(Jobs, StagedJobsWithNothingBuiltRecordNoSuccess) {
  struct Case {
    std::string job, line;
  };
  // The line names the six stages that come before the idle test. resolve, classify, extract and
  // decide are not listed, because an idle lane never gets to them.
  const std::vector<Case> cases = {
      {"messages", "messages: idle; skipped: not built: external_ingress, mail_poll, spool, source_repair, "
                   "first_threads, intake_recovery\n"},
  };
  // Lanes with no stage body at all: the frame must not call that a success.
  env_.messages = MessagesLane{};
  std::vector<Stage> bare;
  for (const auto& name : INGEST_STAGE_NAMES()) bare.push_back(Stage{name, {}, {}});
  env_.ingest = bare;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    for (int run = 0; run < 2; ++run) {
      CaptureStdout();
      EXPECT_EQ(run_command(c.job, false, env_), 0);
      const std::string out = GetCapturedStdout();
      if (!c.line.empty()) { EXPECT_EQ(out, c.line); }
      EXPECT_NE(out.find("skipped: not built"), std::string::npos) << out;
      EXPECT_FALSE(kv("job.last_ok." + c.job).has_value());
      EXPECT_FALSE(kv("job.last_error." + c.job).has_value());
      auto con = open();
      EXPECT_EQ(last_item(con, c.job), (std::pair<std::string, std::string>{"cancelled", "not_built"}));
      // Closed, so the next run gets an attempt of its own and runs again.
      EXPECT_EQ(con.scalar_int("SELECT count(*) FROM work_items WHERE source_ref = ?", {"job:" + c.job}), run + 1);
    }
  }
}

// Builds a lane whose stages append their names to calls and return fixed counts: 3 resolved, 1
// extracted, 1 decided, the given number for external ingress and 0 for the others. The lambdas
// refer to calls, so that vector must outlive the runs. extract and decide also record their
// limit, as in extract/2.
MessagesLane fake_lane(std::vector<std::string>& calls, long long ingress = 0) {
  MessagesLane lane;
  auto named = [&calls](const std::string& name, long long n) -> StageBody {
    return [&calls, name, n](store::Db&) {
      calls.push_back(name);
      return n;
    };
  };
  lane.external_ingress = named("external_ingress", ingress);
  lane.spool = named("spool", 0);
  lane.source_repair = named("source_repair", 0);
  lane.first_threads = named("first_threads", 0);
  lane.intake_recovery = named("intake_recovery", 0);
  lane.resolve = named("resolve", 3);
  lane.classify = named("classify", 0);
  lane.extract = [&calls](store::Db&, int limit) {
    calls.push_back("extract/" + std::to_string(limit));
    return 1LL;
  };
  lane.decide = [&calls](store::Db&, int limit) {
    calls.push_back("decide/" + std::to_string(limit));
    return 1LL;
  };
  lane.mail_poll_owed = [](store::Db&) { return true; };
  // The mail poll of this lane is owed and fails with retry_pending. That reason means a poll
  // waiting for its retry, so it must neither reach stderr nor count as a failed stage.
  lane.poll_mail = [](store::Db&) { throw std::runtime_error("retry_pending"); };
  return lane;
}

// Adds one mail under an id the caller picks, and commits. source_record_id is r followed by that
// id, so a test can aim at an existing row: id 1 is stored under r1.
void add_message(store::Db& con, int id, const std::string& ts, int processed) {
  con.exec("INSERT INTO messages(id, source, source_record_id, sender_raw, ts, body, processed) VALUES (?, 'mail', ?, 'a', ?, 'b', ?)",
           {id, "r" + std::to_string(id), ts, processed});
  con.commit();
}

// Each case prepares the tables and expects one exact output line. The lane first runs the stages
// that bring work in and then asks whether anything is pending. If nothing is, it prints idle and
// resolve does not run. A committed ingress batch is reported on that line but does not count as
// pending work.
TEST_F(Jobs, MessagesLaneCases) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  struct Case {
    std::string name;
    std::function<void(store::Db&)> setup;
    long long ingress;
    std::string line;
    bool resolve_ran;
  };
  // The clock stands at 12:00 on 1 May and digest_from at 15 April. A message of 11:00 that day is
  // pending while it is unprocessed, or processed without an intake decision. Three others leave
  // the lane idle: one of 1 April lies before the floor, one is marked content_deferred, and one
  // already has its decision.
  std::vector<Case> cases = {
      {"idle", [](store::Db&) {}, 0, "messages: idle", false},
      {"ingress only", [](store::Db&) {}, 2, "messages: idle; 2 external ingress batch(es) committed", false},
      {"unprocessed", [](store::Db& c) { add_message(c, 1, "2024-05-01T11:00:00Z", 0); }, 0,
       "messages: 0 spooled-in, 3 resolved, 1 extracted, 1 decided", true},
      {"before the floor",
       [](store::Db& c) { add_message(c, 1, "2024-04-01T11:00:00Z", 0); }, 0, "messages: idle", false},
      {"content deferred",
       [](store::Db& c) {
         add_message(c, 1, "2024-05-01T11:00:00Z", 0);
         c.exec("INSERT INTO message_repair_status(message_id, checked_at, reason) VALUES (1, 'x', 'content_deferred')");
         c.commit();
       },
       0, "messages: idle", false},
      {"processed, undecided", [](store::Db& c) { add_message(c, 1, "2024-05-01T11:00:00Z", 1); }, 0,
       "messages: 0 spooled-in, 3 resolved, 1 extracted, 1 decided", true},
      {"processed, decided",
       [](store::Db& c) {
         add_message(c, 1, "2024-05-01T11:00:00Z", 1);
         c.exec("INSERT INTO intake_decisions(source_ref, decision) VALUES ('message:1', 'ignore')");
         c.commit();
       },
       0, "messages: idle", false},
      {"yielded",
       [&clock](store::Db& c) {
         // The message gives the lane work, and the claim on the foreground then stops it ahead of
         // the model stages. The line therefore has 3 resolved but no extracted or decided count.
         add_message(c, 1, "2024-05-01T11:00:00Z", 0);
         scheduler::foreground::claim(c, clock);
       },
       0, "messages: 0 spooled-in, 3 resolved — yielded the local model to the owner mid-turn", true},
  };
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\nmessages:\n  digest_from: '2024-04-15T00:00:00Z'\n");
  for (const auto& c : cases) {
    {
      auto con = open();
      // The cases share one database, so each first clears what an earlier one may have left. A
      // foreground claim still in place would stop the next case before its model stages.
      con.exec("DELETE FROM messages");
      con.exec("DELETE FROM intake_decisions");
      con.exec("DELETE FROM message_repair_status");
      con.exec("DELETE FROM sys_kv WHERE key LIKE 'foreground.%'");
      con.commit();
      c.setup(con);
    }
    std::vector<std::string> calls;
    env_.messages = fake_lane(calls, c.ingress);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(run_command("messages", false, env_), 0) << c.name;
    EXPECT_EQ(GetCapturedStdout(), c.line + "\n") << c.name;
    EXPECT_EQ(GetCapturedStderr(), "") << c.name;   // the back-off poll is silent
    // Where resolve is expected it must have run exactly once, not merely at least once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolve") == 1, c.resolve_ran) << c.name;
    // extract/2 shows that a local model is given a limit of two messages per step. The remote
    // mode, tested further down, uses a limit of 1.
    if (c.line.find("extracted") != std::string::npos) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "extract/2"), calls.end()) << c.name;
    }
  }
}

// A job's own commits guard nothing outside until it reports: each run syncs
// the attempt's start once, the job's commits once, its outcome marker and the
// attempt's close: four syncs, however many commits the job made. The
// messages job's stages write in one transaction: the attempt's claim, its
// round, the stages' one commit, the outcome and the close.
TEST_F(Jobs, AJobRunSyncsItsCommitsOnceBeforeItReports) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\nmessages:\n  digest_from: '2024-04-15T00:00:00Z'\n");
  {
    auto con = open();
    add_message(con, 1, "2024-05-01T11:00:00Z", 0);
    // The contact and the second message give graph-sync something to project. The mail added
    // before them gives the messages lane pending work; without any, it would stop at idle and its
    // later stages would write nothing.
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body) "
             "VALUES ('signal', 'r9', '+44 7700 900 4567', '2024-05-01T09:00:00Z', 'hi')");
    con.commit();
  }
  MessagesLane lane;
  // Fills seven slots through pointers into lane, each with a stage that writes a key of its own.
  // extract and decide take a limit as well and so need the wrappers that follow.
  for (auto [slot, key] : {std::pair{&lane.external_ingress, "ingress"}, {&lane.spool, "spool"},
                           {&lane.source_repair, "repair"}, {&lane.first_threads, "threads"},
                           {&lane.intake_recovery, "recovery"}, {&lane.resolve, "resolve"}, {&lane.classify, "classify"}})
    *slot = writes("test.stage." + std::string(key));
  lane.extract = [](store::Db& con, int) { return writes("test.stage.extract")(con); };
  lane.decide = [](store::Db& con, int) { return writes("test.stage.decide")(con); };
  env_.messages = lane;
  struct Case {
    const char* job;
    // The messages run must make exactly five commits. graph-sync may make any number from six up,
    // and must still get by with the same four syncs.
    std::uint64_t at_least, at_most;   // commits the run makes
  } cases[] = {{"messages", 5, 5}, {"graph-sync", 6, UINT64_MAX}};
  // Held open, and written, so that the log is there throughout: the header
  // of a fresh log is synced on its own, whatever the commits.
  auto keep = open();
  store::kv_set(keep, "test.log_started", "1");
  keep.commit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    store::testing::SyncCounter syncs;
    // Both counters are running totals of the process, so their values are taken before the run
    // and differences are compared. The sync count is then checked twice, once through SyncCounter
    // and once through the store's own total.
    const auto commits = store::commits_made(), synced = store::synced_commits();
    CaptureStdout();
    CaptureStderr();   // no local model: the social learning says it failed
    EXPECT_EQ(run_command(c.job, false, env_), 0);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_GE(store::commits_made() - commits, c.at_least);
    EXPECT_LE(store::commits_made() - commits, c.at_most);
    EXPECT_EQ(syncs.log_syncs(), 4);
    EXPECT_EQ(store::synced_commits() - synced, 4u);
    EXPECT_EQ(kv("job.last_ok." + std::string(c.job)), "2024-05-01T12:00:00Z") << "each run reported success";
  }
}

// A staged job records its outcome on its own connection: no third one.
TEST_F(Jobs, AMessagesRunRecordsItsOutcomeWithoutAConnectionOfItsOwn) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\nmessages:\n  digest_from: '2024-04-15T00:00:00Z'\n");
  {
    auto con = open();
    add_message(con, 1, "2024-05-01T11:00:00Z", 0);
  }
  std::vector<std::string> calls;
  env_.messages = fake_lane(calls);
  // The counter is a total for the process, and each call of kv adds a connection. The difference
  // is therefore checked before the first kv call below.
  const std::uint64_t opened = store::connections_opened();
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(store::connections_opened() - opened, 1u);   // the attempt and the job share one
  EXPECT_EQ(kv("job.last_ok.messages"), "2024-05-01T12:00:00Z");
  EXPECT_FALSE(kv("job.last_error.messages"));
}

// A resting lane says why and until when, and its model stages do not run.
TEST_F(Jobs, RestingMessagesLaneSaysWhyAndUntilWhen) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  struct Case {
    std::string name, quiet, boot, line;
  };
  // The clock stands at 12:00. In the first case it lies inside quiet hours that end at 12:30. In
  // the second the program started at 11:58 and rests for five minutes, until 12:03; its quiet
  // hours have equal ends and so play no part.
  const std::vector<Case> cases = {
      {"quiet hours", "['11:00', '12:30']", "", "messages: model work rests until 12:30 (quiet hours)"},
      {"just started", "['07:00', '07:00']", "2024-05-01T11:58:00Z", "messages: model work rests until 12:03 (just started)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("timezone: UTC\nquiet_hours: " + c.quiet + "\nmessages:\n  digest_from: '2024-04-15T00:00:00Z'\n");
    {
      auto con = open();
      con.exec("DELETE FROM messages");
      con.exec("DELETE FROM sys_kv WHERE key LIKE 'foreground.%' OR key = 'core.boot_at'");
      if (!c.boot.empty()) store::kv_set(con, "core.boot_at", c.boot);
      con.commit();
      add_message(con, 1, "2024-05-01T11:00:00Z", 0);
    }
    std::vector<std::string> calls;
    env_.messages = fake_lane(calls);
    CaptureStdout();
    EXPECT_EQ(run_command("messages", false, env_), 0);
    const std::string out = GetCapturedStdout();
    // Takes the first line alone, so whatever the job prints after the reason does not matter
    // here.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.line) << out;
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "extract/2"), calls.end());
  }
}

// Tests messages_pending directly, without running the lane. An unprocessed message counts if it
// lies inside the window and not before the digest line. A processed but undecided one counts
// unless a readable receipt for its current revision names a retry time still to come.
TEST_F(Jobs, MessagesPendingFollowsTheWindowAndRetryTimes) {
  util::FixedClock clock(at("2024-05-10T12:00:00Z"));
  // Stores the retry receipt of one message as raw text, so a case can also store something that
  // is not JSON.
  auto receipt = [](store::Db& c, int id, const std::string& value) {
    store::kv_set(c, "messages.intake.retry." + std::to_string(id), value);
    c.commit();
  };
  struct Case {
    std::string name, config;
    std::function<void(store::Db&)> setup;
    bool pending;
  };
  // Counted back from 12:00 on 10 May, 72 hours reach to 12:00 on 7 May. The message of 9 May is
  // inside and the one of 1 May is not.
  const std::string window = "processing:\n  lookback_hours: 72\n";
  // Where a window and digest_from are both set, the later limit decides. In the digest case the
  // message of 9 May lies inside the 72 hours but before the digest line of 10 May, so it is not
  // pending.
  const std::vector<Case> cases = {
      {"unprocessed inside the window", window, [](store::Db& c) { add_message(c, 1, "2024-05-09T12:00:00Z", 0); }, true},
      {"unprocessed older than the window", window, [](store::Db& c) { add_message(c, 1, "2024-05-01T12:00:00Z", 0); },
       false},
      {"no window: every time counts", "processing:\n  lookback_hours: null\n",
       [](store::Db& c) { add_message(c, 1, "2020-01-01T00:00:00Z", 0); }, true},
      {"digest line later than the window", window + "messages:\n  digest_from: '2024-05-10T00:00:00Z'\n",
       [](store::Db& c) { add_message(c, 1, "2024-05-09T12:00:00Z", 0); }, false},
      {"undecided, no receipt", window, [](store::Db& c) { add_message(c, 1, "2024-05-09T12:00:00Z", 1); }, true},
      {"undecided, retry time to come", window,
       [&](store::Db& c) {
         add_message(c, 1, "2024-05-09T12:00:00Z", 1);
         // The retry time is five minutes ahead of the clock and the receipt is for revision 1,
         // the message's own, so the message has to wait.
         receipt(c, 1, R"({"attempts": 2, "retry_at": "2024-05-10T12:05:00Z", "source_revision": 1, "status": "transport_failed"})");
       },
       false},
      {"undecided, retry time passed", window,
       [&](store::Db& c) {
         add_message(c, 1, "2024-05-09T12:00:00Z", 1);
         // The retry time equals the clock's time exactly. That counts as passed, so the wait ends
         // at 12:00:00 itself.
         receipt(c, 1, R"({"attempts": 2, "retry_at": "2024-05-10T12:00:00Z", "source_revision": 1, "status": "transport_failed"})");
       },
       true},
      {"undecided, receipt of another revision", window,
       [&](store::Db& c) {
         add_message(c, 1, "2024-05-09T12:00:00Z", 1);
         // The retry time still lies ahead, but the receipt speaks of revision 2 and the message
         // is at revision 1. A wait belongs to one revision, so this one does not hold the message
         // back.
         receipt(c, 1, R"({"attempts": 2, "retry_at": "2024-05-11T00:00:00Z", "source_revision": 2, "status": "transport_failed"})");
       },
       true},
      {"undecided, unreadable receipt", window,
       [&](store::Db& c) {
         add_message(c, 1, "2024-05-09T12:00:00Z", 1);
         receipt(c, 1, "not json");
       },
       true},
      {"undecided, interpreted receipt without retry time", window,
       [&](store::Db& c) {
         add_message(c, 1, "2024-05-09T12:00:00Z", 1);
         receipt(c, 1, R"({"attempts": 1, "retry_at": null, "source_revision": 1, "status": "interpreted"})");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("timezone: UTC\n" + c.config);
    auto con = open();
    con.exec("DELETE FROM messages");
    con.exec("DELETE FROM sys_kv WHERE key LIKE 'messages.intake.retry.%'");
    con.commit();
    c.setup(con);
    EXPECT_EQ(messages_pending(con, config::load_config(), clock), c.pending);
  }
  write_config("timezone: UTC\nprocessing:\n  lookback_hours: 0\n");
  auto con = open();
  // Zero hours is refused with an exception, while null in the table above means no limit at all,
  // so the two must not be treated alike. ADD_FAILURE marks the test if the call returns normally.
  try {
    messages_pending(con, config::load_config(), clock);
    ADD_FAILURE() << "an invalid window is refused";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Choose a whole number of hours between 1 and 8760.");
  }
}

TEST_F(Jobs, MessagesFailedStageDetailAndRemotePairs) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  std::vector<std::string> calls;
  MessagesLane lane = fake_lane(calls);
  // The failed repair does not stop the lane: the later stages run and their counts are printed.
  // This test has added no message so far, so the failure also keeps the lane from ending at idle.
  lane.source_repair = [](store::Db&) -> long long { throw std::runtime_error("repair broke"); };
  env_.messages = lane;
  CaptureStdout();
  CaptureStderr();
  run_command("messages", false, env_);
  EXPECT_EQ(GetCapturedStdout(), "messages: 0 spooled-in, 3 resolved, 1 extracted, 1 decided\n");
  EXPECT_NE(GetCapturedStderr().find("quendo: messages stage 'source_repair' failed: repair broke"), std::string::npos);
  // The mail poll of fake_lane throws in this run as well, yet one failure is counted, because a
  // poll waiting for its retry is no error.
  EXPECT_EQ(kv("job.last_error_detail.messages"), "1 of 9 stage(s) failed");

  // Remote mode with consent: pairs of limit 1 until neither count grows.
  write_config("timezone: UTC\ninference:\n  mode: cloud_trial\n  private_text_consent: true\n");
  {
    auto con = open();
    add_message(con, 1, "2024-05-01T11:00:00Z", 0);
  }
  calls.clear();
  int pairs = 0;
  MessagesLane remote = fake_lane(calls);
  // Pairs 1 and 2 extract one message each; pair 3 extracts and decides nothing, which ends the
  // loop. That makes 3 calls, 2 extracted and 0 decided. The third call is needed, since only a
  // pair without progress tells the lane that it is finished.
  remote.extract = [&pairs](store::Db&, int limit) -> long long {
    EXPECT_EQ(limit, 1);
    return ++pairs <= 2 ? 1 : 0;
  };
  remote.decide = [](store::Db&, int) -> long long { return 0; };
  env_.messages = remote;
  CaptureStdout();
  run_command("messages", false, env_);
  EXPECT_EQ(GetCapturedStdout(), "messages: 0 spooled-in, 3 resolved, 2 extracted, 0 decided\n");
  EXPECT_EQ(pairs, 3);
  EXPECT_TRUE(kv("job.last_ok.messages").has_value());
}

// The provisional watch repair as the program wires it: a closed message
// work change is re-entered only while the node's engagement decision is
// current, not corrected by the owner, of the closed revision and a
// provisional watch.
TEST_F(Jobs, message_work_TheWatchRepairNeedsTheCurrentUncorrectedEngagementWatch) {
  util::FixedClock clock(at("2026-06-02T09:00:00Z"));
  const ordered_json cfg = {{"judgement", {{"provider", "cloudflare_vesk"}}}};
  auto con = open();
  con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
           " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', '2026-06-01T10:00:00Z',"
           " 'Can you send the form?', 1)");
  const std::int64_t message = con.last_insert_rowid();
  const std::string mref = "message:" + std::to_string(message);
  con.exec("INSERT INTO intake_reasoning (source_ref, source, summary, interpretation, decision_hint, confidence)"
           " VALUES (?, 'signal', 'Asks for the form', 'A request', 'act', 0.8)",
           {mref});
  con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type) VALUES (?, 'signal', 'ignore',"
           " 'no_actionable_content')",
           {mref});
  con.commit();
  graph::upsert_node(con, clock, "thread", "thread:signal:chat-1", ordered_json::object());
  // Makes engagements that differ only in disposition and worth_cost, the two fields this test
  // turns. A watch with worth_cost true is a provisional watch; with false it is not, and the
  // repair must leave it alone.
  const auto engagement_of = [&](const std::string& disposition, bool worth) {
    return ordered_json{{"classification", "personal"}, {"disposition", disposition}, {"benefit_kind", "practical"},
                        {"standing_duty", ""}, {"benefit", "Sends the form"}, {"decision", "Send it"},
                        {"missing_fact", ""}, {"watch_for", "A reply"}, {"outcome_improvable", true},
                        {"worth_cost", worth}, {"owner_input_needed", false}, {"confidence", 0.9},
                        {"evidence_refs", {mref}}};
  };
  engagement::record_message(con, cfg, clock, *con.query_one("SELECT * FROM messages WHERE id = ?", {message}),
                             engagement_of("quiet_work", true));
  graph::project::Tally tally;
  // The projection turns the message's quiet_work engagement into a message_work node. That node
  // must be current before anything else is tried, since a node already out of date would be
  // refused for that reason and the zeros below would prove nothing.
  message_work_candidates::project(con, cfg, clock, tally);
  const std::int64_t node = graph::get_node_by_key(con, "source", "message_work:" + std::to_string(message))->id;
  ASSERT_TRUE(message_work_candidates::is_current(con, cfg, clock, node));
  // The local pass closed it with "nothing".
  con.exec("UPDATE graph_changes SET considered_at = '2026-06-02T08:00:00Z', outcome = 'nothing' WHERE node_id = ?",
           {node});
  con.commit();
  const auto change = *con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  std::vector<std::string> evidence;
  for (const auto& e : graph::get_node(con, node)->evidence()) evidence.push_back(e.get<std::string>());
  // Rebuilds what a local pass keeps when it closes a change: the node's evidence and a
  // fingerprint for each message context it read. keyed is the evidence followed by those message
  // refs, and serves as the material of the allowance key further down.
  ordered_json versions = ordered_json::object();
  std::vector<std::string> keyed = evidence;
  local_message_context::Options opt;
  opt.clock = &clock;
  for (const auto& [ref, fp] : local_message_context::signature(local_message_context::for_refs(con, evidence, opt))) {
    versions[ref] = fp;
    keyed.push_back(ref);
  }
  // With no fingerprints the receipt below would be tied to no message version, so the test ends
  // here if there are none.
  ASSERT_FALSE(versions.empty());
  // The receipt repeats the change's own time and revision, read from the row and not written as
  // constants, so it is certain to speak of the change that was just closed.
  store::kv_set(con, "consequence.decision." + std::to_string(node),
                ordered_json{{"source_changed_at", change.get_text("at")}, {"source_revision", change.get_int("revision")},
                             {"outcome", "nothing"}, {"route", "local"}, {"evidence", evidence},
                             {"message_versions", versions}}.dump());
  // Stores the brief under a key made from the evidence and the message refs together. Evidence
  // alone would give another key, and the brief would not be found under the full one.
  llm::allowance_order::stable_put(con, llm::allowance_order::stable_key(keyed),
                                   {{"brief", {{"engagement", engagement_of("watch", true)}}}, {"brief_key", "brief-1"}});
  con.commit();
  const std::string decision_key = "engagement.node:" + std::to_string(node);
  // ASSERT_TRUE inside a lambda returns from the lambda only. A refused record marks the test as
  // failed, but the test body goes on with the next line.
  const auto record = [&](const ordered_json& e) {
    ASSERT_TRUE(engagement::record(con, cfg, clock, node, change.get_int("revision"), e, evidence));
  };

  // The wiring below replaces hooks that belong to the whole process. The intake lanes are saved
  // first, and the destructor of the local struct puts them back, also when a failed ASSERT leaves
  // the test early. Without that, later tests would inherit the wiring.
  const auto lanes = intake::decisions::seams();
  // Goes through the program's own list of needs and runs the one entry for message work, so the
  // repair is tested with the hook-up that the program itself uses.
  for (const auto& need : app::needs())
    if (need.name == "connectors.messages.work") need.wire();
  struct Uninstall {
    intake::decisions::Seams lanes;
    ~Uninstall() {
      connectors::messages::work::set_seams({});
      message_work_candidates::set_watch_repair({});
      intake::decisions::set_seams(lanes);
    }
  } uninstall{lanes};
  const auto repair = [&] { return connectors::messages::work::provisional_watch_repair::repair(con, cfg, clock); };

  // No engagement decision for the node yet.
  EXPECT_EQ(repair(), 0);
  // A decision that is not a provisional watch.
  record(engagement_of("watch", false));
  EXPECT_EQ(repair(), 0);
  record(engagement_of("watch", true));
  // The stored text is kept because two variants come from it: one with revision + 1, which must
  // be refused, and a correction. The original is put back between them, so each refusal has a
  // single cause.
  const std::string watch = *store::kv_get(con, decision_key);
  // Of another revision.
  ordered_json other = ordered_json::parse(watch);
  other["revision"] = change.get_int("revision") + 1;
  store::kv_set(con, decision_key, other.dump());
  con.commit();
  EXPECT_EQ(repair(), 0);
  store::kv_set(con, decision_key, watch);
  // Corrected by the owner, for this very state of the source.
  ordered_json correction = ordered_json::parse(watch);
  // The correction is the same record with owner_corrected set, stored under a key of its own.
  // source_policy still calls the decision current, so the 0 that follows comes from the
  // correction and not from an outdated revision.
  correction["owner_corrected"] = true;
  store::kv_set(con, "engagement.correction.node:" + std::to_string(node), correction.dump());
  con.commit();
  ASSERT_EQ(engagement::source_policy(con, cfg, clock, node).value("current", false), true);
  EXPECT_EQ(repair(), 0);
  con.exec("DELETE FROM sys_kv WHERE key = ?", {"engagement.correction.node:" + std::to_string(node)});
  con.commit();
  // The refused attempts must have left the feed row alone, so it still carries the outcome that
  // the local pass gave it.
  EXPECT_EQ(*con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}), "nothing");
  // The current, uncorrected watch: re-entered once.
  EXPECT_EQ(repair(), 1);
  // After re-entry the change waits again: considered_at is null and at has moved to the clock's
  // time. The marker under REPAIR_PREFIX records that this node has had its repair.
  const auto row = *con.query_one("SELECT at, considered_at, reason FROM graph_changes WHERE node_id = ?", {node});
  EXPECT_TRUE(row.is_null("considered_at"));
  EXPECT_EQ(row.get_text("at"), "2026-06-02T09:00:00Z");
  EXPECT_TRUE(store::kv_get(con, connectors::messages::work::REPAIR_PREFIX + std::to_string(node)));
}

// An attempt taken directly through work::scheduled_attempt acts as a run in progress. The command
// must then return 0 and print nothing, and the first attempt keeps its state and its lease token.
// No last_ok is written, because the second run did no work.
TEST_F(Jobs, SecondRunOfAJobWithALiveAttemptExitsAtOnce) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  auto con = open();
  auto first = work::scheduled_attempt(con, clock, "work");
  ASSERT_TRUE(first.has_value());
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  auto item = work::load_item(con, first->id);
  EXPECT_EQ(item->state, "running");
  EXPECT_EQ(item->lease_token, first->attempt_id);
  EXPECT_FALSE(kv("job.last_ok.work").has_value());
}

TEST_F(Jobs, WatchdogReportsItsPassAndRecordsSuccess) {
  CaptureStdout();
  EXPECT_EQ(run_command("watchdog", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout(), "watchdog: all connectors reporting\n");
  EXPECT_TRUE(kv("job.last_ok.watchdog").has_value());
  EXPECT_TRUE(kv("watchdog.awake").has_value());
  // Pins the number of known jobs, so adding or removing a job means changing this figure too.
  EXPECT_EQ(JOB_NAMES().size(), 23u);
}

// The duties job runs a roster round inside its scheduled round: the first
// adds the system's nine duties and checks them, the next finds nothing due.
TEST_F(Jobs, DutiesRunsTheRosterRound) {
  CaptureStdout();
  EXPECT_EQ(run_command("duties", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout(), "duties: checked\n");
  auto con = open();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : con.query("SELECT id, cadence FROM duty_assignments ORDER BY id"))
    rows.emplace_back(r.get_text("id"), r.get_text("cadence"));
  // The query sorts by id, so the expected pairs stand in that order. The list fixes each duty's
  // cadence as well as its presence, and a changed default shows up here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"default:commitment_check", "frequent"}, {"default:connector_check", "hourly"},
      {"default:day_readiness", "hourly"},      {"default:deadline_watch", "hourly"},
      {"default:meeting_brief", "hourly"},      {"default:next_event", "hourly"},
      {"default:social_attention", "daily"},    {"default:waiting_followup", "hourly"},
      {"default:weekly_review", "weekly"}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(last_item(con, "duties"), (std::pair<std::string, std::string>{"done", ""}));
  EXPECT_TRUE(kv("job.last_ok.duties").has_value());
}

// The first run projects a contact and a message and must succeed without a model. The second runs
// without a table it needs and must return 1. That differs from ingest, where a failed stage
// leaves the exit code at 0.
TEST_F(Jobs, GraphSyncProjectsReportsAndFailsAloud) {
  {
    auto con = open();
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body) "
             "VALUES ('signal', 'r1', '+44 7700 900 4567', '2024-05-01T09:00:00Z', 'hi')");
    con.commit();
  }
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("graph-sync", false, env_), 0);
  const std::string out = GetCapturedStdout();
  GetCapturedStderr();
  EXPECT_EQ(out.rfind("graph-sync: ", 0), 0u) << out;
  // No local model is configured: social learning runs and learns nothing.
  EXPECT_NE(out.find(" new, 0 updated\ngraph-sync: "), std::string::npos) << out;
  EXPECT_EQ(out.find("not built"), std::string::npos) << out;
  EXPECT_NE(out.find(" question(s) minted, 0 resolved, "), std::string::npos) << out;
  EXPECT_TRUE(kv("job.last_ok.graph-sync").has_value());
  {
    auto con = open();
    // The sender's label gives only the last four digits of the number, and the contact's label
    // below is the alias and not the name. Node labels therefore carry neither of the two in full.
    EXPECT_EQ(con.scalar_text("SELECT label FROM graph_nodes WHERE node_key = 'contact:signal:+44 7700 900 4567'"),
              "a number ending 4567");
    EXPECT_EQ(con.scalar_text("SELECT label FROM graph_nodes WHERE node_key = 'entity:1'"), "[[Contact1]]");
    // Takes away a table the projection reads. The commit matters, since the job would not see an
    // uncommitted drop made on another connection.
    con.exec("DROP TABLE graph_edge_types");
    con.commit();
  }
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("graph-sync", false, env_), 1);
  GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("quendo: graph sync failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("graph_edge_types"), std::string::npos) << err;
}

TEST_F(Jobs, IngestPeopleAndGraphStagesProject) {
  const ordered_json cfg = config::load_config();
  util::FixedClock clock(at("2024-05-01T10:00:00Z"));
  std::vector<Stage> stages;
  // Keeps the real bodies of people and graph and empties the rest. The gates are cleared too,
  // because a gate can keep a stage from running, and this test is about what the bodies do.
  for (auto& s : ingest_stages(cfg, clock)) {
    if (s.name != "people" && s.name != "graph") s.run = {};
    s.gate = {};
    stages.push_back(std::move(s));
  }
  {
    auto con = open();
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body) "
             "VALUES ('signal', 'r1', '+44 7700 900 4567', '2024-05-01T09:00:00Z', 'hi')");
    con.commit();
  }
  env_.ingest = stages;
  env_.clock = &clock;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("ingest", false, env_), 0);
  const std::string out = GetCapturedStdout();
  GetCapturedStderr();
  // A stage without a body is listed by name as not built. Neither name may appear, which shows
  // that both stages had a body to run.
  EXPECT_EQ(out.find("people"), std::string::npos) << out;
  EXPECT_EQ(out.find(", graph,"), std::string::npos) << out;
  auto con = open();
  // Four nodes come out of two rows: the contact's entity, the owner, the thread and the sender as
  // a contact. The message was stored without a chat_id, so the thread key uses the sender's
  // number.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE node_key IN ('entity:1', 'owner', "
                           "'thread:signal:+44 7700 900 4567', 'contact:signal:+44 7700 900 4567')"),
            4);
  EXPECT_TRUE(kv("job.last_ok.ingest").has_value());
}

TEST_F(Jobs, IngestThreadStagesAreBuilt) {
  util::FixedClock clock(at("2024-05-01T10:00:00Z"));
  std::vector<std::string> built;
  // Collects the stages that have a body, in list order. The comparison therefore fixes two
  // things, that these four are built and the order in which they run.
  for (const auto& s : ingest_stages(ordered_json::object(), clock))
    if (s.run && (s.name == "senders" || s.name == "relationship_metrics" || s.name == "unanswered" ||
                  s.name == "wait_answer"))
      built.push_back(s.name);
  EXPECT_EQ(built, (std::vector<std::string>{"senders", "relationship_metrics", "unanswered", "wait_answer"}));
}

TEST_F(Jobs, IngestRelationshipMetricsStageMeasuresOrFailsAlone) {
  util::FixedClock clock(at("2024-05-01T10:00:00Z"));
  {
    // The owner answers the first message after 30 minutes, within the same episode. The next
    // message comes nine and a half hours later and opens a second one, hence episodes = 2 in the
    // query at the end.
    auto con = open();
    for (const auto& [mine, ts] : std::vector<std::pair<int, const char*>>{
             {0, "2024-04-20T10:00:00Z"}, {1, "2024-04-20T10:30:00Z"}, {0, "2024-04-20T20:00:00Z"}})
      con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, is_from_me, ts, conversation_kind) "
               "VALUES ('whatsapp', ?, 'sam@s.whatsapp.net', ?, ?, ?, 'direct')",
               {std::string("r") + ts, mine ? "me" : "sam@s.whatsapp.net", mine, ts});
    con.commit();
  }
  // rows is 0 where the metrics stage fails on its own setting and 1 elsewhere. In the two cases
  // where unanswered fails, the metrics row must still be there: one stage's failure does not undo
  // the other's work.
  struct Case {
    ordered_json cfg;
    const char* error;   // empty: the stage succeeds
    std::int64_t rows;
  };
  const ordered_json quiet = {{"horizon_days", 1}};   // no conversation is a candidate: no model call
  const std::vector<Case> cases{
      {{{"timezone", "UTC"}, {"relationships", {{"episode_gap_hours", "x"}}}, {"unanswered", quiet}},
       "quendo: ingest stage 'relationship_metrics' failed: relationships.episode_gap_hours must be a number", 0},
      {{{"timezone", "UTC"}, {"unanswered", {{"grace_hours", "x"}}}},
       "quendo: ingest stage 'unanswered' failed: unanswered.grace_hours must be a number", 1},
      {{{"unanswered", quiet}}, "quendo: ingest stage 'unanswered' failed: the configuration has no timezone", 1},
      {{{"timezone", "UTC"}, {"unanswered", quiet}}, "", 1},
  };
  for (const auto& c : cases) {
    std::vector<Stage> stages;
    // The list is built anew with the settings of each case. A wrong value must come out as a
    // stage failure during the run; building the list must not throw. The presence stage gets a
    // plain body to show that a stage outside the failing pair still runs.
    for (auto& s : ingest_stages(c.cfg, clock)) {
      if (s.name != "relationship_metrics" && s.name != "unanswered") s.run = {};
      if (s.name == "presence") s.run = writes("t.presence");
      s.gate = {};
      stages.push_back(std::move(s));
    }
    env_.ingest = stages;
    env_.clock = &clock;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(run_command("ingest", false, env_), 0);
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_NE(out.find("1 presence nudge(s)"), std::string::npos) << out;
    EXPECT_EQ(out.find("relationship_metrics"), std::string::npos) << out;
    EXPECT_EQ(out.find("unanswered"), std::string::npos) << out;
    if (*c.error) EXPECT_NE(err.find(c.error), std::string::npos) << err;
    else EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    auto con = open();
    // The cases share one database and their order matters: the first expects no metrics row, and
    // would fail if it came after a case that had measured.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_metrics WHERE sender_raw = 'sam@s.whatsapp.net' "
                             "AND episodes = 2"),
              c.rows);
  }
}

// The interview stage opens the askable questions of the shipped pack and
// its deck, then closes what became known elsewhere; its count is both.
TEST_F(Jobs, IngestInterviewStageRefreshesAndClosesTheLedger) {
  const ordered_json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock(at("2024-05-01T06:00:00Z"));
  std::optional<Stage> interview;
  for (auto& s : ingest_stages(cfg, clock))
    if (s.name == "interview") interview = std::move(s);
  // The stage body is run directly on the test's own connection, without the frame that would
  // catch its errors and print its count.
  ASSERT_TRUE(interview && interview->run);
  auto con = open();
  EXPECT_EQ(interview->run(con), 25);
  con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed, evidence, updated_at) "
           "VALUES ('work.shape', 'mixed', 1.0, 1, '[\"user\"]', '2024-05-01T06:00:00Z')");
  con.commit();
  // The profile now holds a confirmed work.shape. The second run opens no new question and closes
  // that one, so the count is 1, and the closed question takes the known value as its answer.
  EXPECT_EQ(interview->run(con), 1);
  EXPECT_EQ(con.scalar_text("SELECT answer FROM learning_questions WHERE source_ref = 'intake:work.shape'"),
            "mixed (learned elsewhere)");
}

TEST_F(Jobs, IngestBaselineStageLaysTodayAndCountsItsBlocks) {
  const ordered_json cfg = {{"timezone", "UTC"}, {"baseline", {{"enabled", true}}}};
  util::FixedClock clock(at("2024-05-01T06:00:00Z"));   // a Wednesday
  std::vector<Stage> stages;
  for (auto& s : ingest_stages(cfg, clock)) {
    if (s.name != "baseline") s.run = {};
    s.gate = {};
    stages.push_back(std::move(s));
  }
  env_.ingest = stages;
  env_.clock = &clock;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("ingest", false, env_), 0);
  const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
  EXPECT_NE(out.find(", 10 baseline block(s), "), std::string::npos) << out;
  // Every other stage is emptied here; only baseline is missing from the list.
  EXPECT_NE(out.find("not built: calendar, corrections"), std::string::npos) << out;
  EXPECT_NE(out.find("dated-obligations, unsubscribe"), std::string::npos) << out;
  EXPECT_EQ(err.find("baseline materializer failed"), std::string::npos) << err;
  auto con = open();
  // The ten stored layer0 rows must match the ten in the printed line, so the count stands for
  // blocks that were really laid.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'baseline' AND layer = 'layer0'"), 10);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM learning_questions WHERE status = 'open'"), 2);
}

// A dated agreement read from a WhatsApp message reaches the calendar once,
// through the graph stage's projection, at the clock the message states.
TEST_F(Jobs, IngestDatedObligationsProposeOnceAtTheMessagesClock) {
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  util::FixedClock clock(at("2026-10-15T10:00:00Z"));
  {
    auto con = open();
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body) VALUES ('whatsapp', 'w1', "
             "'c1', '4917000001111@s.whatsapp.net', '2026-10-14T08:00:00Z', 'Dinner on 18 October at 19:30?')");
    // Both promises come from the message that says 18 October at 19:30. Berlin is two hours ahead
    // of UTC on that date, so their due times mean 18:00 and 00:00 there, and neither agrees with
    // the text. The time stated in the message is 17:30 UTC, and the proposal must carry that.
    const auto mid = con.last_insert_rowid();
    // Tau at 18:00 Berlin, and a second one at local midnight.
    for (const char* due : {"2026-10-18T16:00:00Z", "2026-10-17T22:00:00Z"})
      con.exec("INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, due_basis, "
               "temporal_role, status) VALUES ('[[Contact1]]', 'Dinner', '2026-10-14T08:00:00Z', ?, 'message', 0, ?, "
               "'explicit_date', 'appointment', 'open')",
               {std::string(due), "[\"message:" + std::to_string(mid) + "\"]"});
    con.commit();
  }
  std::vector<Stage> stages;
  // graph has to stay beside dated-obligations, because it projects the promises into the
  // obligations that the second stage reads. With graph emptied there would be nothing to propose.
  for (auto& s : ingest_stages(cfg, clock)) {
    if (s.name != "graph" && s.name != "dated-obligations") s.run = {};
    s.gate = {};
    stages.push_back(std::move(s));
  }
  env_.ingest = stages;
  env_.clock = &clock;
  // The second run projects the same promises again and must not add a proposal, so the count is
  // checked after each run and stays at 1.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(run_command("ingest", false, env_), 0);
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_EQ(out.find("dated-obligations"), std::string::npos) << out;
    EXPECT_EQ(err.find("dated-obligations"), std::string::npos) << err;
    auto con = open();
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create'"), 1);
  }
  auto con = open();
  const auto row = con.query_one("SELECT params, source_refs FROM action_outbox WHERE action_type = 'calendar.create'");
  ASSERT_TRUE(row);
  EXPECT_EQ(ordered_json::parse(row->get_text("params"))["start"], "2026-10-18T17:30:00Z");
  // Finds the obligation by its corrected time, then checks that the proposal refers to it and
  // that a calendar.source_clock receipt exists under its id. The correction can thus be traced
  // from the proposal back to the message.
  const auto first = con.scalar_int("SELECT id FROM obligations WHERE tau = '2026-10-18T17:30:00Z'");
  ASSERT_TRUE(first);
  const std::string id = std::to_string(*first);
  EXPECT_NE(row->get_text("source_refs").find("\"obligation:" + id + "\""), std::string::npos);
  EXPECT_TRUE(store::kv_get(con, "calendar.source_clock." + id));
  // The correction also reaches the promise itself, which was stored with 16:00 UTC and now reads
  // 17:30.
  EXPECT_EQ(con.scalar_text("SELECT due_by FROM promises WHERE id = 1"), "2026-10-18T17:30:00Z");
}

// The fingerprint's bytes, built here from the material as stated: the
// head, then each query's text and its rows as compact JSON arrays. The
// events are stored out of time order and mixed with other sources, so a
// read in any order but id order, or of other sources, gives other bytes.
TEST_F(Jobs, FingerprintIsTheDigestOfItsMaterial) {
  auto con = open();
  // Ids 3 and 9 give a count of 2 and a maximum of 9. As the numbers differ, swapping count and
  // maximum would change the bytes.
  add_message(con, 3, "2024-05-01T11:00:00Z", 1);
  add_message(con, 9, "2024-05-02T11:00:00Z", 0);
  // Row 2 belongs to another source and must be left out. Rows 1, 3 and 4 go backwards in time
  // while their ids rise. Letters outside ASCII, quotes inside text and empty end times test how
  // each kind of value is written.
  const std::vector<std::vector<store::Param>> events = {
      {std::int64_t{1}, "2024-06-03T09:00:00Z", nullptr, "calendar", "{\"title\": \"Z\u00fcrich caf\u00e9\"}"},
      {std::int64_t{2}, "2024-06-01T09:00:00Z", "2024-06-01T10:00:00Z", "message", "{\"x\": 1}"},
      {std::int64_t{3}, "2024-06-01T08:00:00Z", "2024-06-01T08:30:00Z", "calendar", "Gr\u00fc\u00dfe \"quoted\" \U0001F600"},
      {std::int64_t{4}, "2024-05-30T08:00:00Z", nullptr, "calendar", "{}"},
  };
  for (const auto& e : events)
    con.exec("INSERT INTO events(id, ts, ts_end, source, payload) VALUES (?, ?, ?, ?, ?)", e);
  con.exec("INSERT INTO thread_instructions(id, source_node_id, created_at, body, request_key) VALUES (5, 11, '2024-06-01T00:00:00Z', 'b', 'k\u00e9')");
  con.commit();

  const nlohmann::json config = {{"quiet_hours", {"07:00", "07:00"}}, {"timezone", "UTC"}};
  // The head is a JSON array of the job name, the pair of config path and parsed config, and the
  // number 0. nlohmann::json keeps object keys sorted, so quiet_hours comes before timezone
  // although the file has them the other way round.
  std::string material =
      util::json_text(nlohmann::json::array({"messages", nlohmann::json::array({config::config_path(), config}), 0}));
  // Appends the SQL text and then its rows, with no separator, so the calls must come in the same
  // order as the queries. A changed wording of a query changes the fingerprint even if its rows
  // stay the same.
  auto query = [&](const std::string& sql, const std::vector<ordered_json>& rows) {
    material += sql;
    for (const auto& r : rows) material += util::json_text(r, util::JsonForm::Compact);
  };
  query("SELECT count(*), max(id) FROM messages", {{2, 9}});
  query("SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' ORDER BY id",
        {{1, "2024-06-03T09:00:00Z", nullptr, "{\"title\": \"Z\u00fcrich caf\u00e9\"}"},
         {3, "2024-06-01T08:00:00Z", "2024-06-01T08:30:00Z", "Gr\u00fc\u00dfe \"quoted\" \U0001F600"},
         {4, "2024-05-30T08:00:00Z", nullptr, "{}"}});
  query("SELECT id, source_node_id, created_at, request_key FROM thread_instructions ORDER BY id",
        {{5, 11, "2024-06-01T00:00:00Z", "k\u00e9"}});
  EXPECT_EQ(version(con, "messages"), util::sha256_hex(material));
}

// The fingerprint counts messages from a tally kept by triggers. Skipped
// duplicates and deletions keep it equal to count(*); without its triggers
// the tally is not read, so a deletion that leaves max(id) alone still
// changes the fingerprint.
TEST_F(Jobs, MessageTallyKeepsTheCountOrIsNotRead) {
  auto con = open();
  auto tally = [&] { return con.scalar_int("SELECT n FROM message_tally WHERE id = 1"); };
  auto count = [&] { return con.scalar_int("SELECT count(*) FROM messages"); };
  // Starts with four rows. Two inserts are then skipped as duplicates, one by source and record id
  // and one by primary key, and id 1 is deleted, which leaves 4 - 1 = 3. A trigger that also
  // counted skipped inserts would arrive at 5.
  for (int id : {1, 2, 5, 7}) add_message(con, id, "2024-05-01T11:00:00Z", 0);
  con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts) VALUES ('mail', 'r1', 'a', 't')"
           " ON CONFLICT(source, source_record_id) DO NOTHING");
  con.exec("INSERT OR IGNORE INTO messages(id, source, source_record_id, sender_raw, ts) VALUES (2, 'x', 'y', 'a', 't')");
  con.exec("DELETE FROM messages WHERE id = 1");
  con.commit();
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(tally(), count());

  const std::string before = version(con, "messages");
  // Without this trigger the tally stays at 3 while the table goes down to 2. The highest id is
  // still 7, so only a real count can tell the two states apart, and the fingerprint must change.
  con.exec("DROP TRIGGER message_tally_delete");
  con.exec("DELETE FROM messages WHERE id = 5");
  con.commit();
  EXPECT_EQ(tally(), 3) << "the tally went stale";
  EXPECT_NE(version(con, "messages"), before);
  // Sets the tally to the true count before the trigger comes back. The fingerprint taken now
  // rests on counting, the one after the trigger's return on the tally, and both must be equal.
  con.exec("UPDATE message_tally SET n = 2 WHERE id = 1");
  con.commit();
  const std::string counted = version(con, "messages");
  con.exec("CREATE TRIGGER message_tally_delete AFTER DELETE ON messages BEGIN UPDATE message_tally SET n = n - 1 WHERE id = 1; END");
  con.commit();
  EXPECT_EQ(version(con, "messages"), counted) << "the tally and the table give the same bytes";
}

TEST_F(Jobs, FingerprintFollowsInputsOnly) {
  auto con = open();
  const std::string work0 = version(con, "work");
  const std::string msg0 = version(con, "messages");
  // A SHA-256 digest in hex has 64 characters.
  EXPECT_EQ(work0.size(), 64u);
  EXPECT_EQ(version(con, "work"), work0);
  EXPECT_NE(version(con, "ingest"), msg0);   // the job name is part of the head

  // The comment and the extra spaces change the file but not what it parses to, so the fingerprint
  // must stay the same.
  write_config("# a comment\ntimezone:   UTC\nquiet_hours: ['07:00', '07:00']\n");
  EXPECT_EQ(version(con, "work"), work0);
  write_config("timezone: Europe/Berlin\nquiet_hours: ['07:00', '07:00']\n");
  const std::string work1 = version(con, "work");
  EXPECT_NE(work1, work0);
  // This text does not parse as YAML. The fingerprint must still come back without an exception,
  // and it has to differ both from the last readable config and from the state without a file that
  // follows.
  write_config("timezone: [unclosed\n");
  const std::string raw = version(con, "work");
  EXPECT_NE(raw, work1);
  std::filesystem::remove(cfg_path_);
  EXPECT_NE(version(con, "work"), raw);
  // Goes back to the config of work1, so the comparisons below can differ through database rows
  // alone.
  write_config("timezone: Europe/Berlin\nquiet_hours: ['07:00', '07:00']\n");

  const std::string msg1 = version(con, "messages");
  // A graph node is an input of the work job and not of the messages job, so one fingerprint
  // changes and the other stays. For the message added afterwards, the messages fingerprint is the
  // one that must move.
  con.exec("INSERT INTO graph_nodes(type, node_key, label, user_confirmed, created_at, updated_at) VALUES ('person', 'k', 'x', 1, 't', 't')");
  con.commit();
  EXPECT_NE(version(con, "work"), work1);
  EXPECT_EQ(version(con, "messages"), msg1);
  add_message(con, 7, "2024-05-01T11:00:00Z", 1);
  EXPECT_NE(version(con, "messages"), msg1);
}

}  // namespace
}  // namespace kavio::jobs

namespace kavio::jobs {
namespace {

// The same fixture as Jobs under another name, which groups the presence tests.
class PresenceJob : public Jobs {};

TEST_F(PresenceJob, FirstStageRefreshesAStaleCapabilitySnapshot) {
  CaptureStdout();
  EXPECT_EQ(run_command("presence", false, env_), 0);
  EXPECT_NE(GetCapturedStdout().find("presence: 0 nudge(s)"), std::string::npos);
  const auto snap = kv("capabilities.snapshot");
  ASSERT_TRUE(snap);
  // Pins the number of capabilities in the snapshot, so a change to that list has to be made here
  // as well.
  EXPECT_EQ(ordered_json::parse(*snap)["capabilities"].size(), 24u);
  EXPECT_FALSE(kv("job.last_error.presence"));
}

TEST_F(PresenceJob, RefreshesInterruptibilityAndTheSituation) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  {
    auto con = open();
    // The event lies two minutes before the fixed clock, recent enough to be used: it comes back
    // as the evidence of the interruptibility estimate.
    con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES "
             "('2024-05-01T11:58:00Z', 'motion', 'stationary', '2024-05-01T11:58:00Z')");
    con.commit();
  }
  CaptureStdout();
  EXPECT_EQ(run_command("presence", false, env_), 0);
  EXPECT_NE(GetCapturedStdout().find("presence: 0 nudge(s)\n"), std::string::npos);
  auto con = open();
  EXPECT_EQ(con.scalar_text("SELECT evidence_refs FROM state_estimates WHERE state_key = 'interruptibility'"),
            "[\"sensor:stationary\"]");
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM epistemic_states WHERE state_key LIKE 'situation.%'"), 7);
}

TEST_F(Jobs, FeaturesJobCountsAndReportsAFailedRun) {
  util::FixedClock clock(at("2024-05-01T12:00:00Z"));
  env_.clock = &clock;
  CaptureStdout();
  EXPECT_EQ(run_command("features", false, env_), 0);
  // admin_backlog and promise_pressure are always numbers; overload_risk follows.
  EXPECT_NE(GetCapturedStdout().find("features: 3 computed\n"), std::string::npos);
  {
    auto con = open();
    graph::insert(con, "goals",
                  ordered_json{{"title", "g"},
                               {"domain", "health"},
                               {"success_metrics", "[{\"feature\":\"admin_backlog\",\"window\":\"24h\",\"op\":\"==\",\"target\":1}]"},
                               {"created_at", "2024-05-01T00:00:00Z"}});
    con.commit();
  }
  // Moves the clock so that a write by the failing run would carry 12:05. The estimate still reads
  // 12:00 afterwards, which shows that the failed run did not touch the earlier values.
  clock.advance({.minutes = 5});
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("features", false, env_), 1);
  GetCapturedStdout();
  EXPECT_NE(GetCapturedStderr().find("quendo: features failed: unsupported goal metric op: '=='"), std::string::npos);
  auto con = open();
  EXPECT_EQ(con.scalar_text("SELECT updated_at FROM state_estimates WHERE state_key = 'overload_risk'"),
            "2024-05-01T12:00:00Z");
}

TEST_F(PresenceJob, AFailedRefreshIsReportedAndTheJobStillEndsWell) {
  // Replaces the capability refresh with one that throws. The job still prints its line and
  // returns 0; the failure is visible on stderr and in the detail 1 of 4, which counts the refresh
  // as one stage of the job.
  env_.capabilities_refresh = [](store::Db&, const ordered_json&, const util::Clock&) {
    throw std::runtime_error("no such table: heartbeats");
  };
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("presence", false, env_), 0);
  EXPECT_NE(GetCapturedStdout().find("presence: 0 nudge(s)"), std::string::npos);
  EXPECT_NE(GetCapturedStderr().find("quendo: presence capabilities refresh failed: no such table: heartbeats"),
            std::string::npos);
  EXPECT_EQ(kv("job.last_error_detail.presence"), "1 of 4 stage(s) failed");
}

// ---- the work job ----

ordered_json work_reply(const ordered_json& answer) {
  // Wraps an answer in the form of the local engine's chat reply. content is the answer dumped to
  // a string, so the model's JSON arrives as text inside JSON and has to be parsed a second time
  // by the reader.
  return ordered_json{{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                        {"done", true},
                        {"prompt_eval_count", 30},
                        {"eval_count", 7}}}};
}

// A complete engagement that asks for the owner's input, with the given ref as its only evidence.
// Several tests copy it and change single fields, so a different default here reaches their cases
// as well.
ordered_json work_engagement(const std::string& ref) {
  return ordered_json{{"classification", "personal"}, {"disposition", "owner_input"}, {"benefit_kind", "practical"},
                      {"standing_duty", ""}, {"benefit", "The owner learns the task moved."},
                      {"decision", "Whether to look at it."}, {"missing_fact", ""}, {"watch_for", ""},
                      {"outcome_improvable", true}, {"worth_cost", true}, {"owner_input_needed", true},
                      {"confidence", 0.8}, {"evidence_refs", {ref}}};
}

// Adds to Jobs a scripted model server, the wiring of the core program and one task linked to a
// contact. The server is shared by the suite and reset before each test, so neither scripts nor
// recorded requests carry over.
class WorkJob : public Jobs {
 protected:
  static void SetUpTestSuite() { engine = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    // Must come first: it sets the directory and the config path that write_config and open rely
    // on below.
    Jobs::SetUp();
    engine->reset();
    // Thread care's seams and prepared documents, as the core program wires
    // them for `run work` and `run prepare`.
    kavio::app::wiring::thread_care();
    threads::thread_care::set_assistant_hold(assistant::handoff::care_hold());
    app::wiring::prepared_documents();
    // Answers keychain lookups with nothing, so a key stored on the machine that runs the tests
    // cannot reach a job. TearDown removes the hook again.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    // Tests append YAML to this text, and its last section is local_model. An appended line with
    // two leading spaces therefore continues local_model, while one that starts at the margin
    // opens a new section. Adding a section at the end here would change what such lines mean.
    base_config = "timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
                  "inference:\n  mode: hybrid\nlocal_model:\n  provider: ollama\n  name: small-m\n  base_url: " +
                  engine->base_url() + "\n";
    write_config(base_config);
    env_.clock = &clock;
    auto con = open();
    graph::Fields f;
    f.label = "Send the tax form";
    task = graph::upsert_node(con, clock, "task", "tax-form", f);
    graph::Fields p;
    p.label = "Sam";
    const auto contact = graph::upsert_node(con, clock, "contact", "sam", p);
    graph::Fields e;
    e.queue = false;
    graph::add_edge(con, clock, task, contact, "concerns", e);
  }
  void TearDown() override {
    llm::api_keys::set_keychain_lookup({});
    Jobs::TearDown();
  }
  // Feed rows and model calls as one comparable text.
  std::string footprint() {
    auto con = open();
    std::string out;
    // Revision and retry count are part of the text, so a pass that did no more than count a retry
    // is noticed too. An unset time or outcome becomes a dash, which keeps it apart from an empty
    // one.
    for (const auto& r : con.query("SELECT node_id, at, revision, considered_at, outcome, retry_count FROM graph_changes"
                                   " ORDER BY node_id"))
      out += std::to_string(r.get_int("node_id")) + r.get_text("at") + std::to_string(r.get_int("revision")) +
             r.opt_text("considered_at").value_or("-") + r.opt_text("outcome").value_or("-") +
             std::to_string(r.get_int("retry_count")) + ";";
    out += "calls=" + std::to_string(con.scalar_int("SELECT COUNT(*) FROM llm_calls").value_or(-1));
    return out;
  }

  // The model's candidates and its "changed" verdict on the task.
  void script_a_changed_verdict() {
  // The pass asks twice, first for candidates and then for a verdict, and the replies are queued
  // in that order. Both cite the task's own node as evidence.
  const std::string ref = "graph_node:" + std::to_string(task);
  const ordered_json cands = {{"engagement", work_engagement(ref)},
                              {"candidates",
                               {{{"work", "Note the change"}, {"benefit", "Keeps the owner informed"},
                                 {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  const ordered_json verdict = {
      {"assessment",
       {{"choice", "Tell the owner."}, {"effects", {"The owner sees it."}}, {"blocked", false},
        {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
        {"alternatives_reason", "Nothing else fits the evidence."}}},
      {"verdict", "changed"},
      {"headline", "The tax form task now concerns Sam."},
      {"why", "A connection links the task to Sam."},
      {"engagement", work_engagement(ref)}};
  engine->script("/api/chat", ordered_json::array({work_reply(cands), work_reply(verdict)}));
  }

  static kavio::testing::peers::FakeModelServer* engine;
  util::FixedClock clock{at("2026-03-02T10:00:00Z")};
  std::string base_config;
  std::int64_t task = 0;
};
kavio::testing::peers::FakeModelServer* WorkJob::engine = nullptr;

TEST_F(WorkJob, MessagesRunReadsTheOwnersSelfDescriptionIntoTheProfile) {
  std::int64_t id = 0;
  {
    auto con = open();
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, ts, body, is_from_me, conversation_kind)"
             " VALUES ('imessage', 'r1', 'chat-1', '2026-03-02T09:30:00Z', 'I work as a designer at Lumen.', 1,"
             " 'direct')");
    id = con.last_insert_rowid();
    con.commit();
  }
  // One of three facts may be stored. The first quotes the message word for word. The second rests
  // on a quote that does not occur in the message. The third has a real quote, but a confidence of
  // 0.69 and no word about a home. What remains is work.role alone.
  const ordered_json facts = ordered_json::array(
      {{{"key", "work.role"}, {"value", "designer"}, {"quote", "I work as a designer"}, {"confidence", 0.9}},
       {{"key", "work.organisation"}, {"value", "Acme"}, {"quote", "I work at Acme"}, {"confidence", 0.9}},
       {{"key", "home.city"}, {"value", "Lumen"}, {"quote", "designer at Lumen"}, {"confidence", 0.69}}});
  engine->script("/api/chat",
                 ordered_json::array({work_reply({{"extractions", ordered_json::array()}, {"profile_facts", facts}})}));
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"inference", {{"mode", "hybrid"}}},
                            {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}}};
  // Only extract is taken from the built lane and the other slots stay empty, so the one scripted
  // reply serves the one stage that asks a model.
  const MessagesLane built = built_messages_lane(cfg, clock);
  MessagesLane lane;
  lane.extract = built.extract;
  env_.messages = lane;
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  GetCapturedStdout();
  auto con = open();
  const auto rows = con.query("SELECT * FROM person_profile");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("key"), "work.role");
  EXPECT_EQ(rows[0].get_text("value"), "designer");
  EXPECT_DOUBLE_EQ(rows[0].get_double("confidence"), 0.9);
  // A fact read from a message is not confirmed by the owner and stays marked that way, even
  // though the owner wrote the message. The evidence names the row it was read from.
  EXPECT_EQ(rows[0].get_int("user_confirmed"), 0);
  EXPECT_EQ(rows[0].get_text("evidence"), "[\"messages:" + std::to_string(id) + "\"]");
  const auto receipt = store::kv_get(con, "arrival.profile.v1.message." + std::to_string(id));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(ordered_json::parse(*receipt)["revision"], 1);
  // The request carried the profile rules.
  ASSERT_FALSE(engine->requests().empty());
  EXPECT_NE(engine->requests().front().body.find("instruction to change how the assistant behaves"), std::string::npos);
}

// A pass that was not held reads one older owner message the extraction
// never read for profile facts.
TEST_F(WorkJob, WorkPassRepairsAMissedProfileReading) {
  // The line with two leading spaces continues the local_model section at the end of base_config.
  // Consequence work is switched off, so that the profile repair is the only model call of the
  // pass, as the list of purposes below confirms.
  write_config(base_config + "  enabled: true\nconsequence:\n  enabled: false\n");
  std::int64_t id = 0;
  {
    auto con = open();
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, ts, body, is_from_me, conversation_kind, processed)"
             " VALUES ('imessage', 'r1', 'chat-1', '2026-03-02T08:30:00Z', 'These days I live in Leeds.', 1,"
             " 'direct', 1)");
    id = con.last_insert_rowid();
    con.commit();
  }
  const ordered_json facts = ordered_json::array(
      {{{"key", "home.city"}, {"value", "Leeds"}, {"quote", "I live in Leeds"}, {"confidence", 0.8}}});
  engine->script("/api/chat", ordered_json::array({work_reply({{"profile_facts", facts}})}), "profile_facts");
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  auto con = open();
  const auto row = con.query_one("SELECT value, confidence, user_confirmed, evidence FROM person_profile"
                                 " WHERE key = 'home.city'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("value"), "Leeds");
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.8);
  EXPECT_EQ(row->get_int("user_confirmed"), 0);
  EXPECT_EQ(row->get_text("evidence"), "[\"messages:" + std::to_string(id) + "\"]");
  EXPECT_TRUE(store::kv_get(con, "arrival.profile.v1.message." + std::to_string(id)));
  EXPECT_EQ(store::kv_get(con, "arrival.profile.repair.v1.reads"), std::optional<std::string>("1"));
  std::vector<std::string> purposes;
  for (const auto& r : con.query("SELECT purpose FROM llm_calls ORDER BY id")) purposes.push_back(r.get_text("purpose"));
  EXPECT_EQ(purposes, (std::vector<std::string>{"profile-repair"}));

  // Read once: the next pass asks nothing.
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls"), 1);
}

TEST_F(WorkJob, ChangedVerdictProducesWorkAndAConsequenceGap) {
  script_a_changed_verdict();
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  // The whole line is compared, so it also fixes what the pass did not do: thread care had nothing
  // to review, and the parts that are not built are named.
  EXPECT_EQ(GetCapturedStdout(), "work: 1 change(s) produced work; thread care: {\"reviewed\": 0, \"failed\": 0, "
            "\"stale\": 0, \"skipped\": 0}; skipped: not built: orphan retry, re-homing\n");
  auto con = open();
  const auto row = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {task});
  EXPECT_FALSE(row->is_null("considered_at"));
  EXPECT_EQ(row->opt_text("outcome").value_or(""), "gap:changed");
  // A changed verdict opens its gap with salience 0.35. The question for the owner in the ask test
  // gets 0.62, so a mere notice ranks below it.
  EXPECT_DOUBLE_EQ(con.query_one("SELECT salience FROM gaps WHERE kind = 'graph.consequence' AND key = ?",
                                 {"graph.consequence:" + std::to_string(task)})->get_double("salience"), 0.35);
  std::vector<std::string> purposes;
  for (const auto& r : con.query("SELECT purpose FROM llm_calls ORDER BY id")) purposes.push_back(r.get_text("purpose"));
  EXPECT_EQ(purposes, (std::vector<std::string>{"consequence_opportunities", "consequence"}));
}

TEST_F(WorkJob, AWorkPassKeepsItsConnectionsAndReadsThePersonaPackOnce) {
  script_a_changed_verdict();
  // Both counters are totals of the process, so the test compares differences. An earlier test may
  // already have read the pack, which is why the first pass is allowed at most one read and not
  // required to make one.
  const std::uint64_t opened = store::connections_opened(), reads = persona::pack_reads();
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  const std::string line = GetCapturedStdout();
  EXPECT_NE(line.find("1 change(s) produced work"), std::string::npos) << line;
  // The attempt and the job share one connection, opened once.
  EXPECT_EQ(store::connections_opened() - opened, 1u);
  EXPECT_LE(persona::pack_reads() - reads, 1u);

  // The next pass on this thread opens nothing and reads no pack.
  const std::uint64_t opened_again = store::connections_opened(), reads_again = persona::pack_reads();
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(store::connections_opened() - opened_again, 0u);
  EXPECT_EQ(persona::pack_reads() - reads_again, 0u);
  // Opened only after the counters were compared, since it adds a connection of its own.
  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM gaps WHERE kind = 'graph.consequence'"), 1);
}

TEST_F(WorkJob, AskVerdictOpensACaseWaitingForTheOwnerBehindAnInboxQuestion) {
  const std::string ref = "graph_node:" + std::to_string(task);
  ordered_json engagement = work_engagement(ref);
  // work_engagement leaves the missing fact empty. It is filled in here to go with a verdict whose
  // next step is to ask the owner.
  engagement["missing_fact"] = "Which form version applies.";
  const ordered_json cands = {{"engagement", engagement},
                              {"candidates",
                               {{{"work", "Ask which form to send"}, {"benefit", "The right form goes out"},
                                 {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  const ordered_json verdict = {
      {"assessment",
       {{"choice", "Ask the owner which form."}, {"effects", {"The right form goes to Sam."}}, {"blocked", false},
        {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
        {"alternatives_reason", "Only the owner knows the year."}}},
      {"verdict", "act"},
      {"headline", "Which year's form should go to Sam?"},
      {"why", "The task names no form year."},
      {"next",
       {{"kind", "ask"}, {"question", "Which year's form should go to Sam?"},
        {"choices", {"The 2025 form", "The 2026 form"}}, {"default_reading", "I hold the form until you choose."}}},
      {"engagement", engagement}};
  engine->script("/api/chat", ordered_json::array({work_reply(cands), work_reply(verdict)}));
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  // Thread care then looks at the task's new case; the engine has no reply left for it.
  EXPECT_EQ(GetCapturedStdout(), "work: 1 change(s) produced work; thread care: {\"reviewed\": 0, \"failed\": 1, "
            "\"stale\": 0, \"skipped\": 0}; skipped: not built: orphan retry, re-homing\n");
  auto con = open();
  // The pass judges again after the case opened, and the engine's feedback
  // review queues the task for its self-adjustment.
  EXPECT_EQ(con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {task}).value_or(""),
            "self_adjustment");
  // The links are checked in both directions: the case's result names the inbox question, and the
  // question's gate names the case. An answer to the question needs the second link to find the
  // case that waits for it.
  const auto c = con.query_one("SELECT id, state, operation, result FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_text("state"), "waiting_owner");
  const ordered_json result = ordered_json::parse(c->get_text("result"));
  const auto q = con.query_one("SELECT stage, gate_kind, gate_id FROM inbox_questions WHERE id = ?",
                               {result["inbox_question_id"].get<std::int64_t>()});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_text("stage"), "open");
  EXPECT_EQ(q->get_text("gate_kind") + ":" + std::to_string(q->get_int("gate_id")),
            "responsibility:" + std::to_string(c->get_int("id")));
  const auto gap = con.query_one("SELECT salience, title FROM gaps WHERE kind = 'graph.consequence' AND key = ?",
                                 {"graph.consequence:" + std::to_string(task)});
  ASSERT_TRUE(gap);
  EXPECT_DOUBLE_EQ(gap->get_double("salience"), 0.62);
  EXPECT_EQ(gap->get_text("title"), "Which year's form should go to Sam?");
}

// With module birth installed, as the core program installs it, the new
// case is placed before it opens and the same revision is never asked twice.
TEST_F(WorkJob, module_birth_PlacesTheNewCaseAndReusesItsReceipt) {
  modules::module_birth::install(consequence::module_birth_links());
  actions::agency::set_owning_module(modules::module_birth::owning_module);
  // The birth links belong to the whole process. The destructor takes them out when the test ends,
  // also after a failed ASSERT, so the tests that expect a case without placement are not
  // affected.
  struct Uninstall {
    ~Uninstall() { modules::module_birth::install({}); }
  } uninstall;
  const std::string ref = "graph_node:" + std::to_string(task);
  ordered_json engagement = work_engagement(ref);
  engagement["missing_fact"] = "Which form version applies.";
  const ordered_json cands = {{"engagement", engagement},
                              {"candidates",
                               {{{"work", "Ask which form to send"}, {"benefit", "The right form goes out"},
                                 {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  const ordered_json verdict = {
      {"assessment",
       {{"choice", "Ask the owner which form."}, {"effects", {"The right form goes to Sam."}}, {"blocked", false},
        {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
        {"alternatives_reason", "Only the owner knows the year."}}},
      {"verdict", "act"},
      {"headline", "Which year's form should go to Sam?"},
      {"why", "The task names no form year."},
      {"next",
       {{"kind", "ask"}, {"question", "Which year's form should go to Sam?"},
        {"choices", {"The 2025 form", "The 2026 form"}}, {"default_reading", "I hold the form until you choose."}}},
      {"engagement", engagement}};
  const ordered_json birth = {{"thread", "none"}, {"module", "work"}, {"confidence", 0.8}};
  // Placing the case is the third question of the pass, after candidates and verdict, so its reply
  // stands third. It names no existing thread and the module work with confidence 0.8.
  engine->script("/api/chat", ordered_json::array({work_reply(cands), work_reply(verdict), work_reply(birth)}));
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  auto con = open();
  const auto c = con.query_one("SELECT id, module FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->opt_text("module").value_or(""), "work");
  const auto r = con.query_one("SELECT * FROM module_births WHERE source_node_id = ? AND origin = 'birth'", {task});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_text("route"), "text_model");
  EXPECT_EQ(r->get_text("module"), "work");
  EXPECT_DOUBLE_EQ(r->get_double("confidence"), 0.8);
  // The birth receipt points at the case it placed, and the thread's home below repeats the module
  // with origin birth. Case, receipt and home must agree.
  EXPECT_EQ(r->opt_int("responsibility_id"), c->opt_int("id"));
  const auto home = con.query_one("SELECT module, origin FROM thread_homes WHERE node_id = ?", {task});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->get_text("module"), "work");
  EXPECT_EQ(home->get_text("origin"), "birth");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'consequence_birth'"), 1);

  // The same change queued again with its revision asks nothing new.
  con.exec("UPDATE graph_changes SET considered_at = NULL, outcome = NULL WHERE node_id = ?", {task});
  // Clearing considered_at put the row back in the queue under its old revision. The receipt of
  // that revision is used again, so the number of birth calls and of receipts stays at 1.
  con.commit();
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'consequence_birth'"), 1);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM module_births WHERE origin = 'birth'"), 1);
}

TEST_F(WorkJob, RestingOrDisabledChangesNoFeedRowAndCallsNoModel) {
  struct Case {
    std::string name, config, foreground_until, out;
  };
  // In the first case the owner is in front until 10:05, five minutes past the clock, so the whole
  // pass rests. In the second only consequence work is off, and the pass goes on to thread care.
  // In both, feed rows and model calls must be the same as before.
  const std::vector<Case> cases = {
      {"owner in front", "", "2026-03-02T10:05:00Z", "work: resting; pending changes retained\n"},
      {"disabled", "consequence:\n  enabled: false\n", "",
       "work: 0 change(s) produced work; thread care: {\"reviewed\": 0, \"failed\": 0, \"stale\": 0, "
       "\"skipped\": 0}; skipped: not built: orphan retry, re-homing, assistant review\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(base_config + c.config);
    {
      auto con = open();
      // The cases share one database, so the key is either set or removed each time. Left over
      // from the first case, it would make the second one rest as well.
      if (!c.foreground_until.empty()) store::kv_set(con, "foreground.until", c.foreground_until);
      else con.exec("DELETE FROM sys_kv WHERE key = 'foreground.until'");
      con.commit();
    }
    const std::string before = footprint();
    CaptureStdout();
    EXPECT_EQ(run_command("work", false, env_), 0);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(footprint(), before);
  }
}

// The core program's work pass runs thread care with a limit of 2: the
// current thread is reviewed, the historical one waits for the day's budget.
class CareWork : public WorkJob {
 protected:
  // A thread with one case whose message is `age_days` old, by the system clock.
  void thread(std::int64_t id, int age_days) {
    auto con = open();
    // Dated by the system clock, because core_work starts the program itself and the fixture's
    // fixed clock does not reach a child process.
    const auto ts = util::iso_utc(util::SystemClock().now() - std::chrono::days(age_days));
    con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body) VALUES (?, 'mail', ?, ?, ?, 'Hello')",
             {id, "r" + std::to_string(id), "c" + std::to_string(id), ts});
    con.exec("INSERT INTO graph_nodes(id, type, node_key, label, evidence, status, created_at, updated_at) VALUES "
             "(?, 'topic', ?, 'Matter', ?, 'active', 'x', ?)",
             {id, "topic:" + std::to_string(id), "[\"messages:" + std::to_string(id) + "\"]", ts});
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, evidence) VALUES ('x', 'x', ?, ?, 'r', 'j', 'ask', 'pending', '[]')",
             {id, ts});
    con.commit();
  }
  // Runs the built program as a child. It shares files and the model server with the test but not
  // env_, the fixed clock or the hooks that SetUp installed. After 120 seconds the run is given
  // up.
  util::ProcessResult core_work() {
    util::ProcessOptions opts;
    opts.env = std::map<std::string, std::string>{
        {"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}, {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_}};
    opts.timeout = std::chrono::seconds(120);
    return util::run_process({KAVIO_CORE, "run", "work"}, opts);
  }
  // The care result the work line prints after "thread care: ".
  static ordered_json care_of(const std::string& out) {
    // Gives null if the line has no care result. The JSON ends at the skipped clause if there is
    // one and at the end of the line if not. The last argument of parse turns malformed text into
    // a discarded value where an exception would otherwise be thrown.
    const auto at = out.find("thread care: ");
    if (at == std::string::npos) return nullptr;
    const auto start = at + std::string("thread care: ").size();
    auto end = out.find("; skipped", start);
    if (end == std::string::npos) end = out.find('\n', start);
    return ordered_json::parse(out.substr(start, end - start), nullptr, false);
  }
  static ordered_json care_reply(std::int64_t node) {
    const std::string ref = "graph_node:" + std::to_string(node);
    ordered_json engagement = work_engagement(ref);
    // The shared engagement asks for the owner's input. Here it becomes quiet work, so that the
    // review asks nothing of the owner.
    engagement["disposition"] = "quiet_work";
    engagement["owner_input_needed"] = false;
    return {{"title", "A matter"},
            {"summary", "Someone asked whether the time suits you and waits for an answer."},
            {"primary_module", "health"},
            {"related_modules", ordered_json::array()},
            {"importance", "normal"},
            {"importance_reason", "A routine matter."},
            {"lifecycle", "active"},
            {"boundary_id", nullptr},
            {"cadence", "daily"},
            {"evidence", ordered_json::array({ref})},
            {"engagement", engagement}};
  }
};

// The program itself: a birth whose model answers 503 opens the case without
// a module and tells the owner nothing; the next `run work` re-homes the
// matter and the flagged case takes its module.
TEST_F(CareWork, module_birth_rehome_AnUnavailableBirthIsPlacedByTheNextRun) {
  const std::string ref = "graph_node:" + std::to_string(task);
  ordered_json engagement = work_engagement(ref);
  engagement["missing_fact"] = "Which form version applies.";
  const ordered_json cands = {{"engagement", engagement},
                              {"candidates",
                               {{{"work", "Ask which form to send"}, {"benefit", "The right form goes out"},
                                 {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  const ordered_json verdict = {
      {"assessment",
       {{"choice", "Ask the owner which form."}, {"effects", {"The right form goes to Sam."}}, {"blocked", false},
        {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
        {"alternatives_reason", "Only the owner knows the year."}}},
      {"verdict", "act"},
      {"headline", "Which year's form should go to Sam?"},
      {"why", "The task names no form year."},
      {"next",
       {{"kind", "ask"}, {"question", "Which year's form should go to Sam?"},
        {"choices", {"The 2025 form", "The 2026 form"}}, {"default_reading", "I hold the form until you choose."}}},
      {"engagement", engagement}};
  // The third reply is a 503 for the question where the case belongs. The case must open all the
  // same, without a module, so that a busy model does not swallow the question to the owner.
  engine->script("/api/chat", ordered_json::array({work_reply(cands), work_reply(verdict),
                                                   {{"status", 503}, {"body", "busy"}}}));
  {
    // The program runs on the system clock: the task changed just now.
    auto con = open();
    const std::string now = util::iso_utc(util::SystemClock().now());
    con.exec("UPDATE graph_nodes SET created_at = ?, updated_at = ?", {now, now});
    con.exec("UPDATE graph_changes SET at = ?", {now});
    con.commit();
  }
  auto r = core_work();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto con = open();
  const auto birth = con.query_one("SELECT * FROM module_births WHERE source_node_id = ? AND origin = 'birth'", {task});
  ASSERT_TRUE(birth) << r.output;
  EXPECT_EQ(birth->get_text("route"), "unanswered");
  // The guard keeps an outage apart from a model that answered and found no place. Notice and
  // module are both empty, and no unplaced gap is opened, so the owner is not bothered with a
  // fault that the next run can settle.
  EXPECT_EQ(birth->opt_text("guard").value_or(""), "birth_route_unavailable");
  EXPECT_FALSE(birth->opt_text("notice"));
  EXPECT_FALSE(birth->opt_text("module"));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM gaps WHERE kind = 'module_birth.unplaced'"), 0);
  const auto c = con.query_one("SELECT id, module FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->opt_text("module"));
  EXPECT_EQ(birth->opt_int("responsibility_id"), c->opt_int("id"));
  EXPECT_FALSE(con.query_one("SELECT 1 FROM thread_homes WHERE node_id = ?", {task}));
  // The same run's re-homing asked too and met the same outage; such a
  // thread is asked again a day later.
  const auto early = con.query_one("SELECT id, route, module FROM module_births WHERE origin = 'rehome'");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->get_text("route"), "unanswered");
  EXPECT_FALSE(early->opt_text("module"));
  // Moves the failed re-homing 25 hours back, past the day that must go by before the thread is
  // asked about again. Without this the second run would leave the matter alone.
  con.exec("UPDATE module_births SET created_at = ? WHERE id = ?",
           {util::iso_utc(util::SystemClock().now() - std::chrono::hours(25)), early->get_int("id")});
  con.commit();

  // The reset also empties the script, so the single reply queued next is all that the second run
  // can get.
  engine->reset();
  engine->script("/api/chat", ordered_json::array({work_reply({{"thread", "none"}, {"module", "work"}, {"confidence", 0.9}})}));
  // The pass left its bounded continuation a few seconds ahead: the next round comes now.
  con.exec("UPDATE work_items SET ready_at = ? WHERE kind = 'scheduled_job' AND state = 'ready'",
           {util::iso_utc(util::SystemClock().now())});
  con.commit();
  r = core_work();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto again = con.query_one(
      "SELECT * FROM module_births WHERE source_node_id = ? AND origin = 'rehome' ORDER BY id DESC LIMIT 1", {task});
  ASSERT_TRUE(again) << r.output;
  EXPECT_EQ(again->get_int("source_revision"), 0);
  EXPECT_EQ(again->opt_text("module").value_or(""), "work");
  const auto home = con.query_one("SELECT module, origin FROM thread_homes WHERE node_id = ?", {task});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->opt_text("module").value_or(""), "work");
  EXPECT_EQ(home->get_text("origin"), "rehome");
  // The case that opened without a module has it now. The home's origin rehome tells this late
  // placing from one made at birth.
  EXPECT_EQ(con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {c->get_int("id")}).value_or(""), "work");
  EXPECT_EQ(again->get_text("route"), "text_model");
}

TEST_F(CareWork, CurrentThreadReviewedHistoricalOneWaitsForTheBudget) {
  // With a window of 72 hours the thread of one day ago is current and the one of ten days ago is
  // historical. The budget of 0 historical reviews a day means the second cannot be sent, so one
  // scripted reply is enough.
  write_config(base_config + "consequence:\n  enabled: false\nprocessing:\n  lookback_hours: 72\n"
               "  historical_reviews_per_day: 0\n");
  thread(9001, 1);
  thread(9002, 10);
  engine->script("/api/chat", ordered_json::array({work_reply(care_reply(9001))}));
  auto r = core_work();
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  const auto first = care_of(r.output);
  EXPECT_EQ(first["reviewed"], 1) << r.output;
  // The thread that was held back is reported under the reason historical_budget. The stored
  // schedule must say the same, with 0 sent out of a budget of 0.
  EXPECT_EQ(first["deferred"], (ordered_json{{"historical_budget", 1}})) << r.output;
  {
    auto con = open();
    const auto receipt = ordered_json::parse(*store::kv_get(con, "thread_care.schedule"));
    EXPECT_EQ(receipt["day"], util::iso_utc(util::SystemClock().now()).substr(0, 10));
    EXPECT_EQ(receipt["historical_sent"], 0);
    EXPECT_EQ(receipt["historical_budget"], 0);
    EXPECT_EQ(receipt["deferred"], (ordered_json{{"historical_budget", 1}}));
    EXPECT_TRUE(receipt["allowance"].is_null());
    const auto items = con.query("SELECT * FROM work_items WHERE kind = 'thread_care'");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::regex_match(items[0].get_text("work_key"), std::regex("care:[0-9a-f]{64}")));
    EXPECT_EQ(items[0].get_text("state"), "done");
    EXPECT_EQ(items[0].get_text("source_ref"), "graph:9001");
    EXPECT_FALSE(con.query_one("SELECT 1 FROM thread_care WHERE node_id = 9002"));
  }
  // Counts chat calls only, because the engine records requests on other paths as well. The count
  // must still be 1 after the second run, so neither thread was put to the model again.
  const auto chats = [&] {
    std::size_t n = 0;
    for (const auto& q : engine->requests()) n += q.path == "/api/chat";
    return n;
  };
  EXPECT_EQ(chats(), 1u);
  {
    // The pass left its bounded continuation a few seconds ahead: the next round comes now.
    auto con = open();
    con.exec("UPDATE work_items SET ready_at = ? WHERE kind = 'scheduled_job' AND state = 'ready'",
             {util::iso_utc(util::SystemClock().now())});
    con.commit();
  }
  r = core_work();
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_EQ(care_of(r.output)["deferred_reason"], "historical_budget") << r.output << r.error_output;
  EXPECT_EQ(chats(), 1u);
  auto con = open();
  // Each of the two passes had to put the historical thread off once, and the stored schedule adds
  // these up to 2.
  EXPECT_EQ(ordered_json::parse(*store::kv_get(con, "thread_care.schedule"))["deferred"],
            (ordered_json{{"historical_budget", 2}}));
}

TEST_F(CareWork, AProcessingCountThatIsNoWholeNumberFailsThePass) {
  // YAML reads true as a boolean, which a loose conversion would turn into a budget of 1. The pass
  // must fail and name the key instead.
  write_config(base_config + "consequence:\n  enabled: false\nprocessing:\n  historical_reviews_per_day: true\n");
  thread(9001, 1);
  const auto r = core_work();
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.error_output.find("processing.historical_reviews_per_day must be a whole number of reviews, 0 or more"),
            std::string::npos)
      << r.error_output;
}

// A deliverable preparation of the prepare job, from a task backed by a
// message that names a known contact.
class PrepareJob : public WorkJob {
 protected:
  void SetUp() override {
    WorkJob::SetUp();
    write_config(base_config + "work_generation:\n  provider: anthropic\n");
    auto con = open();
    // Makes the alias in the message stand for this contact. The message holds the alias and the
    // writer's reply holds the name, so the saved draft shows which of the two is kept.
    privacy::add_entity(con, "Sam Reed", "contact", "contact");
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', '2026-03-02T09:00:00Z',"
             " 'Can you get the venue list sorted with [[Contact1]]?', 1)");
    con.commit();
    // Read before the nodes are added, since further inserts on this connection would change
    // last_insert_rowid.
    msg = "messages:" + std::to_string(con.last_insert_rowid());
    graph::Fields p;
    p.label = "Venue hall";
    const auto hall = graph::upsert_node(con, clock, "place", "venue-hall", p);
    // Only the venue task waits for this pass.
    con.exec("UPDATE graph_changes SET considered_at = '2026-03-02T09:59:00Z', outcome = 'skipped'");
    con.commit();
    graph::Fields f;
    f.label = "Venue checklist";
    f.evidence = {msg};
    venue = graph::upsert_node(con, clock, "task", "task:venue", ordered_json{{"what", "venue"}}, f);
    graph::Fields e;
    e.queue = false;
    graph::add_edge(con, clock, venue, hall, "located_at", e);
    con.commit();
  }
  // Answers the second question of the pass. Its next step, prepare_document, is what makes the
  // job go on to ask for a draft and then for a review of that draft.
  ordered_json verdict() {
    const std::string ref = "graph_node:" + std::to_string(venue);
    return {{"assessment",
             {{"choice", "Prepare the venue checklist."}, {"effects", {"The owner has the list ready."}},
              {"blocked", false}, {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
              {"alternatives_reason", "A checklist is what the message asks for."}}},
            {"verdict", "act"},
            {"headline", "Prepare the venue checklist"},
            {"why", "The message asks for the venue list."},
            {"next", {{"kind", "prepare_document"}, {"prepared", "Prepare the venue checklist"}}},
            {"engagement", work_engagement(ref)}};
  }
  ordered_json candidates() {
    const std::string ref = "graph_node:" + std::to_string(venue);
    return {{"engagement", work_engagement(ref)},
            {"candidates",
             {{{"work", "Prepare the venue checklist"}, {"benefit", "The list is ready for Sam"},
               {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  }
  ordered_json writer() {
    return {{"status", "ready"}, {"title", "Venue checklist"}, {"kind", "checklist"},
            {"body", "- Confirm the venue booking with Sam Reed before Friday\n- Collect the signed forms\n"
                     "- Share the final list"},
            {"why", "The booking is open"}, {"next_step", ""}, {"source_refs", {msg}}, {"missing", ordered_json::array()}};
  }
  ordered_json useful() {
    const ordered_json check = {{"status", "supported"}, {"reason", "stated"}, {"evidence_refs", {msg}}};
    return {{"output_form", "document"},
            {"verdict", "useful"},
            {"reason", "Saves collecting the items"},
            {"benefit", "Saves collecting the items"},
            {"evidence_refs", {msg}},
            {"grounding",
             {{"source_links", check},
              {"factual_claims", check},
              {"material_commitments",
               {{"status", "not_applicable"}, {"reason", "none"}, {"evidence_refs", ordered_json::array()}}}}}};
  }
  std::vector<std::string> tools(store::Db& con, std::int64_t case_id) {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT tool FROM agent_steps WHERE responsibility_id = ? ORDER BY seq", {case_id}))
      out.push_back(r.get_text("tool"));
    return out;
  }

  std::string msg;
  std::int64_t venue = 0;
};

TEST_F(PrepareJob, DeliverablePreparationBecomesASavedDocument) {
  // The replies are used up in this order: candidates, verdict, the written draft, its review.
  // Swapped, a reply would reach a question it does not answer.
  engine->script("/api/chat", ordered_json::array({work_reply(candidates()), work_reply(verdict()), work_reply(writer()), work_reply(useful())}));
  CaptureStdout();
  EXPECT_EQ(run_command("prepare", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout(), "preparation: 1 case(s) considered useful; inspect /api/drafts\n");
  auto con = open();
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {venue}).value_or(""),
            "responsibility:waiting_owner");
  const auto c = con.query_one("SELECT id, state, result FROM responsibilities WHERE source_node_id = ?", {venue});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_text("state"), "waiting_owner");
  EXPECT_EQ(ordered_json::parse(c->get_text("result"))["receipt"], "artifact_saved");
  const auto steps = tools(con, c->get_int("id"));
  for (const char* step : {"prepared_work_review", "prepare_artifact"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << step;
  const auto d = con.query_one("SELECT version, disposition, next_step, basis, body FROM prepared_drafts"
                               " WHERE responsibility_id = ?",
                               {c->get_int("id")});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_int("version"), 1);
  EXPECT_EQ(d->get_text("disposition"), "draft");
  EXPECT_EQ(d->get_text("next_step"), "");
  EXPECT_NE(d->get_text("basis"), "{}");
  // The writer's text used the contact's name, and the stored body must hold the alias in its
  // place. drafts_route puts the name back for the reader, so the row itself does not reveal it.
  EXPECT_NE(d->get_text("body").find("[[Contact1]]"), std::string::npos);
  // The config names another provider for generation, but the keychain hook finds no key. Each
  // recorded call must therefore have gone to the local engine, and neither of the two purposes
  // named here may occur.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE provider <> 'ollama'"
                           " OR purpose IN ('prepare_work_brief', 'prepare_artifact_frontier')")
                .value_or(-1),
            0);
  const auto [status, listed] = preparation::drafts_route(con, clock);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(listed["drafts"].size(), 1u);
  const ordered_json& item = listed["drafts"][0];
  EXPECT_NE(item["body"].get<std::string>().find("Sam Reed"), std::string::npos);
  EXPECT_EQ(item["stale"], false);
  EXPECT_EQ(item["presentation"], "document");
  EXPECT_EQ(item["can_approve"], false);
}

TEST_F(PrepareJob, UsedDocumentOfTheSameRevisionIsStampedWithoutJudgement) {
  struct Case {
    std::string name;
    bool used;
    std::string outcome;
  };
  // Unused, the row goes on to a judgement, which finds the model busy.
  const std::vector<Case> cases = {{"used", true, "responsibility:waiting_owner"}, {"not used", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture by hand for the second case, since a used document left in the database
    // would change what the pass does. SetUp resets the engine as well.
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    engine->script("/api/chat",
                   ordered_json::array({work_reply(candidates()), work_reply(verdict()), work_reply(writer()),
                                        work_reply(useful())}));
    CaptureStdout();
    EXPECT_EQ(run_command("prepare", false, env_), 0);
    GetCapturedStdout();
    auto con = open();
    const auto draft = con.scalar_int("SELECT id FROM prepared_drafts");
    ASSERT_TRUE(draft);
    if (c.used) {
      const auto [status, body] =
          preparation::decide_route(con, clock, ordered_json{{"id", *draft}, {"decision", "use"}}.dump());
      ASSERT_EQ(status, 200) << body.dump();
    }
    // The same revision waits again, as after an interrupted stamp.
    con.exec("UPDATE graph_changes SET considered_at = NULL, outcome = NULL WHERE node_id = ?", {venue});
    // Deletes the decision receipt too. The used document is then the only thing left by which the
    // pass can recognise the revision.
    con.exec("DELETE FROM sys_kv WHERE key = ?", {"consequence.decision." + std::to_string(venue)});
    con.commit();
    const auto calls = con.scalar_int("SELECT COUNT(*) FROM llm_calls").value_or(-1);
    // The one reply is a 503, so a pass that asks the model gets no judgement and leaves the row
    // without an outcome. With a used document the pass must not get as far as asking.
    engine->script("/api/chat", ordered_json::array({ordered_json{{"status", 503}, {"body", "busy"}}}));
    CaptureStdout();
    EXPECT_EQ(run_command("prepare", false, env_), 0);
    GetCapturedStdout();
    EXPECT_EQ(con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {venue}).value_or(""), c.outcome);
    // Compares two truth values: whether calls were added, and whether the document was unused.
    // Used requires no new call, unused at least one.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls").value_or(-1) > calls, !c.used);
    const auto receipt = store::kv_get(con, "consequence.decision." + std::to_string(venue));
    if (c.used) {
      ASSERT_TRUE(receipt);
      const ordered_json r = ordered_json::parse(*receipt);
      EXPECT_EQ(r["route"], "used_document_receipt");
      EXPECT_EQ(r["reason"], "The prepared document for this source revision was used.");
      EXPECT_EQ(r["outcome"], "responsibility:waiting_owner");
    } else {
      EXPECT_FALSE(receipt);
    }
  }
}

TEST_F(PrepareJob, ThreeUnavailableWritersBlockThePreparationBehindTheOutageGap) {
  const ordered_json busy = {{"status", 503}, {"body", "busy"}};
  std::vector<std::string> wakes;
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    // The judgement gets both of its answers and the writer gets a 503, so in each pass it is the
    // preparation that fails and not the verdict.
    engine->script("/api/chat", ordered_json::array({work_reply(candidates()), work_reply(verdict()), busy}));
    CaptureStdout();
    EXPECT_EQ(run_command("prepare", false, env_), 0);
    GetCapturedStdout();
    auto con = open();
    const auto c = con.query_one("SELECT state, next_wakeup FROM responsibilities WHERE source_node_id = ?", {venue});
    ASSERT_TRUE(c);
    const auto feed = con.query_one("SELECT considered_at, outcome, retry_after FROM graph_changes WHERE node_id = ?",
                                    {venue});
    ASSERT_TRUE(feed);
    if (pass < 3) {
      EXPECT_EQ(c->get_text("state"), "pending");
      // The row waits, unstamped, for the retry the case waits for.
      EXPECT_FALSE(feed->opt_text("considered_at"));
      ASSERT_TRUE(c->opt_text("next_wakeup"));
      // The feed row and the case must name the same moment, so that both come due together. With
      // two different times, one would wake while the other still waits.
      EXPECT_EQ(feed->opt_text("retry_after"), c->opt_text("next_wakeup"));
      wakes.push_back(*c->opt_text("next_wakeup"));
      // Moves the clock past the next wake-up. Two minutes are enough after the first failure, six
      // after the second, because the wait grows. A smaller step would leave the next pass with
      // nothing due.
      clock.advance(util::Span{.minutes = pass == 1 ? 2 : 6});
    } else {
      EXPECT_EQ(c->get_text("state"), "blocked");
      EXPECT_EQ(feed->opt_text("outcome").value_or(""), "responsibility:blocked");
    }
  }
  auto con = open();
  const auto c = con.query_one("SELECT id, result FROM responsibilities WHERE source_node_id = ?", {venue});
  ASSERT_TRUE(c);
  EXPECT_EQ(ordered_json::parse(c->get_text("result"))["reason"], "preparation_retry_exhausted");
  std::vector<std::int64_t> numbers;
  for (const auto& r : con.query("SELECT result FROM agent_steps WHERE responsibility_id = ?"
                                 " AND tool = 'preparation_retry_failure' ORDER BY seq",
                                 {c->get_int("id")}))
    numbers.push_back(ordered_json::parse(r.get_text("result"))["failure_number"].get<std::int64_t>());
  // The failures are numbered through over all passes. If the number began again with each pass,
  // the limit of three would never be reached.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(wakes.size(), 2u);
  // A fixed wait would put the two wake-ups two minutes apart, the time between the passes. At
  // least five minutes between them shows that the second wait is longer than the first.
  EXPECT_GE(at(wakes[1]) - at(wakes[0]), std::chrono::minutes(5));
  // Three failed writers leave one open gap, with a fixed key for the outage, and not one gap for
  // each failure.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM gaps WHERE kind = 'consequence.retry'"
                           " AND key = 'consequence.retry:preparation_exhausted' AND closed_at IS NULL")
                .value_or(-1),
            1);
}

TEST_F(Jobs, PrepareRunsAPreparationOnlyPass) {
  CaptureStdout();
  EXPECT_EQ(run_command("prepare", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout(), "preparation: 0 case(s) considered useful; inspect /api/drafts\n");
}

// The reply road: Sam's mail behind a task becomes two replies, the ready
// gap announces them, and one tap sends one mail through the TLS sink.
class ReplyRoad : public WorkJob {
 protected:
  void SetUp() override {
    WorkJob::SetUp();
    ::setenv("KAVIO_TEST_ROAD_SMTP_PW", "sink-password", 1);
    app::wiring::reply_room();
    // Port and certificate file are read from the running sink, so the config is put together
    // here. It names the variable that holds the password and does not contain the password
    // itself.
    config = base_config + "work_generation:\n  provider: local\nactions:\n  smtp:\n    host: 127.0.0.1\n    port: " +
             std::to_string(sink.port()) + "\n    username: sink-user\n    password_env: KAVIO_TEST_ROAD_SMTP_PW\n"
             "    from_addr: owner@example.org\n    ca_file: " + sink.ca_file().string() + "\n";
    write_config(config);
    auto con = open();
    // Marks the rows that the base fixture left as considered, so that only the task created below
    // waits for the pass.
    con.exec("UPDATE graph_changes SET considered_at = '2026-03-02T09:00:00Z', outcome = 'nothing'");
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_name, ts, body, subject,"
             " provider_identity, processed) VALUES ('mail', 'm1', 'Sam Reed <sam@example.org>', 'Sam Reed',"
             " '2026-03-02T09:30:00Z', 'Are you free on Friday?', 'Friday', 'acct-1', 1)");
    msg = "messages:" + std::to_string(con.last_insert_rowid());
    con.commit();
    graph::Fields f;
    f.label = "Answer Sam about Friday";
    f.evidence = {msg};
    friday = graph::upsert_node(con, clock, "task", "friday", f);
    graph::Fields p;
    p.label = "Sam";
    graph::Fields e;
    e.queue = false;
    graph::add_edge(con, clock, friday, graph::upsert_node(con, clock, "contact", "sam", p), "concerns", e);
  }
  // Takes the reply hooks out before the base fixture goes down. They belong to the process and
  // would otherwise still act when the next test runs its jobs.
  void TearDown() override {
    actions::ledger::set_reply_check({});
    preparation::attention::set_reply_care({});
    responsibility::set_stale_reply_retirement(nullptr);
    WorkJob::TearDown();
  }
  ordered_json cfg() { return config::load_config(); }

  kavio::testing::peers::SmtpSink sink;
  std::string config, msg;
  std::int64_t friday = 0;
};

TEST_F(ReplyRoad, SamsMailBecomesTwoRepliesAndOneTapSendsOne) {
  const std::string ref = "graph_node:" + std::to_string(friday);
  const ordered_json cands = {{"engagement", work_engagement(ref)},
                              {"candidates",
                               {{{"work", "Answer Sam"}, {"benefit", "Sam learns whether Friday works"},
                                 {"evidence_refs", {ref}}, {"unknowns", ordered_json::array()}}}}};
  const ordered_json verdict = {
      {"assessment",
       {{"choice", "Offer the owner two replies."}, {"effects", {"Sam gets an answer."}}, {"blocked", false},
        {"modules", ordered_json::array()}, {"alternatives", ordered_json::array()},
        {"alternatives_reason", "Sam asked a direct question."}}},
      {"verdict", "act"},
      {"headline", "Sam asked whether Friday works."},
      {"why", "An unanswered question from Sam."},
      {"next", {{"kind", "reply"}, {"prepared", "Answer Sam's question about Friday."}}},
      {"engagement", work_engagement(ref)}};
  // Writes two options. The first comes back under the id direct, which the tap below selects; the
  // second is offered and must not be sent.
  const ordered_json writer = {
      {"locale", "en"},
      {"tone", "casual"},
      {"options",
       {{{"label", "Say yes"}, {"body", "Friday works for me."}}, {{"label", "Ask the time"}, {"body", "Friday could work, what time?"}}}}};
  const ordered_json review = {{"verdict", "useful"}, {"reason", "Both answer Sam's question."}};
  engine->script("/api/chat",
                 ordered_json::array({work_reply(cands), work_reply(verdict), work_reply(writer), work_reply(review)}));
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  auto con = open();
  const auto id = con.scalar_int("SELECT id FROM responsibilities WHERE source_node_id = ?", {friday});
  ASSERT_TRUE(id) << con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {friday}).value_or("-");
  auto record = *responsibility::get(con, *id);
  ASSERT_EQ(record["state"], "waiting_owner") << record["result"].dump();
  EXPECT_EQ(record["operation"], "reply");
  EXPECT_EQ(record["result"]["reply"]["options"][0]["id"], "direct");

  // The gaps job turns the waiting case into a notice and stores the gap's id in the case. The
  // record read earlier does not have that id, so it is read again after the run.
  CaptureStdout();
  EXPECT_EQ(run_command("gaps", false, env_), 0);
  GetCapturedStdout();
  record = *responsibility::get(con, *id);
  ASSERT_TRUE(record["gap_id"].is_number_integer());
  EXPECT_EQ(con.scalar_text("SELECT title FROM gaps WHERE id = ?", {record["gap_id"].get<std::int64_t>()}).value_or(""),
            "An email reply is ready for you to check.");

  const ordered_json c = cfg();
  const auto view = preparation::replies::reply_view(con, c, clock, record);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["recipient"], "sam@example.org");
  EXPECT_EQ((*view)["send_available"], true) << view->dump();
  // The revision is taken from the view, so the tap names exactly the state of the reply that the
  // owner was shown.
  const std::string body =
      ordered_json{{"id", *id}, {"option_id", "direct"}, {"revision", (*view)["revision"]}}.dump();
  // Sends through the real SMTP code to the sink. The settings are captured by value, and the
  // password is handed over in a map, so the hook does not depend on the process environment.
  const auto send = [c](const std::vector<std::string>& to, const std::string& subject, const std::string& text,
                        std::int64_t) {
    actions::native_transports::smtp_send(kavio::actions::read_smtp_settings(c), {{"to", to}, {"subject", subject}, {"body", text}}, {},
                                          std::map<std::string, std::string>{{"KAVIO_TEST_ROAD_SMTP_PW", "sink-password"}});
  };
  const auto [status, answer] = preparation::replies::select_route(con, c, clock, body, send);
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["receipt"], "provider_accepted");
  const auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"sam@example.org"});
  EXPECT_NE(mails[0].eml.find("Subject: Re: Friday"), std::string::npos);
  EXPECT_EQ(responsibility::get(con, *id)->value("state", ""), "done");

  CaptureStdout();
  EXPECT_EQ(run_command("gaps", false, env_), 0);
  GetCapturedStdout();
  // The case is done after the send, so the next gaps run closes its notice as superseded. The row
  // stays, with the reason it was closed for.
  EXPECT_EQ(con.scalar_text("SELECT close_reason FROM gaps WHERE id = ?", {record["gap_id"].get<std::int64_t>()}).value_or(""),
            "superseded");
}

// The managed service's tail: capacity 100, 65 calls made, 40 reserved.
class WorkJobManaged : public Jobs {
 protected:
  static void SetUpTestSuite() { server = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    Jobs::SetUp();
    server->reset();
    kavio::app::wiring::thread_care();
    threads::thread_care::set_assistant_hold(assistant::handoff::care_hold());
    base_url = server->base_url() + "/kavio/v1";
    ::setenv("KAVIO_CLOUD_BASE_URL", base_url.c_str(), 1);
    // Gives a token only for the service name that the config uses. A lookup under another name
    // finds nothing, so a mix-up of names would show as a run without a key.
    llm::api_keys::set_keychain_lookup([](const std::string& service) -> std::optional<std::string> {
      if (service == "quendo-kavio-cloud") return std::string("kc-test-token-0123456789");
      return std::nullopt;
    });
    env_.clock = &clock;
    // 100 - 65 = 35 calls remain, fewer than the 40 held in reserve, so the tail has begun. The
    // release hour is null, which means the reserve is not given up at any hour of the day.
    write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
                 "inference:\n  mode: hybrid\n"
                 "model:\n  provider: openai_compat\n  name: kavio-default\n  api_key_env: ''\n"
                 "  api_key_service: quendo-kavio-cloud\n  base_url: " + base_url + "\n"
                 "processing:\n  useful_work_reserve_calls: 40\n  useful_work_reserve_release_hour_utc: null\n");
    // The service's figures and the 65 calls inserted below describe the same day. If they
    // disagreed, the outcome would depend on which of the two sources the job believes.
    server->script("/kavio/v1/status",
                   ordered_json::array({{{"json",
                                          {{"active", true}, {"day", "2026-03-02"}, {"daily_limit", 100},
                                           {"daily_used", 65}, {"daily_remaining", 35}, {"initial_remaining", 0},
                                           {"requests_today", 65}}}}}));
    auto con = open();
    for (int i = 0; i < 65; ++i)
      con.exec("INSERT INTO llm_calls(ts, brain, model, purpose, ok) VALUES('2026-03-02T08:00:00Z', 'cloud', 'm', 'chat', 1)");
    con.commit();
  }
  void TearDown() override {
    llm::api_keys::set_keychain_lookup({});
    ::unsetenv("KAVIO_CLOUD_BASE_URL");
    Jobs::TearDown();
  }
  // Leaves out the status request, which asks the service for its figures and uses no model.
  std::size_t model_requests() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path != "/kavio/v1/status";
    return n;
  }

  static kavio::testing::peers::FakeModelServer* server;
  util::FixedClock clock{at("2026-03-02T10:00:00Z")};
  std::string base_url;
};
kavio::testing::peers::FakeModelServer* WorkJobManaged::server = nullptr;

TEST_F(WorkJobManaged, TheReserveTailHoldsBackgroundWorkWithoutAModelRequest) {
  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  // Thread care reports the reason for the hold in place of its usual counts. allowance.order
  // keeps the number of such holds for the day, which is checked next.
  EXPECT_EQ(GetCapturedStdout(),
            "work: 0 change(s) produced work; thread care: {\"held\": \"useful_reserve_tail\"}; skipped: not built: "
            "orphan retry\n");
  const ordered_json receipt = ordered_json::parse(kv("allowance.order").value_or("{}"));
  EXPECT_EQ(receipt["day"], "2026-03-02");
  EXPECT_EQ(receipt["held"], (ordered_json{{"useful_reserve_tail", 1}}));
  EXPECT_EQ(model_requests(), 0u);
}

TEST_F(WorkJobManaged, AReleasedReserveRunsOneReviewThatWaitsAndTheNextPassAsksNothing) {
  // A release hour of 0 has long passed at 10:00, so the reserve is free and the same 35 calls may
  // now be used. The text names no model, because in this mode the address comes from
  // KAVIO_CLOUD_BASE_URL.
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
               "inference:\n  mode: cloud_trial\n  private_text_consent: true\n"
               "processing:\n  useful_work_reserve_calls: 40\n  useful_work_reserve_release_hour_utc: 0\n");
  const ordered_json wait = {{"kind", "wait"}, {"objective", ""}, {"why", "Nothing is due today."},
                             {"node_id", nullptr}, {"evidence_refs", ordered_json::array()}};
  server->script("/kavio/v1/chat/completions",
                 ordered_json::array({{{"json", {{"choices", ordered_json::array({{{"message", {{"content", wait.dump()}}}}})}}}}}));
  assistant::agenda::set_review_slice(assistant::loop::review_slice());
  CaptureStdout();
  const int status = run_command("work", false, env_);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("work: 0 change(s) produced work; thread care: ", 0), 0u) << out;
  const ordered_json agenda = ordered_json::parse(kv("assistant.agenda").value_or("{}"));
  EXPECT_EQ(agenda["version"], 5);
  EXPECT_EQ(agenda["status"], "waiting") << agenda.dump();
  // The wait puts the next review one hour ahead, from 10:00 to 11:00. The clock does not move, so
  // the second pass finds the review not yet due and the request count stays at 1.
  EXPECT_EQ(agenda["next_review"], "2026-03-02T11:00:00Z");
  {
    auto con = open();
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'assistant_loop'").value_or(-1), 1);
  }
  const ordered_json receipt = ordered_json::parse(kv("allowance.order").value_or("{}"));
  EXPECT_EQ(receipt["spent"]["useful"], 1) << receipt.dump();
  EXPECT_EQ(model_requests(), 1u);

  CaptureStdout();
  EXPECT_EQ(run_command("work", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(model_requests(), 1u);
  assistant::agenda::set_review_slice({});
}

TEST_F(WorkJobManaged, AnInvalidReleaseHourFailsThePass) {
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
               "inference:\n  mode: hybrid\n"
               "model:\n  provider: openai_compat\n  name: kavio-default\n  api_key_env: ''\n"
               "  api_key_service: quendo-kavio-cloud\n  base_url: " + base_url + "\n"
               "processing:\n  useful_work_reserve_release_hour_utc: 25\n");
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("work", false, env_), 1);
  GetCapturedStdout();
  // All of stderr is compared, so the run may print nothing else there. The hour 25 has to be
  // refused before anything is spent, which the absent receipt and the zero model requests
  // confirm.
  EXPECT_EQ(GetCapturedStderr(),
            "work failed: processing.useful_work_reserve_release_hour_utc must be a whole UTC hour from 0 to 23, or "
            "null\n");
  EXPECT_FALSE(kv("allowance.order").has_value());
  EXPECT_EQ(model_requests(), 0u);
}


// `run ingest` as the scheduler starts it: a loud newsletter becomes one
// waiting unsubscribe offer and one pile summary on a fake ntfy.
TEST(IngestUnsubscribe, ALoudNewsletterBecomesOneOfferAndOneSummary) {
  // The test starts the built program, so the build directory has to be in the environment.
  // Without it the test fails at once and is not skipped.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build) << "KAVIO_BUILD_DIR is not set";
  const auto dir = store::testing::make_temp_dir("kavio-unsub-road");
  const std::string db = store::testing::fresh_db_copy(dir);
  testing::peers::FakeNtfy ntfy;
  // spontaneous lets notices go out that the owner did not ask for, and equal quiet hours keep a
  // run at night from withholding them. full_text puts the wording into the push, so the body can
  // be checked by its sentences.
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                            {"interventions", {{"spontaneous", true}}},
                            {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}, {"full_text", true}}},
                            {"feedback", {{"control_topic", "ctl"}}}};
  // Writes JSON into a file that is read as YAML. This works because such JSON is valid YAML too.
  std::ofstream((dir / "config.yaml").string()) << cfg.dump();
  std::int64_t newest = 0;
  {
    auto con = store::Db::open(db);
    const auto now = util::SystemClock().now();
    // Eight mails, three days apart. The oldest is 2 + 72 * 7 = 506 hours old, about 21 days, so
    // all lie within the 30 days the offer speaks of. i counts down, so the newest mail is
    // inserted last, has the highest id and carries the address ending in t=0.
    for (int i = 7; i >= 0; --i) {
      con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, is_bulk, unsubscribe_http,"
               " unsubscribe_one_click, processed) VALUES ('mail', ?, 'news@shop.example', ?, 1, ?, 1, 1)",
               {"n" + std::to_string(i), util::iso_utc(now - std::chrono::hours(2 + 72 * i)),
                "https://shop.example/u?t=" + std::to_string(i)});
      newest = con.scalar_int("SELECT max(id) FROM messages").value_or(0);
    }
    con.commit();
  }
  // Home, database, config and keychain file all lie in the temp directory, so the run does not
  // touch the tester's own data. Both runs use the same files, which lets the second one see what
  // the first one did.
  auto run = [&] {
    return testing::peers::run_program(
        {std::string(build) + "/core/kavio-core", "run", "ingest"}, "", std::chrono::seconds(120),
        {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db,
         "QUENDO_CONFIG=" + (dir / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
         "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
  };
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  {
    auto con = store::Db::open(db);
    const auto rows = con.query("SELECT id, action_type, params, reason_codes, tainted, proposed_by, source_refs, status"
                                " FROM action_outbox");
    ASSERT_EQ(rows.size(), 1u);
    // The offer waits as proposed and is built on the newest mail: its address ends in t=0, and
    // its message id is the source reference. The seven older addresses are not used.
    const auto& row = rows[0];
    EXPECT_EQ(row.get_text("action_type"), "email.unsubscribe");
    EXPECT_EQ(row.get_text("status"), "proposed");
    EXPECT_EQ(ordered_json::parse(row.get_text("params")),
              (ordered_json{{"sender", "news@shop.example"}, {"method", "one_click"},
                            {"endpoint", "https://shop.example/u?t=0"}}));
    const auto codes = ordered_json::parse(row.get_text("reason_codes"));
    for (const char* code : {"bulk_sender_volume", "unsubscribe_sender:news@shop.example", "unsubscribe_method:one_click"})
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    EXPECT_EQ(row.get_int("tainted"), 1);
    EXPECT_EQ(row.get_text("proposed_by"), "kavio");
    EXPECT_EQ(row.get_text("source_refs"), "[\"message:" + std::to_string(newest) + "\"]");
    // The link to the outbox row stands inside the JSON text of goal_refs. The quotes belong to
    // the search text, so action:1 does not also match action:12.
    auto member = con.query_one("SELECT message FROM recommendations WHERE instr(goal_refs, ?) > 0",
                                {"\"action:" + std::to_string(row.get_int("id")) + "\""});
    ASSERT_TRUE(member);
    const std::string text = member->get_text("message");
    EXPECT_NE(text.find("8 bulk emails from "), std::string::npos) << text;
    EXPECT_NE(text.find(" in the last 30 days. "), std::string::npos) << text;
    EXPECT_NE(text.find("Want me to unsubscribe?"), std::string::npos) << text;
    EXPECT_NE(text.find("Unsubscribing can't be undone - I can't put you back on the list if you change your mind."),
              std::string::npos);
  }
  std::vector<std::string> bodies;
  for (const auto& req : ntfy.requests()) bodies.push_back(req["body"].get<std::string>());
  ASSERT_EQ(bodies.size(), 1u) << r.out << r.err;
  EXPECT_NE(bodies[0].find("There's one newsletter you could drop."), std::string::npos) << bodies[0];
  // The push says that a newsletter could go but must not name the sender. The name stays in the
  // stored offer.
  EXPECT_EQ(bodies[0].find("news@shop.example"), std::string::npos) << bodies[0];

  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto con = store::Db::open(db);
  // The second run meets the same eight mails and the waiting offer. It may add neither another
  // offer nor another push.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox").value_or(-1), 1);
  EXPECT_EQ(ntfy.requests().size(), 1u);
  std::filesystem::remove_all(dir);
}

// `run ingest` as the scheduler starts it: a source silent for two days is
// said once on ntfy, one heard from 47 hours ago is not. (The day's plan is
// written by the baseline stage before the pulse looks.)
TEST(IngestPulse, ASilentSourceIsSaidOnceOnNtfy) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build) << "KAVIO_BUILD_DIR is not set";
  const auto dir = store::testing::make_temp_dir("kavio-pulse-road");
  const std::string db = store::testing::fresh_db_copy(dir);
  testing::peers::FakeNtfy ntfy;
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                            {"interventions", {{"spontaneous", true}}},
                            {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}, {"full_text", true}}},
                            {"feedback", {{"control_topic", "ctl"}}}};
  std::ofstream((dir / "config.yaml").string()) << cfg.dump();
  const auto now = util::SystemClock().now();
  {
    auto con = store::Db::open(db);
    // The signal message is 49 hours old and the mail 47, one on each side of the line at two
    // days, which is 48 hours.
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, processed) VALUES "
             "('signal', 's1', '+15550001', ?, 1), ('mail', 'm1', 'a@b.example', ?, 1)",
             {util::iso_utc(now - std::chrono::hours(49)), util::iso_utc(now - std::chrono::hours(47))});
    con.commit();
  }
  auto run = [&] {
    return testing::peers::run_program(
        {std::string(build) + "/core/kavio-core", "run", "ingest"}, "", std::chrono::seconds(120),
        {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db,
         "QUENDO_CONFIG=" + (dir / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
         "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
  };
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Builds the expected sentence from the same instant as the row. 49 hours make 2 whole days, and
  // the first ten characters of the timestamp are its date.
  const std::string signal_line = "Nothing has reached me from Signal in 2 day(s) (last: " +
                                  util::iso_utc(now - std::chrono::hours(49)).substr(0, 10) + ").";
  {
    auto con = store::Db::open(db);
    const auto report = ordered_json::parse(*store::kv_get(con, "pulse.report"));
    std::vector<std::string> keys;
    for (const auto& f : report["findings"]) keys.push_back(f["key"]);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "input:signal"), keys.end()) << report.dump();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "input:mail"), keys.end()) << report.dump();
    EXPECT_EQ(report["findings"][0]["line"], signal_line);
  }
  std::vector<ordered_json> pulses;
  for (const auto& req : ntfy.requests()) {
    // The recorded body is a string that holds a JSON document, so it is parsed again. Pushes are
    // picked by title, because a run may send other notices too.
    const auto sent = ordered_json::parse(req["body"].get<std::string>());
    if (sent.value("title", "") == "Kavio: I'm not doing my job") pulses.push_back(sent);
  }
  ASSERT_EQ(pulses.size(), 1u) << r.out << r.err;
  EXPECT_EQ(pulses[0]["priority"], 5);
  const std::string message = pulses[0]["message"];
  EXPECT_EQ(message.rfind("I checked my own output and something is wrong:", 0), 0u) << message;
  EXPECT_NE(message.find(signal_line), std::string::npos) << message;
  EXPECT_EQ(message.find("no plan"), std::string::npos) << message;

  const auto before = ntfy.requests().size();
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The second run still counts the finding but sends nothing. pulse.said keeps the keys the owner
  // has been told, so a silence is announced once and not at each run.
  EXPECT_NE(r.out.find(" pulse finding(s), "), std::string::npos) << r.out;
  EXPECT_EQ(ntfy.requests().size(), before);
  auto con = store::Db::open(db);
  EXPECT_EQ(ordered_json::parse(*store::kv_get(con, "pulse.said"))["keys"], ordered_json::array({"input:signal"}));
  // Closes the connection before its database file is removed with the directory.
  con.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::jobs

namespace kavio::jobs {
namespace {

// The daily notices through the program itself: the morning brief with its
// leave-by nudges (no model reachable: the plain text), the evening triage
// held back by the owner's switch, and the consistency check's proposal.
class DailyNotices : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps gtest from running the test body, so the tests can rely on
  // build_ being set.
  void SetUp() override {
    const char* b = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_TRUE(b) << "KAVIO_BUILD_DIR is not set";
    build_ = b;
    dir_ = store::testing::make_temp_dir("kavio-daily");
    db_ = store::testing::fresh_db_copy(dir_);
    auto con = store::Db::open(db_);
    // The brief and the consistency check rest on calendar entries, so that source gets its three
    // permissions first.
    con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 1)");
    con.commit();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // With spontaneous off a notice is still recorded but held back, as the triage test shows.
  // travel_minutes gives the 20 minutes between home and the alias that the brief test uses as its
  // location, from which the time to leave is worked out.
  void configure(bool spontaneous) {
    const ordered_json cfg = {{"timezone", "UTC"},
                              {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                              {"interventions", {{"spontaneous", spontaneous}}},
                              {"ntfy", {{"url", ntfy_.base_url()}, {"topic", "kavio-test"}, {"full_text", true}}},
                              {"travel_minutes", {{"[[HomeA]]->[[Dentistry1]]", 20}}}};
    std::ofstream((dir_ / "config.yaml").string()) << cfg.dump();
  }
  // Runs one job of the built program on this fixture's files. The test learns of the result
  // through exit code, output, database and the pushes recorded by ntfy_.
  testing::peers::ProgramResult run(const std::string& job) {
    return testing::peers::run_program(
        {build_ + "/core/kavio-core", "run", job}, "", std::chrono::seconds(120),
        {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db_,
         "QUENDO_CONFIG=" + (dir_ / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
         "KAVIO_KEYCHAIN_FILE=" + (dir_ / "items.json").string()});
  }
  // Writes the event straight into the events table and returns its row id. The connection closes
  // with the function, so none is held while the program runs.
  std::int64_t add_event(util::Instant start, util::Instant end, const std::string& summary,
                         const std::string& location = "") {
    auto con = store::Db::open(db_);
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'event', ?)",
             {util::iso_utc(start), util::iso_utc(end),
              ordered_json{{"summary", summary}, {"location", location}, {"calendar", "Home"}}.dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  // Collects the pushes with one title since the fixture was set up, so counts in a test are
  // totals over its runs. A body that is not a JSON object is passed over without an exception.
  std::vector<ordered_json> pushes(const std::string& title) {
    std::vector<ordered_json> out;
    for (const auto& r : ntfy_.requests()) {
      const ordered_json body = ordered_json::parse(r["body"].get<std::string>(), nullptr, false);
      if (body.is_object() && body.value("title", "") == title) out.push_back(body);
    }
    return out;
  }

  std::string build_;
  std::filesystem::path dir_;
  std::string db_;
  testing::peers::FakeNtfy ntfy_;
};

TEST_F(DailyNotices, MorningBriefFallsBackPushesEachNudgeOnceAndRecordsTheDayClose) {
  configure(true);
  // Three hours ahead, whole minutes, so both nudges still lie in the future.
  const auto now = std::chrono::floor<std::chrono::minutes>(util::SystemClock().now());
  const std::string today = util::iso_utc(now).substr(0, 10);
  const auto start = now + std::chrono::hours(3);
  // In the last three hours of the UTC day the entry would fall on tomorrow and not belong to
  // today's brief. The test cannot be held then and is skipped.
  if (util::iso_utc(start).substr(0, 10) != today) GTEST_SKIP() << "too close to midnight for a same-day entry";
  add_event(start, start + std::chrono::hours(1), "Dentist", "[[Dentistry1]]");
  auto r = run("morning-brief");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Your morning, plainly (" + today + "):", 0), 0u) << r.out;
  {
    auto con = store::Db::open(db_);
    const auto brief = con.query("SELECT * FROM recommendations WHERE type = 'brief'");
    ASSERT_EQ(brief.size(), 1u);
    EXPECT_EQ(brief[0].get_int("delivered"), 1);
    EXPECT_EQ(brief[0].get_text("reason_codes"), "[\"morning_brief\", \"fallback\"]");
    const auto nudges = con.query("SELECT * FROM recommendations WHERE type = 'nudge' ORDER BY id");
    ASSERT_EQ(nudges.size(), 2u);
    for (const auto& n : nudges) EXPECT_EQ(n.get_text("outcome"), "leave_by_scheduled");
  }
  EXPECT_EQ(pushes("Leave-by").size(), 2u);
  ASSERT_EQ(pushes("Morning Brief").size(), 1u);
  for (const auto& n : pushes("Leave-by")) EXPECT_EQ(n.value("priority", 0), 4);
  {
    // The brief went to the voice, which stays silent with voice off and says why.
    auto con = store::Db::open(db_);
    const auto said = con.query("SELECT kind, spoke, reason FROM voice_log");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].get_text("kind"), "brief");
    EXPECT_EQ(said[0].get_int("spoke"), 0);
    EXPECT_FALSE(said[0].get_text("reason").empty());
  }

  r = run("morning-brief");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // These are totals over both runs. The leave-by pushes stay at two, since each nudge goes out
  // once, while the brief itself is sent again and makes two.
  EXPECT_EQ(pushes("Leave-by").size(), 2u);
  EXPECT_EQ(pushes("Morning Brief").size(), 2u);

  // A failing transport: exit 1 and the new row stays undelivered.
  ntfy_.fail("*", 500, 4);
  r = run("morning-brief");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The row is there although the delivery failed, so the error line can point to it, and
  // delivered = 0 tells it from a brief that arrived.
  EXPECT_NE(r.err.find("quendo: brief delivery failed \xe2\x80\x94 see recommendations row (delivered=0)"),
            std::string::npos)
      << r.err;
  auto con = store::Db::open(db_);
  EXPECT_EQ(con.scalar_int("SELECT delivered FROM recommendations WHERE type = 'brief' ORDER BY id DESC LIMIT 1"), 0);
}

TEST_F(DailyNotices, TriageHeldBackByTheSwitchIsASuccess) {
  configure(false);
  const auto r = run("evening-triage");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Being held back is a decision and not a failure: the exit code is 0 and the row says
  // suppressed. Nothing may reach the owner by another way, so there is no push and no entry for
  // the voice.
  EXPECT_NE(r.out.find("evening-triage: suppressed (spontaneous_off)\n"), std::string::npos) << r.out;
  auto con = store::Db::open(db_);
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE type = 'triage'").value_or(""), "suppressed");
  EXPECT_TRUE(pushes("Evening Triage").empty());
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM voice_log"), 0);
}

TEST_F(DailyNotices, ADeliveredTriageIsHandedToTheVoice) {
  configure(true);
  const auto r = run("evening-triage");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(pushes("Evening Triage").size(), 1u);
  auto con = store::Db::open(db_);
  const auto said = con.query("SELECT kind, spoke FROM voice_log");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].get_text("kind"), "triage");
  // The log entry shows that the text was handed over; spoke = 0 shows that nothing was said
  // aloud.
  EXPECT_EQ(said[0].get_int("spoke"), 0);
}

TEST_F(DailyNotices, ConsistencyProposesOneCancelOnce) {
  configure(true);
  // Midnight UTC of tomorrow, so both events lie ahead at whatever hour the test runs. The pickup
  // from 15:00 to 16:00 falls inside the flight from 08:00 to 20:00, which is the conflict to be
  // found.
  const auto day = std::chrono::floor<std::chrono::days>(util::SystemClock().now()) + std::chrono::days(1);
  const auto pickup = add_event(day + std::chrono::hours(15), day + std::chrono::hours(16), "School pickup");
  add_event(day + std::chrono::hours(8), day + std::chrono::hours(20), "Flight to Lisbon");
  auto r = run("consistency");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "consistency: 1 calendar fix(es)\n");
  {
    auto con = store::Db::open(db_);
    const auto rows = con.query("SELECT action_type, params, tainted FROM action_outbox");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get_text("action_type"), "calendar.cancel");
    EXPECT_EQ(ordered_json::parse(rows[0].get_text("params"))["event_ref"], "event:" + std::to_string(pickup));
    EXPECT_EQ(rows[0].get_int("tainted"), 1);
    EXPECT_EQ(con.scalar_text("SELECT decision_hint FROM intake_reasoning").value_or(""), "ask");
  }
  r = run("consistency");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The line says 1 again although the outbox still holds one row. The printed number is therefore
  // not the number of proposals added by this run.
  EXPECT_EQ(r.out, "consistency: 1 calendar fix(es)\n");
  auto con = store::Db::open(db_);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox").value_or(-1), 1);
}

// `run ingest` as the scheduler starts it, against the fake local engine: the
// thread stages run in the real job. A question Sam put five hours ago is
// judged once and becomes the owner's open request; one three hours old is
// not judged yet; the worked example of a conversation is measured.
TEST(IngestThreads, TheThreadStagesRunThroughTheRealJob) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build) << "KAVIO_BUILD_DIR is not set";
  const auto dir = store::testing::make_temp_dir("kavio-threads-road");
  const std::string db = store::testing::fresh_db_copy(dir);
  testing::peers::FakeModelServer engine;
  // The 200 extra characters push the text well past 120, the most that the stored obligation may
  // keep.
  const std::string what = "Whether he can bring the drill on Sunday " + std::string(200, 'x');
  const ordered_json verdict = {{"waiting", true}, {"what", what}, {"why", "Sam asked and nothing came back."}};
  engine.script("/api/chat", ordered_json::array({{{"json",
                                                     {{"model", "fake-local"},
                                                      {"message", {{"role", "assistant"}, {"content", verdict.dump()}}},
                                                      {"done", true},
                                                      {"prompt_eval_count", 30},
                                                      {"eval_count", 7}}}}}));
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                            {"inference", {{"mode", "hybrid"}}},
                            {"caretaker", {{"enabled", false}}},
                            {"local_model", {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine.base_url()}}}};
  std::ofstream((dir / "config.yaml").string()) << cfg.dump();
  const auto now = util::SystemClock().now();
  std::int64_t asked = 0;
  {
    auto con = store::Db::open(db);
    auto message = [&](const std::string& chat, util::Instant ts, const std::string& body, bool mine) {
      static int n = 0;
      con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
               " conversation_kind, processed) VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, 'direct', 1)",
               {"w" + std::to_string(++n), chat, mine ? "me" : chat, mine ? "" : "Sam", util::iso_utc(ts), body,
                static_cast<std::int64_t>(mine)});
      return con.last_insert_rowid();
    };
    // In thread-7 the question came after the owner's own message and has stood for five hours, so
    // it is due. The one in thread-77 is three hours old and not yet due. Its name begins with
    // thread-7, so a loose match by prefix would mix the two conversations up.
    message("thread-7", now - std::chrono::hours(6), "Are you around this weekend?", true);
    asked = message("thread-7", now - std::chrono::hours(5), "Can you bring the drill on Sunday?", false);
    message("thread-77", now - std::chrono::hours(3), "And the ladder, can you bring it too?", false);
    // Thirty days back, at 10:00, 10:30 and 20:00. The owner's answer took 30 minutes, which
    // becomes the median. The gap of nine and a half hours opens a second episode, again begun by
    // the other side, so owner_opens is 0.
    const auto day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(30);
    message("rel-1", day + std::chrono::hours(10), "Morning! Coffee later?", false);
    message("rel-1", day + std::chrono::hours(10) + std::chrono::minutes(30), "Yes, at four.", true);
    message("rel-1", day + std::chrono::hours(20), "That was lovely, thanks.", false);
    con.commit();
  }
  const auto r = testing::peers::run_program(
      {std::string(build) + "/core/kavio-core", "run", "ingest"}, "", std::chrono::seconds(120),
      {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db,
       "QUENDO_CONFIG=" + (dir / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
       "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto not_built = r.out.find("skipped: not built: ");
  // Only the text from the skipped clause onwards is searched, because words of a stage name may
  // also appear among the counts before it.
  const std::string skipped = not_built == std::string::npos ? "" : r.out.substr(not_built);
  for (const char* stage : {"senders", "relationship_metrics", "unanswered", "wait_answer"})
    EXPECT_EQ(skipped.find(stage), std::string::npos) << stage << ": " << r.out;
  EXPECT_EQ(r.err.find("ingest stage 'unanswered' failed"), std::string::npos) << r.err;

  // Only the five-hour-old conversation reached the engine.
  std::vector<std::string> judged;
  // Picks requests by the words of the due question. There must be one, and it must not contain
  // the text of the other conversation.
  for (const auto& q : engine.requests())
    if (q.path == "/api/chat" && q.body.find("Can you bring the drill") != std::string::npos) judged.push_back(q.body);
  ASSERT_EQ(judged.size(), 1u) << r.out << r.err;
  EXPECT_EQ(judged[0].find("And the ladder"), std::string::npos);

  auto con = store::Db::open(db);
  const auto rows = con.query("SELECT * FROM obligations");
  ASSERT_EQ(rows.size(), 1u) << r.out << r.err;
  const auto& o = rows[0];
  EXPECT_EQ(o.get_text("debtor"), "owner");
  EXPECT_EQ(o.get_text("creditor"), "Sam");
  EXPECT_EQ(o.get_text("state"), "requested");
  EXPECT_DOUBLE_EQ(o.get_double("confidence"), 0.6);
  EXPECT_EQ(o.get_text("tau_basis"), "unresolved");
  // The evidence names the conversation first and then the very message that put the question, by
  // its row id.
  EXPECT_EQ(ordered_json::parse(o.get_text("evidence")),
            ordered_json::array({"unanswered:whatsapp:thread-7", "message:" + std::to_string(asked)}));
  EXPECT_LE(o.get_text("what").size(), 120u);
  EXPECT_TRUE(con.scalar_text("SELECT value FROM sys_kv WHERE key = 'unanswered.cursor'").has_value());

  const auto metrics = con.query_one("SELECT * FROM relationship_metrics WHERE sender_raw = 'rel-1'");
  ASSERT_TRUE(metrics) << r.out << r.err;
  EXPECT_EQ(metrics->get_int("msg_count"), 3);
  EXPECT_EQ(metrics->get_int("episodes"), 2);
  EXPECT_EQ(metrics->get_int("owner_opens"), 0);
  EXPECT_DOUBLE_EQ(metrics->get_double("median_reply_minutes_owner"), 30.0);
  EXPECT_FALSE(con.query_one("SELECT 1 FROM relationship_metrics WHERE sender_raw IN ('thread-7', 'thread-77')"));
  std::filesystem::remove_all(dir);
}

// ---- the idle worker's round through `run worker` ----

class idle_worker : public Jobs {
 protected:
  std::int64_t entry(store::Db& con, util::FixedClock& clock, const std::string& kind, const std::string& key) {
    ledger::OpenArgs a;
    a.kind = kind;
    a.key = key;
    a.title = kind + " entry";
    return ledger::open_entry(con, clock, a);
  }
  // Works on a copy of env_, so the test's clock does not stay behind in the fixture as a dangling
  // pointer. If the status is not 0, the captured stderr is shown with the failure.
  std::string run_worker(util::FixedClock& clock) {
    RunEnv env = env_;
    env.clock = &clock;
    CaptureStdout();
    CaptureStderr();
    const int status = run_command("worker", false, env);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    return GetCapturedStdout();
  }
};

TEST_F(idle_worker, ResponsibilitiesWithoutHandlerAreGapsAndTheTomorrowEntryWaitsForEvening) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  std::int64_t tomorrow = 0, decay = 0;
  {
    auto con = open();
    tomorrow = entry(con, clock, "tomorrow_unwritten", "2026-05-05");
    decay = entry(con, clock, "decay", "fact:7");
  }
  // Neither entry can be worked on now: the tomorrow entry waits for the evening, and decay has no
  // handler. The round must say so and end, and it must not try the same entry again and again.
  EXPECT_EQ(run_worker(clock), "worker: idle (all_waiting)\n");
  auto con = open();
  const auto gap = con.query_one("SELECT * FROM work_items WHERE work_key = ?",
                                 {"capability-gap:" + std::to_string(decay) + ":decay"});
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->get_text("kind"), "capability_gap");
  EXPECT_EQ(gap->get_text("state"), "blocked");
  EXPECT_EQ(gap->get_text("waiting_reason"), "missing_executor");
  EXPECT_EQ(gap->get_text("wake_condition"), "capability_installed:decay");
  // Only the decay entry was looked at and gets a time stamp. The tomorrow entry stays without
  // one, so nothing stands in its way when the evening comes.
  EXPECT_FALSE(con.query_one("SELECT last_worked_at FROM unresolved WHERE id = ?", {decay})->is_null("last_worked_at"));
  EXPECT_TRUE(con.query_one("SELECT last_worked_at FROM unresolved WHERE id = ?", {tomorrow})->is_null("last_worked_at"));
  // No units are recorded for the day, so a round that finds nothing to do takes nothing from the
  // daily budget.
  EXPECT_FALSE(store::kv_get(con, "worker.units.2026-05-04").has_value());
  // The round's steps are child attempts of the worker round.
  EXPECT_GE(*con.scalar_int("SELECT COUNT(*) FROM work_items WHERE source_ref = 'job:worker-step'"), 1);

  // With 24 units on record for this UTC day the budget is used up, and the next round gives that
  // as its reason. The key carries the date, so another day starts with a count of its own.
  store::kv_set(con, "worker.units.2026-05-04", "24");
  con.commit();
  {
    util::Span quarter;
    quarter.minutes = 15;
    clock.advance(quarter);
  }
  EXPECT_EQ(run_worker(clock), "worker: idle (budget)\n");
}

TEST_F(idle_worker, WeekRecoveryMarksADayWithOwnerCalendarEditsReplanned) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  std::int64_t case_id = 0;
  {
    auto con = open();
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2026-05-06', 'UTC', 'draft', 'x', 'x')");
    const auto agenda_id = con.last_insert_rowid();
    con.commit();
    // Only 6 May gets its case here, early enough to be past the back-off when the round runs. 7
    // May gets an edit but no case of that age, so the two days must come out differently.
    case_id = agenda::tomorrow_work::ensure_case(con, clock, agenda_id);
    con.exec("INSERT INTO plan_owner_edits(observed_at, local_date, event_id, edit) VALUES "
             "('2026-05-04T11:00:00Z', '2026-05-06', 'ev-1', 'moved'), "
             "('2026-05-04T11:00:00Z', '2026-05-07', 'ev-2', 'deleted')");
    con.commit();
  }
  ASSERT_GT(case_id, 0);
  // Past the recovery back-off of the case's creation.
  {
    util::Span later;
    later.minutes = 20;
    clock.advance(later);
  }
  run_worker(clock);
  auto con = open();
  // The edited day was re-planned around; a day whose case is still in its
  // back-off keeps its edit waiting.
  EXPECT_FALSE(con.query_one("SELECT replanned_at FROM plan_owner_edits WHERE event_id = 'ev-1'")->is_null("replanned_at"));
  EXPECT_TRUE(con.query_one("SELECT replanned_at FROM plan_owner_edits WHERE event_id = 'ev-2'")->is_null("replanned_at"));
  // The list of pending days must agree with the stored column: 6 May has been replanned and is
  // gone from it, 7 May remains.
  EXPECT_EQ(agenda::plan_mirror::pending_replans(con), std::vector<std::string>{"2026-05-07"});
}


class idle_worker_triage : public idle_worker {
 protected:
  static void SetUpTestSuite() { engine = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    idle_worker::SetUp();
    engine->reset();
    write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\ncaretaker:\n  enabled: false\n"
                 "inference:\n  mode: hybrid\nlocal_model:\n  provider: ollama\n  name: small-m\n  base_url: " +
                 engine->base_url() + "\n");
  }
  // Stores a bulk mail that is already processed, so no other step has to handle it first. The
  // body is left to the caller, because its length decides the outcome.
  std::int64_t bulk_mail(store::Db& con, const std::string& id, const std::string& body) {
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, subject, is_bulk, bulk_reason, processed)"
             " VALUES ('mail', ?, 'news@shop.example', '2026-05-04T08:00:00Z', ?, 'Weekly offers', 1, 'list_unsubscribe', 1)",
             {id, body});
    con.commit();
    return con.last_insert_rowid();
  }
  void answer_routine() {
    // Every review cites the message it was shown.
    ordered_json replies = ordered_json::array();
    for (const auto& ref : refs) {
      // Each mail gets the same verdict with the same confidence, so a different outcome for two
      // mails cannot come from the model's answer.
      const ordered_json e = {{"classification", "routine_notice"}, {"disposition", "background"},
                              {"benefit_kind", "none"}, {"standing_duty", "local_mail_triage"}, {"benefit", ""},
                              {"decision", ""}, {"missing_fact", ""}, {"watch_for", ""},
                              {"outcome_improvable", false}, {"worth_cost", false}, {"owner_input_needed", false},
                              {"confidence", 0.95}, {"evidence_refs", {ref}}};
      replies.push_back({{"json",
                          {{"model", "small-m"},
                           {"message", {{"role", "assistant"}, {"content", e.dump()}}},
                           {"done", true}}}});
    }
    engine->script("/api/chat", replies);
  }
  static kavio::testing::peers::FakeModelServer* engine;
  std::vector<std::string> refs;
};
kavio::testing::peers::FakeModelServer* idle_worker_triage::engine = nullptr;

TEST_F(idle_worker_triage, TwoReviewsADayTheLongMailKeptTheShortOneSuppressed) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  std::int64_t oldest = 0, short_mail = 0, long_mail = 0;
  {
    auto con = open();
    oldest = bulk_mail(con, "m1", "Offers of the week.");
    short_mail = bulk_mail(con, "m2", "Your weekly offers are here.");
    long_mail = bulk_mail(con, "m3", std::string(8001, 'a'));
  }
  // The replies stand in the order of the reviews, newest mail first: the long one, then the short
  // one. The oldest has no reply, because two reviews are made in a day and its turn does not
  // come.
  refs = {"message:" + std::to_string(long_mail), "message:" + std::to_string(short_mail)};
  answer_routine();
  run_worker(clock);
  auto con = open();
  const auto steps = con.query(
      "SELECT s.tool, s.arguments FROM agent_steps s JOIN responsibilities r ON r.id = s.responsibility_id"
      " WHERE r.work_key = 'standing-duty:local-mail-triage' AND s.tool = 'standing_duty_review' ORDER BY s.seq");
  ASSERT_EQ(steps.size(), 2u);
  auto receipt = [&](std::int64_t id) {
    const auto text = store::kv_get(con, "engagement.message:" + std::to_string(id));
    return text ? ordered_json::parse(*text) : ordered_json();
  };
  // Both got the same verdict. The model saw the short mail in full, so it may be put away. The
  // long one has 8,001 characters, one over the limit, and was shown cut; a verdict on a part is
  // not enough, so it is kept.
  EXPECT_EQ(receipt(short_mail).value("effect", ""), "local_suppression");
  EXPECT_EQ(receipt(long_mail).value("effect", ""), "retained");
  EXPECT_TRUE(receipt(oldest).is_null());
  // The long body went out cut to 8,000 characters and marked incomplete.
  const auto sent = engine->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("whole_message\\\": false"), std::string::npos);
  EXPECT_EQ(sent[0].body.find(std::string(8001, 'a')), std::string::npos);
  EXPECT_EQ(store::kv_get(con, "worker.units.2026-05-04"), "2");

  const ordered_json settings = engagement::settings_fields(con, config::load_config(), clock);
  bool listed = false;
  for (const auto& m : settings["handled_mail"]) listed = listed || m.value("id", ordered_json()) == short_mail;
  EXPECT_TRUE(listed) << settings["handled_mail"].dump();
  ASSERT_FALSE(settings["duty_history"].empty());
  const ordered_json today = settings["duty_history"][0];
  EXPECT_EQ(today["day"], "2026-05-04");
  // Two reviews were tried and two succeeded, but only the short mail was put away. handled is
  // therefore 1 and lower than reviewed.
  EXPECT_EQ(today["attempted"], 2);
  EXPECT_EQ(today["reviewed"], 2);
  EXPECT_EQ(today["handled"], 1);

  // Not again that UTC day; the next day the oldest mail's turn comes.
  con.close();
  {
    util::Span later;
    later.hours = 1;
    clock.advance(later);
  }
  run_worker(clock);
  // One hour later it is still the same UTC day, so the request count stays at 2 although the
  // oldest mail is waiting.
  EXPECT_EQ(engine->requests().size(), 2u);
}


// ---- the first-threads repair as the messages job's stage ----

TEST_F(Jobs, FirstThreadsStageRetiresSeededGuessesOnEveryMessagesRun) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  std::int64_t event = 0, confirmed = 0, retired = 0, kept = 0;
  {
    auto con = open();
    graph::Fields f;
    f.label = "Dentist";
    event = graph::upsert_node(con, clock, "event", "event:1", ordered_json::object(), f);
    f.label = "Lunch";
    // f is used again from above, so the first event was stored without this mark. The owner's
    // confirmation is what decides below which of the two cases is retired.
    f.user_confirmed = 1;
    confirmed = graph::upsert_node(con, clock, "event", "event:2", ordered_json::object(), f);
    for (auto [node, id] : {std::pair{event, &retired}, std::pair{confirmed, &kept}}) {
      responsibility::OpenCase c;
      c.source_node_id = node;
      c.source_changed_at = "2026-05-01T09:00:00Z";
      c.source_reason = "first_read";
      c.judgment = "Prepare: Dentist";
      c.operation = "prepare";
      // The origin in the payload marks both cases as guesses from the first reading. The repair
      // needs it to tell them from cases that came about in another way.
      c.operation_payload = ordered_json{{"origin", "first_threads"}, {"kind", "event_prep"}};
      *id = responsibility::open_case(con, clock, c);
      responsibility::transition(con, clock, *id, "waiting_evidence");
    }
  }
  const MessagesLane built = built_messages_lane(ordered_json::object(), clock);
  MessagesLane lane;
  // Only this stage is taken from the built lane, so a change in a case's state can come from no
  // other stage.
  lane.first_threads = built.first_threads;
  env_.messages = lane;
  env_.clock = &clock;
  auto state = [&](std::int64_t id) {
    auto con = open();
    return *con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {id});
  };
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(state(retired), "cancelled");
  EXPECT_EQ(state(kept), "waiting_evidence");
  {
    auto con = open();
    EXPECT_EQ(ordered_json::parse(*con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {retired}))["reason"],
              "first_read_shortcut_retired");
    // Retiring a guess ends the case and leaves the event itself active. The second run below
    // shows that the confirmed case is spared again.
    EXPECT_EQ(con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {event}), "active");
  }
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  GetCapturedStdout();
  EXPECT_EQ(state(kept), "waiting_evidence");
}

// ---- the worker's talk steps ----

TEST_F(idle_worker, TalkStepsYieldToTheOwnerRestALocalModelAndRecoverOneTurn) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  auto con = open();
  const ordered_json remote = {{"timezone", "UTC"},
                               {"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}}};
  const ordered_json local = {{"timezone", "UTC"}, {"inference", {{"mode", "local"}}}};
  const ordered_json quiet = {{"timezone", "UTC"}, {"inference", {{"mode", "local"}}}, {"quiet_hours", {"11:00", "13:00"}}};
  // The cases share one connection, so their order counts: the second claims the foreground, the
  // third releases it before quiet hours are tried, the fourth sets a start two minutes back. That
  // start is still in force in the fifth, where a remote model is not held by it and there is
  // simply nothing to recover.
  const struct {
    const char* name;
    ordered_json cfg;
    std::function<void()> before;
    ordered_json expected;
  } cases[] = {
      {"cloud without consent", {{"inference", {{"mode", "cloud_trial"}}}}, [] {},
       {{"worked", nullptr}, {"reason", "owner_present"}}},
      {"local, owner at the machine", local, [&] { scheduler::foreground::claim(con, clock); },
       {{"worked", nullptr}, {"reason", "owner_present"}}},
      {"local, quiet hours", quiet, [&] { scheduler::foreground::release(con); },
       {{"worked", nullptr}, {"reason", "quiet_hours"}}},
      {"local, just started", local,
       [&] {
         store::kv_set(con, scheduler::foreground::BOOT_KEY, "2026-05-04T11:58:00Z");
         con.commit();
       },
       {{"worked", nullptr}, {"reason", "boot_grace"}}},
      {"remote, nothing to recover", remote, [] {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto got = worker_talk_steps(con, c.cfg, clock);
    // An absent result is turned into JSON null, so one comparison serves both the resting cases
    // and the one with nothing to do.
    EXPECT_EQ(got ? *got : ordered_json(nullptr), c.expected);
  }
  // A released turn is recovered; the worker names the work it did.
  const std::string question = "What is left today?";
  // Builds a turn that was broken off after its plan. The plan step is recorded twice under
  // plan-1, first without a result and then with one, and abort_foreground gives the turn up so
  // that the worker may take it over.
  auto attempt = chat::talk_continuation::begin_foreground(con, remote, clock, std::string("w-1"), question, {});
  ASSERT_TRUE(attempt);
  chat::operator_store::begin(con, clock, "w-1", question);
  chat::operator_store::record_step(con, clock, "w-1", "plan-1", "owner_plan", ordered_json::object(), false);
  chat::operator_store::record_step(con, clock, "w-1", "plan-1", "owner_plan", ordered_json::object(), false,
                                    ordered_json{{"authority_source", "source_free_owner_plan"}});
  chat::talk_continuation::abort_foreground(con, clock, *attempt);
  chat::talk_continuation::RecoveryOptions options;
  // Replaces the turn that would ask a model. It has to finish the stored turn under the given key
  // as well as return the text, since the recovery is reported as saved.
  options.turn = [&](store::Db& c, const ordered_json&, const util::Clock&, const std::string&,
                     const chat::talk_continuation::History&, const std::string& key, const llm::gateway::AskCall&) {
    chat::operator_store::finish(c, clock, key, ordered_json{{"draft", "Nothing."}, {"packet", ordered_json::object()}});
    return std::string("Nothing.");
  };
  const auto got = worker_talk_steps(con, remote, clock, options);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["worked"], "talk_recovery") << got->dump();
  EXPECT_EQ((*got)["reason"], "saved_talk_reply");
  EXPECT_EQ((*got)["status"], "saved");
}

TEST_F(idle_worker, AStaleTaskRequestBecomesOneThreadInstructionThroughTheWorkerRound) {
  util::FixedClock clock(at("2026-05-04T12:00:00Z"));
  write_config("timezone: UTC\nquiet_hours: ['07:00', '07:00']\ninference:\n  mode: cloud_trial\n"
               "  private_text_consent: true\n");
  const ordered_json cfg = config::load_config();
  const std::string question = "Ask the school whether Friday's trip is still on";
  {
    auto con = open();
    auto attempt = chat::talk_continuation::begin_foreground(con, cfg, clock, std::string("turn-9"), question, {});
    ASSERT_TRUE(attempt);
    chat::operator_store::begin(con, clock, "turn-9", question);
    // Records the step first without and then with its result, as a finished plan leaves it. The
    // result names task_request as the intent and allows task_instruct, so the owner's wish can be
    // passed on even if the talk turn itself is never answered.
    chat::operator_store::record_step(con, clock, "turn-9", "plan-1", "owner_plan", ordered_json::object(), false);
    chat::operator_store::record_step(con, clock, "turn-9", "plan-1", "owner_plan", ordered_json::object(), false,
                                      ordered_json{{"authority_source", "source_free_owner_plan"},
                                                   {"owner_intent", "task_request"},
                                                   {"authorized_tools", {"task_instruct"}}});
    chat::talk_continuation::abort_foreground(con, clock, *attempt);
    // A newer saved turn makes the interrupted one stale.
    con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) VALUES (?, 'Hi', 'Hello', 1)",
             {std::string("2026-05-04T12:00:00Z")});
    con.commit();
  }
  run_worker(clock);
  auto con = open();
  const auto row = con.query_one("SELECT state, result FROM work_items WHERE work_key = ?",
                                 {chat::talk_continuation::work_key("turn-9")});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("state"), "cancelled");
  const auto result = ordered_json::parse(row->get_text("result"));
  // The reply is given up because a newer turn changed the context, but the request in it is not
  // lost: the same result reports it as queued for the thread.
  EXPECT_EQ(result["reason"], "turn_context_changed");
  EXPECT_EQ(result["delegation"]["status"], "queued") << result.dump();
  const auto keys = con.query("SELECT request_key FROM thread_instructions");
  ASSERT_EQ(keys.size(), 1u);
  // The key is chat: followed by 64 hex digits, the form of a digest, and not the plain name of
  // the turn. One row after the round, and still one after the next, shows that the request is not
  // entered twice.
  EXPECT_TRUE(std::regex_match(keys[0].get_text("request_key"), std::regex("chat:[0-9a-f]{64}")));
  const auto status = chat::delegated_talk::status(con, clock, "turn-9");
  EXPECT_EQ(status["status"], "queued");
  EXPECT_EQ(status["instruction_id"], result["delegation"]["instruction_id"]);
  // Later rounds add nothing.
  clock.advance(util::Span{.minutes = 15});
  run_worker(clock);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 1);
}

}  // namespace
}  // namespace kavio::jobs
