// Cross-process proof: real child processes race for one item, a round
// killed with SIGKILL is proven abandoned by its left-behind lock file, and a
// run killed inside its claim leaves nothing that stalls the next one.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "work/work_activity.hpp"
#include "work/work_scheme.hpp"
#include "work/work_testing.hpp"

extern char** environ;

namespace kavio::work {
namespace {

using nlohmann::ordered_json;
using store::Db;
using util::FixedClock;

const util::Instant T0 = testing::at("2025-03-01T10:00:00Z");

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The claimers live on until every one has tried: a claimer that is gone is
// proven dead by its scope file, and its item is rightly claimed again.
TEST(WorkCrashTest, EightProcessesClaimOneItemOnce) {
  kavio::util::testing::TempDir dir;
  const std::string path = testing::fresh_db(dir);
  FixedClock clock(T0);
  {
    Db db = store::open_db(path);
    for (const char* key : {"first", "sibling"}) {
      EnqueueRequest r;
      r.key = key;
      r.kind = "source_review";
      r.resource_key = "graph:5";
      enqueue(db, clock, r);
    }
  }
  int gate[2], answers[2], release[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(answers), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(answers[0]);
      ::close(release[1]);
      char code = '2';
      try {
        Db db = store::open_db(path);
        char c;
        (void)!::read(gate[0], &c, 1);   // all start together when the gate closes
        FixedClock child_clock(T0);
        ClaimRequest req;
        req.executor = "consequence";
        code = claim(db, child_clock, req) ? '0' : '1';
      } catch (...) {
        code = '3';
      }
      (void)!::write(answers[1], &code, 1);
      char c;
      (void)!::read(release[0], &c, 1);   // held until the parent has counted
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(answers[1]);
  ::close(release[0]);
  ::close(gate[1]);   // EOF releases every child at once
  int winners = 0, losers = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    char code = 0;
    if (::read(answers[0], &code, 1) != 1) {
      ADD_FAILURE() << "a child gave no answer";
      break;
    }
    if (code == '0') ++winners;
    else if (code == '1') ++losers;
    else ADD_FAILURE() << "child answer " << code;
  }
  ::close(answers[0]);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, 7);
  {
    Db db = store::open_db(path);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_attempts"), 1);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items WHERE state = 'running'"), 1);
    // The item sharing the resource key stays ready while the lease lives.
    EXPECT_EQ(db.scalar_text("SELECT state FROM work_items WHERE work_key = 'sibling'"), "ready");
  }
  ::close(release[1]);
  for (pid_t pid : kids) EXPECT_EQ(wait_exit(pid), 0);
}

