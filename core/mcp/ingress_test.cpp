// The buffered-batch coordinator against the real native server (the
// program's own mcp-serve), with crash windows and races run in child
// processes.
#include "mcp/ingress.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connectors/ingress/ingress_buffer.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::ingress {
namespace {

namespace fs = std::filesystem;

// Builds {"records": [...]} with n items whose ids are the tag plus the index and whose values are
// the index. The same n and tag give an equal payload and so the same digest, which lets tests
// rebuild a payload just to name its envelope; records(1, "a") and records(1, "b") differ in id
// alone.
Json records(int n, const std::string& tag = "r") {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back(Json{{"id", tag + std::to_string(i)}, {"value", i}});
  return Json{{"records", items}};
}

// Returns the text of the ValueError that f throws, or an empty string if f returns normally, so a
// missing refusal shows up as a text mismatch. Other exception types pass through and fail the
// test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "";
}

// Gives each test the spool fixture's configuration, clock and directories plus an ingress_probe
// table, in which one row stands for one applied record. A batch applied twice therefore shows as
// a doubled row count.
class ingress_coordinator : public connectors::messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    native_sources::set_native_command(KAVIO_CORE);
    env_.set("QUENDO_CONFIG", cfg_path_);
    env_.set("HOME", dir_.string());
    auto con = open();
    con.execute_script("CREATE TABLE ingress_probe (batch TEXT NOT NULL, record TEXT NOT NULL, pid INTEGER)");
  }
  void TearDown() override {
    // The step hook and the apply table are set through free functions and so outlive the fixture
    // object; clearing both keeps one test's callbacks, with their captured references, out of the
    // next.
    set_step_hook_for_testing({});
    for (const auto& k : KINDS()) set_apply(k, {});
    SpoolFixture::TearDown();
  }

  // Inserts every record; the receipt names the process that applied.
  static Apply probe(const std::string& batch) {
    // The batch name is captured by value because the callback outlives this call. The callback
    // does not commit: its rows must stand or fall with the transaction that process runs it in.
    return [batch](store::Db& con, const Json& payload) {
      long long n = 0;
      for (const auto& r : payload["records"]) {
        con.exec("INSERT INTO ingress_probe (batch, record, pid) VALUES (?, ?, ?)",
                 {batch, r["id"].get<std::string>(), static_cast<long long>(::getpid())});
        ++n;
      }
      return Json{{"inserted", n}, {"pid", static_cast<long long>(::getpid())}};
    };
  }

  fs::path folder(const std::string& kind = "companion-senses") { return root_ / "native-ingress" / kind; }
  // Lists the envelopes of one kind in sorted order. Dot files are left out unless their name
  // contains ".pending.", so a half-published envelope still shows up and fails an exact
  // comparison. With the error code overload, a folder that does not exist yields an empty list
  // instead of throwing.
  std::vector<std::string> files(const std::string& kind = "companion-senses") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(kind), ec))
      if (e.path().filename().string()[0] != '.' || e.path().filename().string().find(".pending.") != std::string::npos)
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts through a connection opened for this query instead of the test's own, so the number
  // reflects what was committed.
  long long applied(const std::string& batch) {
    return *open().scalar_int("SELECT count(*) FROM ingress_probe WHERE batch = ?", {batch});
  }
  // The row is dereferenced unchecked, so call this only for a batch that has been registered
  // under that kind.
  store::Row attempt(const std::string& batch, const std::string& kind = "companion-senses") {
    return *open().query_one("SELECT * FROM native_ingress_attempts WHERE kind = ? AND batch_id = ?", {kind, batch});
  }

  // Runs body in a child process; its exit status or -signal.
  static int in_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 0;
      try {
        body();
      } catch (const std::exception&) {
        rc = 3;
      }
      ::_exit(rc);
    }
    return reap(pid);
  }
  static int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal comes back negated and a normal exit as 0 or more, so the two cannot be confused: a
    // child killed by SIGKILL gives -SIGKILL, one that threw gives 3.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }

  kavio::util::testing::ScopedEnv env_;
};

