// Crashes between a file's commit and its move: the process dies (a real
// kill of a forked child) or the move fails; the rerun stores nothing twice.
// Bursts through the program: `run messages` killed in its round, and the
// daemon's own scheduler with one of its runs killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "connectors/messages/spool.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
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
    // The run's own words, kept for the message of a run that ends too soon.
    const std::string out = (dir_ / "run-output.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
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
  // What the last started run printed, and where its round stands.
  std::string last_run() {
    auto con = open();
    std::string rounds;
    for (const auto& r : con.query("SELECT w.state, w.waiting_reason, (SELECT COUNT(*) FROM work_attempts a"
                                   " WHERE a.work_id = w.id) AS attempts FROM work_items w"
                                   " WHERE w.source_ref = 'job:messages'"))
      rounds += " round " + r.get_text("state") + " (" + r.opt_text("waiting_reason").value_or("") + ") after " +
                std::to_string(r.get_int("attempts")) + " attempt(s);";
    return "run printed: '" + slurp(dir_ / "run-output.txt") + "';" + rounds;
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
    ASSERT_FALSE(ended) << "attempt " << k << " ended before it could be killed; " << last_run();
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
    ASSERT_FALSE(ended) << "run " << k << " ended before it could be killed; " << last_run();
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

// `kavio-core serve --with-jobs` in its own process group, its output in a
// file; the group is killed on destruction.
class ServeWithJobs {
 public:
  ServeWithJobs(const std::string& exe, const std::vector<std::string>& env, const fs::path& log) : log_(log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> args{exe, "serve", "--port", "0", "--with-jobs"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& v : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServeWithJobs() {
    if (pid_ <= 0) return;
    // The daemon and every job it started.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServeWithJobs(const ServeWithJobs&) = delete;
  ServeWithJobs& operator=(const ServeWithJobs&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const { return peers::read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// The `run messages` child that a daemon started, or -1.
pid_t job_child(pid_t daemon, const std::string& job) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = peers::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command's closing parenthesis: state, then the parent's id.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != daemon || state == "Z") continue;
    const std::string cmdline = peers::read_file(e.path() / "cmdline");
    if (cmdline.find(std::string("\0run\0", 5) + job + std::string("\0", 1)) != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// The owner's daemon with its scheduler: 1,000 files arrive at once while it
// runs. They are stored within five runs of the message job, also when a run
// is killed at a random point; nothing is lost and nothing stored twice.
TEST_F(InterruptedRuns, AThousandFilesArrivingUnderServeWithJobsAreStoredWithinFiveRuns) {
  ASSERT_FALSE(core().empty()) << "KAVIO_BUILD_DIR is not set";
  std::srand(static_cast<unsigned>(::getpid()));
  for (const int kills : {0, 1}) {
    SCOPED_TRACE(std::to_string(kills) + " run(s) killed");
    TearDown();
    SetUp();
    {
      // The message job last succeeded long ago: the daemon catches it up at its first tick.
      auto con = open();
      store::kv_set(con, "job.last_ok.messages", "2026-01-01T00:00:00Z");
      con.commit();
    }
    std::vector<std::string> env = this->env();
    env.push_back("KAVIO_KEYCHAIN=file");
    env.push_back("KAVIO_KEYCHAIN_FILE=" + (dir_ / "keychain.json").string());
    ServeWithJobs serve(core(), env, dir_ / "serve.log");
    ASSERT_TRUE(serve.started());
    ASSERT_TRUE(peers::wait_until([&] { return serve.output().find("background jobs: ") != std::string::npos; },
                                  std::chrono::seconds(120)))
        << serve.output();

    for (int f = 0; f < 1000; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "message-%04d.ndjson", f);
      write(root_ / "whatsapp" / name, record("m" + std::to_string(f)));
    }
    auto stored = [&] { return *open().scalar_int("SELECT COUNT(*) FROM messages"); };
    auto waiting = [&] {
      long long n = 0;
      for (const auto& e : fs::directory_iterator(root_ / "whatsapp"))
        if (e.path().extension() == ".ndjson") ++n;
      return n;
    };
    auto runs = [&](const char* state_clause) {
      return open()
          .scalar_int(std::string("SELECT COUNT(*) FROM work_attempts a JOIN work_items w ON w.id = a.work_id"
                                  " WHERE w.source_ref = 'job:messages'") +
                      state_clause)
          .value_or(0);
    };
    for (int k = 0; k < kills; ++k) {
      // Killed once a random number of rows is in, whatever the machine's speed.
      const long long kill_at = stored() + 1 + std::rand() % 200;
      pid_t child = -1;
      ASSERT_TRUE(peers::wait_until([&] { return (child = job_child(serve.pid(), "messages")) > 0 && stored() >= kill_at; },
                                    std::chrono::minutes(5)))
          << stored() << " row(s) stored\n" << serve.output();
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      ASSERT_LT(stored(), 1000) << "the run ended before it could be killed";
    }
    // Drained, and the run that drained it has ended.
    const bool drained = peers::wait_until(
        [&] { return waiting() == 0 && runs(" AND w.state = 'running'") == 0 && job_child(serve.pid(), "messages") < 0; },
        std::chrono::minutes(10));
    ASSERT_TRUE(drained) << waiting() << " file(s) waiting after " << runs("") << " run(s)\n" << serve.output();
    EXPECT_LE(runs(""), 5) << serve.output();
    long long done = 0;
    for (const auto& e : fs::directory_iterator(root_ / "whatsapp" / "done")) done += e.path().extension() == ".ndjson";
    EXPECT_EQ(done, 1000);
    EXPECT_EQ(stored(), 1000);
    EXPECT_EQ(*open().scalar_int("SELECT COUNT(DISTINCT source_record_id) FROM messages"), 1000);
  }
}

}  // namespace
}  // namespace kavio::connectors::messages::spool