TEST(WorkCrashTest, KilledRoundIsProvenAbandonedAndResumes) {
  kavio::util::testing::TempDir dir;
  const std::string path = testing::fresh_db(dir);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);   // the helper must not hold the pipe open
  pid_t job = ::fork();
  ASSERT_GE(job, 0);
  if (job == 0) {
    ::close(ready[0]);
    try {
      Db db = store::open_db(path);
      FixedClock clock(T0);
      auto round = scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "v1");
      if (!round) ::_exit(4);
      WorkContext scope(db, *round);
      // A helper the round starts outlives it; it must not inherit the lock.
      pid_t helper = 0;
      char arg0[] = "sleep", arg1[] = "30";
      char* argv[] = {arg0, arg1, nullptr};
      if (::posix_spawn(&helper, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(5);
      const std::string msg = round->attempt_id + " " + std::to_string(helper);
      (void)!::write(ready[1], msg.data(), msg.size());
      ::close(ready[1]);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(6);
    }
  }
  ::close(ready[1]);
  std::string msg;
  char buf[128];
  ssize_t n;
  while ((n = ::read(ready[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  ::close(ready[0]);
  ASSERT_GT(msg.size(), 33u) << "job child failed";
  const std::string attempt = msg.substr(0, 32);
  const pid_t helper = static_cast<pid_t>(std::stol(msg.substr(33)));

  Db db = store::open_db(path);
  const auto lock_file = *activity_folder(db) / (attempt + ".json");
  ASSERT_TRUE(std::filesystem::exists(lock_file));
  {
    AbandonedScope proof(db, attempt);
    EXPECT_FALSE(proof.proven());   // the live round holds the lock
  }
  EXPECT_EQ(_active_ids(db).second, std::vector<std::string>{attempt});
  FixedClock clock(T0);
  clock.advance(util::Span{.minutes = 5});
  EXPECT_FALSE(scheduled_attempt(db, clock, "work"));   // a live round: nothing to do

  ASSERT_EQ(::kill(job, SIGKILL), 0);
  EXPECT_EQ(wait_exit(job), 128 + SIGKILL);
  ASSERT_EQ(::kill(helper, 0), 0) << "the helper should still be running";
  EXPECT_TRUE(std::filesystem::exists(lock_file));   // left behind by the dead round
  EXPECT_TRUE(_active_ids(db).second.empty());

  auto resumed = scheduled_attempt(db, clock, "work");
  ASSERT_TRUE(resumed);
  EXPECT_NE(resumed->attempt_id, attempt);
  auto old = *db.query_one("SELECT * FROM work_attempts WHERE id = ?", {attempt});
  EXPECT_EQ(old.get_text("outcome"), "execution_abandoned");
  EXPECT_EQ(ordered_json::parse(old.get_text("result"))["effect"], "unknown");
  EXPECT_EQ(resumed->id, old.get_int("work_id"));
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items"), 1);
  EXPECT_EQ(_attempt_count(db, resumed->id), 2);

  ::kill(helper, SIGKILL);
  wait_exit(helper);
}

// A document step killed mid-attempt: proven abandoned by its scope file,
// recorded so and re-queued long before its 1,200 s lease would end.
TEST(WorkCrashTest, AKilledDocumentStepIsRecordedAbandonedAndQueuedAgain) {
  kavio::util::testing::TempDir dir;
  const std::string path = testing::fresh_db(dir);
  FixedClock clock(T0);
  std::int64_t work_id = 0;
  {
    Db db = store::open_db(path);
    EnqueueRequest r;
    r.key = "goal:3:step";
    r.kind = "adopted_goal_step";
    r.resource_key = "goal:3";
    r.max_attempts = 3;
    work_id = enqueue(db, clock, r);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t step = ::fork();
  ASSERT_GE(step, 0);
  if (step == 0) {
    ::close(ready[0]);
    try {
      Db db = store::open_db(path);
      FixedClock child_clock(T0);
      ClaimRequest req;
      req.executor = "goal_work";
      req.work_id = work_id;
      auto attempt = claim(db, child_clock, req);
      if (!attempt) ::_exit(4);
      WorkContext scope(db, *attempt);
      (void)!::write(ready[1], attempt->attempt_id.data(), attempt->attempt_id.size());
      ::close(ready[1]);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(6);
    }
  }
  ::close(ready[1]);
  std::string attempt;
  char buf[128];
  ssize_t n;
  while ((n = ::read(ready[0], buf, sizeof buf)) > 0) attempt.append(buf, static_cast<std::size_t>(n));
  ::close(ready[0]);
  ASSERT_EQ(attempt.size(), 32u) << "step child failed";

  Db db = store::open_db(path);
  ClaimRequest again;
  again.executor = "goal_work";
  again.work_id = work_id;
  EXPECT_FALSE(claim(db, clock, again)) << "a live step is left alone";
  ASSERT_EQ(::kill(step, SIGKILL), 0);
  EXPECT_EQ(wait_exit(step), 128 + SIGKILL);
  clock.advance(util::Span{.seconds = 1});
  const auto next = claim(db, clock, again);
  ASSERT_TRUE(next) << "queued again without waiting out the lease";
  EXPECT_NE(next->attempt_id, attempt);
  const auto old = *db.query_one("SELECT * FROM work_attempts WHERE id = ?", {attempt});
  EXPECT_EQ(old.get_text("outcome"), "execution_abandoned");
  EXPECT_EQ(_attempt_count(db, work_id), 2);
}

bool locked_elsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A run killed inside its claim: after its scope file is locked and before the
// claim commits, or after the commit and before its executor opens the scope.
// Either way the next run, at the same instant, takes the round over at once
// instead of waiting out the hour's lease, and no file is left behind.
TEST(WorkCrashTest, ARunKilledInsideItsClaimIsTakenOverAtOnce) {
  struct Case {
    const char* step;
    bool claim_visible;
  };
  for (const Case c : {Case{"locked", false}, Case{"committed", true}}) {
    SCOPED_TRACE(c.step);
    kavio::util::testing::TempDir dir;
    const std::string path = testing::fresh_db(dir);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t job = ::fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
      ::close(ready[0]);
      try {
        Db db = store::open_db(path);
        FixedClock clock(T0);
        _set_claim_seam([&](std::string_view step, const std::string& id) {
          if (step != c.step) return;
          (void)!::write(ready[1], id.data(), id.size());
          ::close(ready[1]);
          for (;;) ::pause();
        });
        scheduled_attempt(db, clock, "work", "scheduled_or_cli_job", "v1");
        ::_exit(4);
      } catch (...) {
        ::_exit(6);
      }
    }
    ::close(ready[1]);
    std::string attempt;
    char buf[64];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) attempt.append(buf, static_cast<std::size_t>(n));
    ::close(ready[0]);
    if (attempt.size() != 32u) {
      ::kill(job, SIGKILL);
      ADD_FAILURE() << "the run never reached its claim's " << c.step << " step, exit " << wait_exit(job);
      continue;
    }
    const std::filesystem::path lock_file = std::filesystem::path(path + ".work-activity") / (attempt + ".json");
    EXPECT_TRUE(locked_elsewhere(lock_file)) << "the scope file is locked before the claim is visible";

    ASSERT_EQ(::kill(job, SIGKILL), 0);
    EXPECT_EQ(wait_exit(job), 128 + SIGKILL);
    Db db = store::open_db(path);
    EXPECT_EQ(db.scalar_text("SELECT state FROM work_items"), c.claim_visible ? "running" : "ready");
    EXPECT_TRUE(std::filesystem::exists(lock_file));

    FixedClock clock(T0);   // no lease has run out
    const auto next = scheduled_attempt(db, clock, "work");
    ASSERT_TRUE(next) << "the round waits for its lease";
    EXPECT_NE(next->attempt_id, attempt);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM work_items"), 1);
    EXPECT_EQ(_attempt_count(db, next->id), c.claim_visible ? 2 : 1);
    EXPECT_EQ(db.scalar_text("SELECT outcome FROM work_attempts WHERE id = ?", {attempt}),
              c.claim_visible ? std::optional<std::string>("execution_abandoned") : std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(lock_file)) << "the dead run's file is swept";

    // The new claim's file is live from the claim on; its scope takes it over.
    EXPECT_EQ(_active_ids(db).second, std::vector<std::string>{next->attempt_id});
    const auto next_file = *activity_folder(db) / (next->attempt_id + ".json");
    {
      WorkContext scope(db, *next);
      EXPECT_EQ(_active_ids(db).second, std::vector<std::string>{next->attempt_id});
    }
    EXPECT_FALSE(std::filesystem::exists(next_file));
    EXPECT_TRUE(_active_ids(db).second.empty());
  }
}

}  // namespace
}  // namespace kavio::work