// Follows one batch through its whole life: registered twice, processed, replayed, then registered
// once more after it is done.
TEST_F(ingress_coordinator, OneBatchRegisteredTwicePublishesOnceAndAppliesOnce) {
  auto con = open();
  const Json payload = records(3);
  const auto first = register_batch(con, cfg_, clock_, "companion-senses", "b1", payload);
  const auto second = register_batch(con, cfg_, clock_, "companion-senses", "b1", payload);
  EXPECT_EQ(first.digest, connectors::ingress_buffer::digest(payload));
  EXPECT_EQ(second.digest, first.digest);
  EXPECT_EQ(second.path, first.path);
  // The envelope's name joins batch id and payload digest, so registering the same payload again
  // leads to the same file.
  EXPECT_EQ(files(), (std::vector<std::string>{"b1-" + first.digest + ".json"}));
  EXPECT_EQ(attempt("b1").get_text("state"), "pending");
  EXPECT_EQ(attempt("b1").get_int("attempt_count"), 0);

  const Json receipt = process(con, cfg_, clock_, "companion-senses", "b1", probe("b1"));
  EXPECT_EQ(receipt["inserted"], 3);
  EXPECT_EQ(applied("b1"), 3);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(attempt("b1").get_text("state"), "done");
  // The receipt is compared as compact text because that is the form the row stores and a replay
  // is answered from.
  EXPECT_EQ(attempt("b1").get_text("receipt_json"), util::json_text(receipt, util::JsonForm::Compact));

  // The replay returns the stored receipt, applying nothing.
  EXPECT_EQ(process(con, cfg_, clock_, "companion-senses", "b1", probe("b1")), receipt);
  EXPECT_EQ(applied("b1"), 3);
  // Registering it again after it is done publishes nothing.
  register_batch(con, cfg_, clock_, "companion-senses", "b1", payload);
  EXPECT_TRUE(files().empty());
}

// What a second payload under a known batch id does depends on the attempt: pending with an
// envelope keeps the first payload, pending without one takes the new payload, and done refuses
// it.
TEST_F(ingress_coordinator, AChangedPayloadKeepsReKeysOrConflicts) {
  auto con = open();
  const Json a = records(1, "a"), b = records(1, "b");
  const std::string da = connectors::ingress_buffer::digest(a), db = connectors::ingress_buffer::digest(b);

  // Pending with its first envelope on disk: the first payload stays.
  register_batch(con, cfg_, clock_, "companion-senses", "keep", a);
  // The call succeeds although b was not taken, so a caller learns which payload stands only from
  // the returned digest.
  const auto kept = register_batch(con, cfg_, clock_, "companion-senses", "keep", b);
  EXPECT_EQ(kept.digest, da);
  EXPECT_EQ(attempt("keep").get_text("payload_sha256"), da);

  // Pending with no envelope left: re-keyed, counters reset.
  register_batch(con, cfg_, clock_, "companion-senses", "rekey", a);
  fs::remove(folder() / ("rekey-" + da + ".json"));
  // Gives the row counters worth resetting. The retry time of 13:00 is still ahead of the clock's
  // 12:05 below, so a null retry_after afterwards comes from the re-key and not from the delay
  // running out.
  con.exec("UPDATE native_ingress_attempts SET attempt_count = 4, retry_after = '2026-03-01T13:00:00Z' WHERE batch_id = 'rekey'");
  con.commit();
  // Moves the clock so that updated_at can tell the re-key from the first registration.
  clock_.advance({.minutes = 5});
  const auto rekeyed = register_batch(con, cfg_, clock_, "companion-senses", "rekey", b);
  EXPECT_EQ(rekeyed.digest, db);
  const auto row = attempt("rekey");
  EXPECT_EQ(row.get_text("payload_sha256"), db);
  EXPECT_EQ(row.get_int("attempt_count"), 0);
  EXPECT_TRUE(row.is_null("retry_after"));
  EXPECT_EQ(row.get_text("updated_at"), "2026-03-01T12:05:00Z");
  EXPECT_TRUE(fs::exists(folder() / ("rekey-" + db + ".json")));

  // Done: another payload is a conflict.
  process(con, cfg_, clock_, "companion-senses", "keep", probe("keep"));
  // By now "keep" is done under a's digest, so b no longer matches the payload that was applied.
  EXPECT_EQ(refusal([&] { register_batch(con, cfg_, clock_, "companion-senses", "keep", b); }),
            "Ingress attempt identity conflict");
  // Processing removed the envelope of "keep", and the refused registration published none in its
  // place.
  EXPECT_EQ(files(), (std::vector<std::string>{"rekey-" + db + ".json"}));
}

