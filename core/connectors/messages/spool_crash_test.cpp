// Crashes between a file's commit and its move: the process dies (a real
// kill of a forked child) or the move fails; the rerun stores nothing twice.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "connectors/messages/spool.hpp"
#include "connectors/messages/spool_testing.hpp"
#include "store/db.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/process.hpp"

namespace kavio::connectors::messages::spool {
namespace {

namespace fs = std::filesystem;
namespace peers = kavio::testing::peers;
using nlohmann::ordered_json;

class SpoolCrash : public testing::SpoolFixture {
 protected:
  void fill() {
    for (int f = 0; f < 3; ++f) {
      std::string text;
      for (int i = 0; i < 5; ++i)
        text += ordered_json{{"source", "mail"}, {"source_record_id", std::to_string(f * 10 + i)},
                             {"sender_raw", "a@b.example"}, {"ts", "2026-03-01T10:00:00Z"}, {"body", "x"}}
                    .dump() +
                "\n";
      write(root_ / "mail" / ("f" + std::to_string(f) + ".ndjson"), text);
    }
  }
  long long rows() {
    auto con = open();
    return *con.scalar_int("SELECT COUNT(*) FROM messages");
  }
};

TEST_F(SpoolCrash, AKillAfterTheCommitLeavesTheFileForARerunThatAddsNothing) {
  fill();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto con = store::Db::open(db_);
    SpoolHooks hooks;
    hooks.after_commit = [](const fs::path& file) {
      if (file.filename() == "f1.ndjson") ::_exit(9);
    };
    ingest_spool(con, cfg_, clock_, hooks);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(rows(), 10);
  EXPECT_TRUE(fs::exists(root_ / "mail" / "done" / "f0.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f1.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f2.ndjson"));

  auto con = open();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 5);
  EXPECT_EQ(rows(), 15);
  for (const char* f : {"f0.ndjson", "f1.ndjson", "f2.ndjson"}) EXPECT_TRUE(fs::exists(root_ / "mail" / "done" / f)) << f;
}

TEST_F(SpoolCrash, AFailedMoveStopsThePassWithTheRowsKept) {
  fill();
  auto con = open();
  SpoolHooks hooks;
  hooks.after_commit = [](const fs::path& file) {
    if (file.filename() == "f0.ndjson") throw fs::filesystem_error("move batch", file, std::make_error_code(std::errc::io_error));
  };
  EXPECT_THROW(ingest_spool(con, cfg_, clock_, hooks), fs::filesystem_error);
  EXPECT_EQ(rows(), 5);
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f0.ndjson"));
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 10);
  EXPECT_EQ(rows(), 15);
}

