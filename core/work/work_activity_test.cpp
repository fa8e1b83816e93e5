/*
 * Checks the lock-file proof of abandonment, the files an open scope leaves on disk, and the live
 * work line, all inside one process against a fresh database per test. Items are enqueued and
 * claimed through the real queue, then a WorkContext opens the scope whose lock, phase and
 * snapshot entry are examined. One fixed clock drives claims, leases and elapsed times, so time
 * moves only when a test advances it.
 */
#include "work/work_activity.hpp"

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "work/work_scheme.hpp"
#include "work/work_testing.hpp"

namespace kavio::work {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using store::Db;
using util::FixedClock;

class WorkActivityTest : public ::testing::Test {
 protected:
  kavio::util::testing::TempDir dir;
  // Built from dir, so it must stay declared after it; reverse destruction then closes the
  // database before the directory object goes.
  Db db = store::open_db(testing::fresh_db(dir));
  FixedClock clock{testing::at("2025-03-01T10:00:00Z")};
  fs::path folder() { return *activity_folder(db); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Enqueues one item and claims exactly that one by its id, so priority cannot make the claim
  // pick another. The result is dereferenced unchecked: the item must be claimable at the clock's
  // current instant.
  WorkItem claim_new(const std::string& key, const std::string& kind, int priority,
                     std::optional<std::string> ref = std::nullopt, int lease = 1200) {
    EnqueueRequest r;
    r.key = key;
    r.kind = kind;
    r.goal = "Goal " + key;
    r.trigger = "duty_due";
    r.priority = priority;
    r.source_ref = ref;
    const auto id = enqueue(db, clock, r);
    ClaimRequest c;
    c.executor = "code";
    c.work_id = id;
    c.lease_seconds = lease;
    return *claim(db, clock, c);
  }
};

TEST_F(WorkActivityTest, FolderSitsBesideTheDatabase) {
  EXPECT_EQ(folder(), fs::path(db.filename()).parent_path() / "quendo.db.work-activity");
  Db mem = Db::open(":memory:");
  EXPECT_FALSE(activity_folder(mem));
}

// Each case changes one condition of the proof: content, lock, presence or id form. In the last
// two the file holds exactly the requested text, so only the id format can refuse them.
TEST_F(WorkActivityTest, AbandonmentProofNeedsAnUnlockedFileWithTheExactId) {
  const std::string id(32, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> content;   // none: no file
    bool hold_lock;
    std::string attempt;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"unlocked with id", id, false, id, true},
      {"empty", "", false, id, false},
      {"locked", id, true, id, false},
      {"missing", std::nullopt, false, id, false},
      {"other text", std::string(32, 'b'), false, id, false},
      {"not an id", std::string("ABC"), false, "ABC", false},
      {"upper case id", std::string(32, 'A'), false, std::string(32, 'A'), false},
  };
  for (const auto& c : cases) {
    // Several cases share the same id and thus the same file name; without this, "missing" would
    // find the file of the case before it.
    fs::remove_all(folder());
    const fs::path file = folder() / (c.attempt + ".json");
    if (c.content) write(file, *c.content);
    int holder = -1;
    if (c.hold_lock) {
      // flock belongs to the open file description, so this second open conflicts with the proof's
      // own even though both are in one process.
      holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    {
      AbandonedScope proof(db, c.attempt);
      EXPECT_EQ(proof.proven(), c.proven) << c.name;
      if (c.proven) {
        // The proof keeps its lock while it is open.
        int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // LOCK_NB makes a held lock fail at once; a blocking call here would hang the test, since
        // the proof is released only at the end of this block.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << c.name;
        ::close(other);
      }
    }
    if (holder >= 0) ::close(holder);
    if (c.content) {
      EXPECT_TRUE(fs::exists(file)) << c.name;   // never deleted by the proof
    }
  }
}

TEST_F(WorkActivityTest, OpenScopeIsLiveLockedAndPrivate) {
  auto w = claim_new("a", "code_task", 3);
  const fs::path file = folder() / (w.attempt_id + ".json");
  {
    WorkContext scope(db, w);
    struct stat st{};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, w.attempt_id);
    EXPECT_EQ(_active_ids(db), (std::pair<bool, std::vector<std::string>>{true, {w.attempt_id}}));
    AbandonedScope proof(db, w.attempt_id);
    EXPECT_FALSE(proof.proven());

    phase(db, clock, std::string(200, 'x'));
    EXPECT_EQ(read_phase(db, w.attempt_id), std::string(180, 'x'));
    ASSERT_EQ(::stat((folder() / (w.attempt_id + ".phase")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A normal end removes both files; nothing temporary is left.
  EXPECT_TRUE(fs::is_empty(folder()));
  // The folder outlives its scopes, so the answer is still true, with no ids.
  EXPECT_EQ(_active_ids(db), (std::pair<bool, std::vector<std::string>>{true, {}}));
  phase(db, clock, "outside");   // no scope: nothing written
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(WorkActivityTest, ElapsedLabels) {
  // 125 s is 2 * 60 + 5, hence "2m 5s"; a negative span, as from a clock set back, is shown as
  // zero.
  for (auto [s, want] : std::vector<std::pair<long long, std::string>>{
           {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {-3, "0s"}})
    EXPECT_EQ(elapsed_label(s), want);
  EXPECT_EQ(trigger_label("scheduled_or_cli_job"), "Scheduled work round");
  EXPECT_EQ(trigger_label("some_new_trigger"), "some new trigger");
}

TEST_F(WorkActivityTest, SnapshotOrdersLiveScopesAndSkipsExpiredOnes) {
  auto job = claim_new("job:work:1", "scheduled_job", 3, "job:work");
  auto duty = claim_new("duty", "connector_check", 3);
  auto stale = claim_new("stale", "code_task", 0, std::nullopt, 5);
  WorkContext a(db, job);
  WorkContext b(db, duty);
  WorkContext c(db, stale);
  // 65 s outlasts the 5 s lease of stale but not the 1200 s of the others, so stale drops out
  // although its scope is still open and its priority is 0.
  clock.advance(util::Span{.seconds = 65});
  const ordered_json requests = ordered_json::array(
      {{{"attempt_id", job.attempt_id}, {"activity", "Reading"}, {"purpose", "p"}, {"elapsed_seconds", 3}}});
  SnapshotInputs in;
  // Only a pointer is stored, so requests must outlive every snapshot call that uses in.
  in.requests = &requests;
  auto snap = snapshot(db, clock, in);
  EXPECT_EQ(snap["state"], "working");
  ASSERT_EQ(snap["active"].size(), 2u);
  // duty comes first though it was claimed after job, with the same priority and at the same
  // instant.
  EXPECT_EQ(snap["active"][0]["attempt_id"], duty.attempt_id);
  EXPECT_EQ(snap["active"][0]["trigger_label"], "Recurring duty due");
  EXPECT_EQ(snap["active"][1]["label"], "Reviewing matters and preparing work");
  // The step is the activity of the request whose attempt_id matches this entry.
  EXPECT_EQ(snap["active"][1]["step"], "Reading");
  EXPECT_EQ(snap["label"], "Goal duty");
  EXPECT_EQ(snap["elapsed_label"], "1m 5s");

  const ordered_json blocked{{"state", "blocked"}, {"label", "Sign in again"}};
  in.blocked = &blocked;
  EXPECT_EQ(snapshot(db, clock, in)["state"], "working");   // live work wins over the circuit
}

// Adds one condition at a time to the same database, each outranking the one before: idle, next
// duty, queued item, blocked connection.
TEST_F(WorkActivityTest, SnapshotLadderWithoutLiveWork) {
  SnapshotInputs in;
  auto idle = snapshot(db, clock, in);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["label"], "No work running \u00b7 no next duty scheduled");

  db.exec("INSERT INTO duty_assignments(id, template, title, created_at, next_due) VALUES('d', 'connector_check',"
          " 'Check my connections', '2025-03-01T00:00:00Z', '2025-03-01T12:30:00Z')");
  db.commit();
  // The due time is shown in the inputs' timezone, left at its UTC default, so 12:30Z reads 12:30.
  EXPECT_EQ(snapshot(db, clock, in)["label"], "Next at 12:30 \u00b7 Check my connections");

  EnqueueRequest r;
  r.key = "q";
  r.kind = "scheduled_job";
  r.source_ref = "job:graph_sync_x";
  enqueue(db, clock, r);
  auto queued = snapshot(db, clock, in);
  EXPECT_EQ(queued["state"], "queued");
  // A job without a label of its own gets one from its reference: "job:" is dropped and
  // underscores become spaces.
  EXPECT_EQ(queued["label"], "Waiting to start \u00b7 Running graph sync x");

  const ordered_json blocked{{"state", "blocked"}, {"label", "Sign in again"}};
  in.blocked = &blocked;
  // With no live work the blocked record is returned unchanged, even while an item is queued.
  EXPECT_EQ(snapshot(db, clock, in), blocked);
}

}  // namespace
}  // namespace kavio::work