TEST_F(ingress_coordinator, BadInputIsRefusedBeforeAnythingIsApplied) {
  auto con = open();
  // Two million characters in one string put the payload over the batch size limit however few
  // records it has.
  const Json big = Json{{"blob", std::string(2'000'000, 'x')}};
  // The limit arrives as JSON, so its type is tested as well as its range: true, 1.0 and "3" are
  // refused although each could be converted to a number. 0 and 129 appear as signed and unsigned
  // values because the JSON library stores the two as different types, and a check on one would
  // miss the other.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { register_batch(con, cfg_, clock_, "mail", "x", records(1)); }, "Invalid ingress kind"},
      {[&] { register_batch(con, cfg_, clock_, "observations", "bad id", records(1)); }, "Invalid ingress identity"},
      {[&] { register_batch(con, cfg_, clock_, "observations", std::string(101, 'a'), records(1)); },
       "Invalid ingress identity"},
      {[&] { register_batch(con, cfg_, clock_, "observations", "big", big); }, "Ingress batch exceeds limit"},
      {[&] { process(con, cfg_, clock_, "observations", "never", probe("never")); }, "Unknown ingress attempt"},
      {[&] { pending(con, cfg_, clock_, 0); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, 129); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, true); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, 1.0); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, -1); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, Json(0u)); }, "Invalid ingress batch limit"},
      {[&] { pending(con, cfg_, clock_, Json(129u)); }, "Invalid ingress batch limit"},
      {[&] { drain(con, cfg_, clock_, "3"); }, "Invalid ingress batch limit"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(refusal(call), text);
  // No refused registration may leave a row, or a later drain would pick up a batch that was never
  // accepted.
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM native_ingress_attempts"), 0);
  EXPECT_FALSE(fs::exists(root_ / "native-ingress" / "observations" / ("big-" + connectors::ingress_buffer::digest(big) + ".json")));
  // 1 and 128 are the ends of the accepted range, the neighbours of the refused 0 and 129.
  EXPECT_NO_THROW(pending(con, cfg_, clock_, 1));
  EXPECT_NO_THROW(pending(con, cfg_, clock_, 128));
}

TEST_F(ingress_coordinator, AReplyNamingAnotherBatchIsRefusedAndNeverReplacesTheDigest) {
  auto con = open();
  const auto reg = register_batch(con, cfg_, clock_, "observations", "o1", records(2));
  // Each reply is right except for one field, so every case depends on its own check: digest,
  // kind, batch id, and the presence of a payload.
  const std::pair<Json, const char*> replies[] = {
      {Json{{"kind", "observations"}, {"batch_id", "o1"}, {"sha256", std::string(64, 'a')}, {"payload", records(2)}}, "sha"},
      {Json{{"kind", "companion-senses"}, {"batch_id", "o1"}, {"sha256", reg.digest}, {"payload", records(2)}}, "kind"},
      {Json{{"kind", "observations"}, {"batch_id", "o2"}, {"sha256", reg.digest}, {"payload", records(2)}}, "id"},
      {Json{{"kind", "observations"}, {"batch_id", "o1"}, {"sha256", reg.digest}}, "no payload"},
  };
  for (const auto& [reply, what] : replies) {
    SCOPED_TRACE(what);
    // Stands in for the server and ignores what it was asked, so the mismatch has to be caught in
    // the reply itself.
    const ReadCall read = [&](const Json&, const std::string&, const Json&, bool) { return ReadResult{reply, Json::object()}; };
    EXPECT_EQ(refusal([&] { process(con, cfg_, clock_, "observations", "o1", probe("o1"), read); }),
              "Ingress source identity mismatch");
  }
  // The probe would have inserted two rows, so zero shows that the identity is checked before the
  // apply runs. The row keeps its digest and stays pending, which leaves the batch open to an
  // honest reply.
  EXPECT_EQ(applied("o1"), 0);
  EXPECT_EQ(attempt("o1", "observations").get_text("payload_sha256"), reg.digest);
  EXPECT_EQ(attempt("o1", "observations").get_text("state"), "pending");
  EXPECT_TRUE(fs::exists(reg.path));
}