// `kavio-core run messages` killed three times in the middle of its round:
// the round stops at its retry limit, says so, and takes new files again.
class InterruptedRuns : public testing::SpoolFixture {
 protected:
  std::string core() const {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    return build ? std::string(build) + "/core/kavio-core" : std::string();
  }
  std::vector<std::string> env() const {
    return {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db_, "QUENDO_CONFIG=" + cfg_path_};
  }
  pid_t start() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string exe = core();
    std::vector<std::string> args{exe, "run", "messages"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env();
    for (auto& v : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  util::ProcessResult run() {
    util::ProcessOptions opts;
    std::map<std::string, std::string> m;
    for (const auto& v : env()) m[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    opts.env = m;
    opts.timeout = std::chrono::seconds(180);
    return util::run_process({core(), "run", "messages"}, opts);
  }
  // Whether the child has ended (and is reaped).
  static bool reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }
  static void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // True once the job's round runs its nth attempt.
  bool round_running(long long nth) {
    auto con = open();
    return con.scalar_int(
               "SELECT COUNT(*) FROM work_attempts a JOIN work_items w ON w.id = a.work_id"
               " WHERE w.source_ref = 'job:messages' AND w.state = 'running'")
               .value_or(0) == nth;
  }
  static std::string record(const std::string& id) {
    return ordered_json{{"source", "whatsapp"}, {"source_record_id", id}, {"sender_raw", "4915111"},
                        {"ts", "2026-03-01T10:00:00Z"}, {"body", "x"}}
               .dump() +
           "\n";
  }
};

TEST_F(InterruptedRuns, ThreeKilledRunsNeverStopIntakeForGood) {
  ASSERT_FALSE(core().empty()) << "KAVIO_BUILD_DIR is not set";
  const long long hour_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  for (int f = 0; f < 120; ++f) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += record(std::to_string(f) + ":" + std::to_string(i));
    char name[32];
    std::snprintf(name, sizeof name, "message-%03d.ndjson", f);
    write(root_ / "whatsapp" / name, text);
    set_mtime(root_ / "whatsapp" / name, hour_ago);
  }
  for (long long k = 1; k <= 3; ++k) {
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    bool ended = false;
    peers::wait_until([&] { return round_running(k) || (ended = reaped(pid)); }, std::chrono::seconds(120));
    ASSERT_FALSE(ended) << "attempt " << k << " ended before it could be killed";
    ASSERT_TRUE(round_running(k)) << "attempt " << k << " never ran";
    kill_and_reap(pid);
  }

  // The next run finds the third attempt abandoned and says why it does nothing.
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_TRUE(std::regex_match(r.output, std::regex("messages: waiting after 3 failed runs; retrying at \\d\\d:\\d\\d\n")))
      << r.output;

  // A new file releases the round; it is stored within the next two runs.
  write(root_ / "whatsapp" / "message-new.ndjson", record("fresh"));
  long long fresh = 0;
  for (int n = 0; n < 2 && fresh == 0; ++n) {
    r = run();
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    fresh = *open().scalar_int("SELECT COUNT(*) FROM messages WHERE source_record_id = 'fresh'");
  }
  EXPECT_EQ(fresh, 1) << r.output;
}

TEST_F(InterruptedRuns, AThousandFilesDrainWithinFiveRunsAndKillsLoseAndDoubleNothing) {
  ASSERT_FALSE(core().empty()) << "KAVIO_BUILD_DIR is not set";
  for (int f = 0; f < 1000; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "message-%04d.ndjson", f);
    write(root_ / "whatsapp" / name, record("m" + std::to_string(f)));
  }
  // Killed at a random point of its round, twice (a third would stop the round
  // for an hour): once a random number of files has been stored, whatever the
  // machine's speed.
  std::srand(static_cast<unsigned>(::getpid()));
  for (int k = 1; k <= 2; ++k) {
    const long long stored_before = *open().scalar_int("SELECT COUNT(*) FROM messages");
    const long long kill_at = stored_before + 1 + std::rand() % 200;
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    bool ended = false;
    peers::wait_until(
        [&] { return *open().scalar_int("SELECT COUNT(*) FROM messages") >= kill_at || (ended = reaped(pid)); },
        std::chrono::seconds(120));
    ASSERT_FALSE(ended) << "run " << k << " ended before it could be killed";
    ASSERT_TRUE(round_running(k)) << "run " << k << " is not inside its round";
    kill_and_reap(pid);
  }
  auto waiting = [&] {
    long long n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "whatsapp"))
      if (e.path().extension() == ".ndjson") ++n;
    return n;
  };
  for (int n = 0; n < 5 && waiting() > 0; ++n) {
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  }
  EXPECT_EQ(waiting(), 0);
  long long done = 0;
  for (const auto& e : fs::directory_iterator(root_ / "whatsapp" / "done")) done += e.path().extension() == ".ndjson";
  EXPECT_EQ(done, 1000);
  EXPECT_EQ(*open().scalar_int("SELECT COUNT(*) FROM messages"), 1000);
  EXPECT_EQ(*open().scalar_int("SELECT COUNT(DISTINCT source_record_id) FROM messages"), 1000);
}

}  // namespace
}  // namespace kavio::connectors::messages::spool