TEST_F(ingress_coordinator, AFailingApplyRollsBackEverythingAndKeepsTheEnvelope) {
  auto con = open();
  const auto reg = register_batch(con, cfg_, clock_, "companion-senses", "f1", records(3));
  // Inserts a row before throwing, so there is something for the rollback to undo.
  const Apply half = [](store::Db& c, const Json&) -> Json {
    c.exec("INSERT INTO ingress_probe (batch, record) VALUES ('f1', 'x')");
    throw std::runtime_error("apply failed");
  };
  // The callback's own exception type reaches the caller unchanged, and the connection must come
  // back with no transaction open, ready for the next statement.
  EXPECT_THROW(process(con, cfg_, clock_, "companion-senses", "f1", half), std::runtime_error);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(applied("f1"), 0);
  EXPECT_EQ(attempt("f1").get_text("state"), "pending");
  EXPECT_TRUE(attempt("f1").is_null("receipt_json"));
  EXPECT_TRUE(fs::exists(reg.path));
}

TEST_F(ingress_coordinator, TheRetryLadder) {
  // The delay is 30 s doubled for each failure after the first and capped at six hours: the 8th
  // gives 30 * 128 = 3840, the 10th 30 * 512 = 15360, and the 11th would give 30720 and is cut to
  // 21600. A count of 1000 checks that the doubling cannot overflow.
  const std::pair<std::int64_t, std::int64_t> ladder[] = {{1, 30},    {2, 60},     {3, 120},    {8, 3840},
                                                         {10, 15360}, {11, 21600}, {12, 21600}, {1000, 21600}};
  for (const auto& [n, seconds] : ladder) EXPECT_EQ(retry_delay(n), seconds) << n;
}

// Five batches go through one drain and four of them fail, each for its own cause. The failures
// must not stop the good batch, and each is counted on its own row.
TEST_F(ingress_coordinator, DrainCountsEachFailureOnItsOwnAttemptAndGoesOn) {
  auto con = open();
  // This test sets no apply for companion-senses, so the batch fails as an unknown source although
  // its envelope is intact.
  register_batch(con, cfg_, clock_, "companion-senses", "unregistered", records(1));
  const auto lost = register_batch(con, cfg_, clock_, "observations", "lost", records(1));
  fs::remove(lost.path);
  const auto linked = register_batch(con, cfg_, clock_, "observations", "linked", records(1));
  fs::rename(linked.path, dir_ / "elsewhere.json");
  // The link leads to the genuine envelope, moved elsewhere, so following it would succeed. It has
  // to be treated as not published, like the missing file.
  fs::create_symlink(dir_ / "elsewhere.json", linked.path);
  register_batch(con, cfg_, clock_, "companion-conversations", "good", records(2));
  // Ten failures already: the eleventh waits six hours.
  const auto veteran = register_batch(con, cfg_, clock_, "companion-conversations", "veteran", records(1));
  con.exec("UPDATE native_ingress_attempts SET attempt_count = 10 WHERE batch_id = 'veteran'");
  con.commit();
  // One callback serves both batches of this kind and tells them apart by size: the single record
  // of "veteran" throws, the two of "good" are applied.
  set_apply("companion-conversations", [](store::Db& c, const Json& payload) -> Json {
    if (payload["records"].size() == 1) throw std::runtime_error("no inbox row");
    return probe("good")(c, payload);
  });

  const auto drained = drain(con, cfg_, clock_);
  EXPECT_EQ(drained.completed, 1);
  std::map<std::string, std::string> by_kind;
  ASSERT_EQ(drained.failed.size(), 4u);
  std::vector<std::string> reasons = drained.reasons;
  // Sorted because the order in which drain reports its failures is not under test here.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"Ingress attempt failed", "Pending ingress payload not published",
                                               "Pending ingress payload not published", "Unknown ingress source"}));
  EXPECT_EQ(applied("good"), 2);
  EXPECT_EQ(attempt("good", "companion-conversations").get_text("state"), "done");
  for (const auto& [kind, batch] : std::vector<std::pair<std::string, std::string>>{
           {"companion-senses", "unregistered"}, {"observations", "lost"}, {"observations", "linked"}}) {
    SCOPED_TRACE(batch);
    const auto row = attempt(batch, kind);
    EXPECT_EQ(row.get_text("state"), "pending");
    EXPECT_EQ(row.get_int("attempt_count"), 1);
    // The first failure at 12:00:00 waits 30 s.
    EXPECT_EQ(row.get_text("retry_after"), "2026-03-01T12:00:30Z");
  }
  EXPECT_EQ(attempt("veteran", "companion-conversations").get_int("attempt_count"), 11);
  // The eleventh failure waits the capped 21600 s, which from 12:00 is 18:00.
  EXPECT_EQ(attempt("veteran", "companion-conversations").get_text("retry_after"), "2026-03-01T18:00:00Z");
  // A failed attempt keeps whatever lies at its path, the link included, since the retry needs the
  // envelope.
  EXPECT_TRUE(fs::exists(folder() / ("unregistered-" + connectors::ingress_buffer::digest(records(1)) + ".json")));
  EXPECT_TRUE(fs::exists(veteran.path));
  EXPECT_TRUE(fs::is_symlink(linked.path));

  // Within the delay nothing is due; at 30 s the three are.
  clock_.advance({.seconds = 29});
  // At 12:00:29 the retry time of 12:00:30 is one second away. The next step lands exactly on it,
  // which shows that an attempt is due at its retry time and not only after it. "veteran" stays
  // out until 18:00.
  EXPECT_TRUE(pending(con, cfg_, clock_).empty());
  clock_.advance({.seconds = 1});
  const auto due = pending(con, cfg_, clock_);
  ASSERT_EQ(due.size(), 3u);
  // By retry time, then creation, kind and id.
  EXPECT_EQ(due[0].batch_id, "unregistered");
  EXPECT_EQ(due[1].batch_id, "linked");
  EXPECT_EQ(due[2].batch_id, "lost");
}

// Each call to pending also cleans up at most 64 done rows and stores the last id it reached, so a
// large backlog is cleared over several calls: 130 envelopes become 66, then 2, then 0.
TEST_F(ingress_coordinator, TheCleanUpWalksDoneRowsSixtyFourAtATime) {
  auto con = open();
  // 130 done rows whose envelopes survived their commit.
  std::vector<fs::path> left;
  for (int i = 0; i < 130; ++i) {
    // Starting at 1000 gives every id four digits, so text order equals number order and the
    // cursor values can be worked out: d1000 plus 63 is d1063.
    const std::string id = "d" + std::to_string(1000 + i);
    const auto reg = register_batch(con, cfg_, clock_, "observations", id, records(1, id));
    left.push_back(reg.path);
  }
  // Sets the rows to done directly, bypassing process, because process would have removed the
  // envelopes.
  con.exec("UPDATE native_ingress_attempts SET state = 'done', receipt_json = '{}'");
  con.commit();
  auto remaining = [&] {
    return std::count_if(left.begin(), left.end(), [](const fs::path& p) { return fs::exists(p); });
  };
  // Done rows are not pending, so the result is empty while the clean-up still does its work.
  EXPECT_TRUE(pending(con, cfg_, clock_).empty());
  EXPECT_EQ(remaining(), 130 - 64);
  EXPECT_EQ(*con.scalar_text("SELECT last_batch_id FROM native_ingress_scan WHERE id = 1"), "d1063");
  pending(con, cfg_, clock_);
  EXPECT_EQ(remaining(), 2);
  pending(con, cfg_, clock_);
  EXPECT_EQ(remaining(), 0);
  // The third call had only d1128 and d1129 left, and the cursor rests on the last of them.
  EXPECT_EQ(*con.scalar_text("SELECT last_batch_id FROM native_ingress_scan WHERE id = 1"), "d1129");
  // Past the last row the walk starts again from the beginning.
  pending(con, cfg_, clock_);
  EXPECT_EQ(*con.scalar_text("SELECT last_batch_id FROM native_ingress_scan WHERE id = 1"), "d1063");
  // No done rows at all: the cursor goes.
  con.exec("DELETE FROM native_ingress_attempts");
  con.commit();
  pending(con, cfg_, clock_);
  EXPECT_FALSE(con.scalar_int("SELECT count(*) FROM native_ingress_scan").value_or(0) > 0);
}

TEST_F(ingress_coordinator, AKillAfterTheCommitLeavesAnEnvelopeTheNextPendingRemoves) {
  const Json payload = records(2);
  Registered reg;
  {
    // The connection is closed before the fork below, because an SQLite connection must not be
    // carried into a child process.
    auto con = open();
    reg = register_batch(con, cfg_, clock_, "companion-senses", "k1", payload);
  }
  struct Window {
    const char* step;
    const char* state;
    long long applied;
  };
  // Killed before its transaction: nothing applied, the batch still pending.
  // Killed after its commit: applied once, the envelope left behind.
  for (const Window& w : {Window{"acquired", "pending", 0}, Window{"committed", "done", 2}}) {
    SCOPED_TRACE(w.step);
    const int status = in_child([&] {
      set_step_hook_for_testing([&](std::string_view step) {
        // SIGKILL runs no destructors or handlers, so what remains is just what had reached the
        // database and the disk at that step. The hook is set in the child's memory and leaves the
        // parent's unset.
        if (step == w.step) ::kill(::getpid(), SIGKILL);
      });
      auto con = open();
      process(con, cfg_, clock_, "companion-senses", "k1", probe("k1"));
    });
    EXPECT_EQ(status, -SIGKILL);
    EXPECT_EQ(attempt("k1").get_text("state"), w.state);
    EXPECT_EQ(applied("k1"), w.applied);
    EXPECT_TRUE(fs::exists(reg.path));
  }
  auto con = open();
  // The attempt is done, so nothing is due, and this same call removes the envelope the killed
  // child left behind.
  EXPECT_TRUE(pending(con, cfg_, clock_).empty());
  EXPECT_FALSE(fs::exists(reg.path));
  EXPECT_EQ(applied("k1"), 2);
  // The replay after the crash returns the receipt the child stored.
  const Json receipt = process(con, cfg_, clock_, "companion-senses", "k1", probe("k1"));
  EXPECT_EQ(receipt["inserted"], 2);
  // A receipt with another process's pid can only be the stored one; applying again here would
  // have written the parent's.
  EXPECT_NE(receipt["pid"], static_cast<long long>(::getpid()));
}

TEST_F(ingress_coordinator, TwoProcessesProcessingOneAttemptApplyItOnce) {
  {
    // Registered and closed before the forks, so each child opens a connection of its own.
    auto con = open();
    register_batch(con, cfg_, clock_, "companion-senses", "race", records(4));
  }
  // Each child, once it holds the envelope, waits until the other holds it
  // too: both read the attempt as pending before either transaction begins.
  int to_a[2], to_b[2];
  ASSERT_EQ(::pipe(to_a), 0);
  ASSERT_EQ(::pipe(to_b), 0);
  // The parent gets the pid back at once; the child does its work and leaves through _exit with 0,
  // or with 3, 4 or 5 for an exception, a failed write or a failed wait.
  auto child = [&](int signal_fd, int wait_fd, const std::string& name) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int rc = 0;
    try {
      set_step_hook_for_testing([&](std::string_view step) {
        if (step != "acquired") return;
        char c = 'x';
        if (::write(signal_fd, &c, 1) != 1) ::_exit(4);
        pollfd p{wait_fd, POLLIN, 0};
        // The time limit is what ends the wait if the other child dies: each child inherits both
        // write ends, so the pipe would never report end of file.
        if (::poll(&p, 1, 60000) != 1 || ::read(wait_fd, &c, 1) != 1) ::_exit(5);
      });
      auto con = open();
      const Json r = process(con, cfg_, clock_, "companion-senses", "race", probe("race"));
      // The stream is a temporary, closed and flushed at the end of this statement, which matters
      // because _exit flushes nothing.
      std::ofstream(dir_ / name) << util::json_text(r, util::JsonForm::Compact);
    } catch (const std::exception&) {
      rc = 3;
    }
    ::_exit(rc);
  };
  // The ends are crossed: each child writes to the other's pipe and reads from its own. Swapping
  // one pair would let a child answer itself or wait for the full minute.
  const pid_t a = child(to_b[1], to_a[0], "a.json");
  const pid_t b = child(to_a[1], to_b[0], "b.json");
  EXPECT_EQ(reap(a), 0);
  EXPECT_EQ(reap(b), 0);
  for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) ::close(fd);
  // Four rows, not eight, although both children saw the attempt as pending.
  EXPECT_EQ(applied("race"), 4);
  const std::string ra = slurp(dir_ / "a.json"), rb = slurp(dir_ / "b.json");
  // The receipt carries the pid of the process that applied it, so equal texts mean the loser
  // returned the winner's stored receipt instead of making its own.
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra, attempt("race").get_text("receipt_json"));
  EXPECT_TRUE(files().empty());
}

// `run messages` drains the buffered batches as its first stage.
TEST_F(ingress_coordinator, TheMessagesRunRetriesBufferedBatches) {
  const Json payload = records(1);
  Registered failing, done, lost;
  {
    auto con = open();
    failing = register_batch(con, cfg_, clock_, "companion-senses", "senses1", payload);
    lost = register_batch(con, cfg_, clock_, "companion-senses", "senses2", records(1, "l"));
    fs::remove(lost.path);
    done = register_batch(con, cfg_, clock_, "observations", "obs1", payload);
    // A done row whose envelope is still on disk, which the run is expected to clean up along the
    // way.
    con.exec("UPDATE native_ingress_attempts SET state = 'done', receipt_json = '{}' WHERE batch_id = 'obs1'");
    con.commit();
  }
  util::ProcessOptions opts;
  auto env = util::current_environment();
  env["HOME"] = dir_.string();
  env["QUENDO_DB"] = db_;
  env["QUENDO_CONFIG"] = cfg_path_;
  opts.env = env;
  opts.timeout = std::chrono::seconds(120);
  auto run = [&] { return util::run_process({KAVIO_CORE, "run", "messages"}, opts); };

  const auto before = std::chrono::system_clock::now();
  const auto first = run();
  const auto after = std::chrono::system_clock::now();
  // A batch left pending does not fail the run: the exit status stays 0 and the stage is reported
  // on the error output alone.
  EXPECT_EQ(first.exit_code, 0) << first.error_output;
  EXPECT_NE(first.error_output.find(
                "quendo: messages stage 'external_ingress' failed: one or more buffered source batches remain pending\n"),
            std::string::npos)
      << first.error_output;
  EXPECT_EQ(first.output.find("external_ingress"), std::string::npos) << first.output;
  for (const char* batch : {"senses1", "senses2"}) {
    SCOPED_TRACE(batch);
    const auto row = attempt(batch);
    EXPECT_EQ(row.get_text("state"), "pending");
    EXPECT_EQ(row.get_int("attempt_count"), 1);
    const auto retry = *util::parse_iso_utc(row.get_text("retry_after"));
    // The stored time has whole seconds, so the lower bound is rounded down too: a run begun at
    // 12:00:00.7 may store 12:00:30, which is less than 30 s after its start.
    EXPECT_GE(retry, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(30));
    EXPECT_LE(retry, after + std::chrono::seconds(30));
  }
  EXPECT_TRUE(fs::exists(failing.path));
  EXPECT_FALSE(fs::exists(done.path));

  // Within the delay the attempts are left alone.
  const std::string retry_after = attempt("senses1").get_text("retry_after");
  const auto second = run();
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.error_output.find("external_ingress"), std::string::npos) << second.error_output;
  EXPECT_EQ(attempt("senses1").get_int("attempt_count"), 1);
  // An unchanged retry time and a count still at 1 show that the second run skipped the attempt
  // instead of failing it again.
  EXPECT_EQ(attempt("senses1").get_text("retry_after"), retry_after);
  EXPECT_TRUE(fs::exists(failing.path));
}

}  // namespace
}  // namespace kavio::mcp::ingress
