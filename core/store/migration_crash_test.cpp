// Crash and race suite: a process killed in the middle of any migration
// script leaves the old schema or the new one, and processes migrating the
// same old database at once all succeed with one final schema.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <random>
#include <map>
#include <regex>

#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/testing/store_testing.hpp"

namespace fs = std::filesystem;
using namespace kavio::store;
namespace st = kavio::store::testing;

namespace {

int g_kill_at = -1;
int g_seen = 0;

void kill_probe(int, int) {
  if (g_seen++ == g_kill_at) ::kill(::getpid(), SIGKILL);
}

std::string schema_of(Db& db) {
  std::string out;
  for (const auto& r : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += r.get_text("type") + " " + r.get_text("name") + " " + r.opt_text("sql").value_or("") + "\n";
  }
  return out;
}

// Schema of a database that completed exactly the scripts up to version.
std::map<int, std::string> reference_schemas(const fs::path& dir) {
  std::map<int, std::string> out;
  out[0] = "";
  for (const auto& m : _migrations()) {
    const std::string p = (dir / ("ref-" + std::to_string(m.number) + ".db")).string();
    st::migrate_to(p, m.number);
    Db db = Db::open(p);
    out[m.number] = schema_of(db);
  }
  return out;
}

int total_statements(const fs::path& dir) {
  g_seen = 0;
  g_kill_at = -1;
  set_migration_probe_for_testing(kill_probe);
  { Db db = open_db((dir / "count.db").string()); }
  set_migration_probe_for_testing(nullptr);
  return g_seen;
}

TEST(MigrationCrash, KilledMidScriptLeavesOldOrNewSchema) {
  const fs::path dir = st::make_temp_dir("migration-crash");
  const auto refs = reference_schemas(dir);
  const int total = total_statements(dir);
  ASSERT_GT(total, 50);
  for (int run = 0; run < 50; ++run) {
    const int kill_at = static_cast<int>((static_cast<long>(run) * total) / 50) + (run % 3);
    const std::string path = (dir / ("crash-" + std::to_string(run) + ".db")).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_seen = 0;
      g_kill_at = kill_at;
      set_migration_probe_for_testing(kill_probe);
      try {
        Db db = open_db(path);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << run;
    {
      Db db = Db::open(path);
      const int v = db.user_version();
      ASSERT_TRUE(refs.count(v)) << "run " << run << ": version " << v;
      EXPECT_EQ(schema_of(db), refs.at(v)) << "run " << run << " killed at statement " << kill_at
                                           << " left a half-applied schema at version " << v;
    }
    // The next open finishes the job.
    Db db = open_db(path);
    EXPECT_EQ(db.user_version(), latest_schema_version());
    EXPECT_EQ(schema_of(db), refs.rbegin()->second) << run;
  }
  fs::remove_all(dir);
}

TEST(MigrationRace, ProcessesMigratingAtOnceAllSucceed) {
  const fs::path dir = st::make_temp_dir("migration-race");
  const auto refs = reference_schemas(dir);
  for (int round = 0; round < 3; ++round) {
    const fs::path sub = dir / ("round-" + std::to_string(round));
    fs::create_directories(sub);
    const std::string path = (sub / "quendo.db").string();
    st::migrate_to(path, 58);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);   // released all at once when the pipe closes
        try {
          Db db = open_db(path);
          ::_exit(db.user_version() == latest_schema_version() ? 0 : 4);
        } catch (...) {
          ::_exit(3);
        }
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    Db db = Db::open(path);
    EXPECT_EQ(schema_of(db), refs.rbegin()->second);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(sub)) {
      if (e.path().filename().string().find(".before-graph-v59-") != std::string::npos) ++copies;
    }
    EXPECT_EQ(copies, 1) << "one process made the rollback copy, the others found the work done";
  }
  fs::remove_all(dir);
}

// Processes opening one fresh profile at once: each reports its version, or
// its failure text, through a pipe of its own.
TEST(MigrationRace, FreshProfileOpenedAtOnceByManyProcesses) {
  const fs::path dir = st::make_temp_dir("first-open-race");
  constexpr int kProcesses = 16;
  for (int round = 0; round < 10; ++round) {
    const fs::path sub = dir / ("round-" + std::to_string(round));
    const std::string path = (sub / "quendo.db").string();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    struct Kid {
      pid_t pid;
      int out;
    };
    std::vector<Kid> kids;
    for (int i = 0; i < kProcesses; ++i) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        char c;
        (void)::read(gate[0], &c, 1);
        std::string line;
        int code = 0;
        try {
          Db db = open_db(path);
          line = "version " + std::to_string(db.user_version());
        } catch (const std::exception& e) {
          line = std::string("failed: ") + e.what();
          code = 3;
        }
        (void)::write(report[1], line.data(), line.size());
        ::_exit(code);
      }
      ::close(report[1]);
      kids.push_back({pid, report[0]});
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const Kid& k : kids) {
      std::string line;
      char buf[512];
      for (ssize_t n; (n = ::read(k.out, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
      ::close(k.out);
      int status = 0;
      ::waitpid(k.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << line;
      EXPECT_EQ(line, "version " + std::to_string(latest_schema_version())) << "round " << round;
    }
    Db db = Db::open(path);
    EXPECT_EQ(db.user_version(), latest_schema_version()) << "round " << round;
    EXPECT_EQ(db.scalar_text("PRAGMA journal_mode"), "wal");
  }
  fs::remove_all(dir);
}

// Runs open_db(path) in a child that sees `target` through a read-only bind
// mount (a file mode does not stop root). Answers the child's failure text,
// or nullopt with *skip set when this machine allows no mount namespace.
std::optional<std::string> open_under_read_only(const fs::path& target, const std::string& path, std::string* skip) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text, int code) {
      (void)::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say(std::string("unshare: ") + std::strerror(errno), 77);
      for (const auto& [file, text] : {std::pair{"/proc/self/setgroups", "deny"}, {"/proc/self/uid_map", "0 0 1"},
                                       {"/proc/self/gid_map", "0 0 1"}}) {
        std::ofstream(file) << text;
      }
    }
    struct statvfs sv {};
    ::statvfs(target.c_str(), &sv);
    unsigned long kept = 0;
    if (sv.f_flag & ST_NOSUID) kept |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) kept |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) kept |= MS_NOEXEC;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0)
      say(std::string("mount: ") + std::strerror(errno), 77);
    try {
      Db db = open_db(path);
      say("opened", 0);
    } catch (const std::exception& e) {
      say(e.what(), 3);
    }
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    *skip = text;
    return std::nullopt;
  }
  return text;
}

TEST(FirstOpenFailure, ReadOnlyFileOrFolderIsNamedAndLeftAsItWas) {
  const fs::path dir = st::make_temp_dir("first-open-ro");
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  const std::string old_db = (profile / "quendo.db").string();
  st::migrate_to(old_db, 58);
  std::string skip;
  const auto file_text = open_under_read_only(old_db, old_db, &skip);
  if (!file_text) GTEST_SKIP() << "no read-only bind mount here: " << skip;
  EXPECT_EQ(*file_text, old_db + ": the database file is read-only");
  {
    Db db = Db::open(old_db);
    EXPECT_EQ(db.user_version(), 58);
  }

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const std::string fresh = (empty / "quendo.db").string();
  const auto folder_text = open_under_read_only(empty, fresh, &skip);
  ASSERT_TRUE(folder_text) << skip;
  EXPECT_EQ(*folder_text, fresh + ": the folder " + empty.string() + " is not writable (Read-only file system)");
  EXPECT_TRUE(fs::is_empty(empty));
  fs::remove_all(dir);
}

// Another program (a plain SQLite connection, outside the store's layer)
// holds the write lock past the busy timeout: the open fails naming the file,
// nothing is migrated, and the next open once the lock is gone finishes.
TEST(FirstOpenFailure, LockHeldPastTheBusyTimeoutIsNamedAndNothingMigrates) {
  const fs::path dir = st::make_temp_dir("first-open-locked");
  struct Case {
    const char* name;
    int version;   // the file's version before the open; 0 for a fresh file
  };
  for (const Case c : {Case{"fresh", 0}, Case{"old", 58}}) {
    const fs::path sub = dir / c.name;
    fs::create_directories(sub);
    const std::string path = (sub / "quendo.db").string();
    if (c.version) st::migrate_to(path, c.version);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.version ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE; CREATE TABLE other_program(x)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    set_busy_timeout_for_testing(300);
    try {
      Db db = open_db(path);
      ADD_FAILURE() << c.name << ": opened under another program's lock";
    } catch (const SqliteError& e) {
      EXPECT_TRUE(e.is_busy()) << c.name;
      EXPECT_EQ(std::string(e.what()), path + ": database is locked: another program held it past the 0.3 s busy timeout")
          << c.name;
    }
    set_busy_timeout_for_testing(0);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    {
      Db db = Db::open(path);
      EXPECT_EQ(db.user_version(), c.version) << c.name;
      if (!c.version) {
        EXPECT_EQ(db.scalar_int("SELECT count(*) FROM sqlite_master"), 0) << c.name;
      }
    }
    Db db = open_db(path);
    EXPECT_EQ(db.user_version(), latest_schema_version()) << c.name;
  }
  fs::remove_all(dir);
}

bool is_rollback_copy(const std::string& name) {
  return std::regex_match(name, std::regex("quendo\\.db\\.before-graph-v59-[a-z0-9_]{8}\\.sqlite"));
}

// Every file under a rollback copy's name is a whole copy: it opens, holds
// sys_kv and every filler row.
void expect_whole_copies(const fs::path& dir, std::int64_t rows, const std::string& when) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!is_rollback_copy(name)) continue;
    Db copy = Db::open(e.path().string(), OpenFlags{false, true});
    EXPECT_EQ(copy.scalar_int("SELECT count(*) FROM sqlite_master WHERE name = 'sys_kv'"), 1) << when;
    EXPECT_EQ(copy.scalar_int("SELECT count(*) FROM filler"), rows) << when;
    EXPECT_FALSE(fs::exists(e.path().string() + "-wal")) << when << ": the copy is one self-contained file";
  }
}

// A process killed at a random point of the copy before migration 59 leaves
// no fake rollback copy; the next open clears its debris and makes one.
TEST(MigrationCrash, KilledRollbackCopyLeavesNoFakeCopy) {
  const fs::path dir = st::make_temp_dir("rollback-copy");
  const std::string fixture = (dir / "fixture.db").string();
  constexpr std::int64_t kRows = 1600;   // 64 KiB each: 100 MiB
  st::migrate_to(fixture, 58);
  {
    Db db = Db::open(fixture);
    db.exec("CREATE TABLE filler (b BLOB)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO filler SELECT randomblob(65536) FROM n",
            {kRows});
    db.commit();
  }
  // How long one whole copy takes here and now; kills are spread over it.
  double whole_ms = 0;
  {
    const auto t0 = std::chrono::steady_clock::now();
    Db src = Db::open(fixture, OpenFlags{false, true});
    src.exec("VACUUM INTO ?", {(dir / "calibration.db").string()});
    whole_ms = std::max(50.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    fs::remove(dir / "calibration.db");
  }

  const fs::path sub = dir / "profile";
  fs::create_directories(sub);
  const std::string path = (sub / "quendo.db").string();
  fs::copy_file(fixture, path);
  std::mt19937 rng(59);
  double scale_ms = whole_ms;
  int mid_copy = 0;
  // Rounds go on until enough copies died mid-copy: a finished copy halves the
  // kill delay, so a busy or a fast machine only takes more rounds.
  for (int round = 0; round < 60 && mid_copy < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        Db db = open_db(path);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    // The copy has begun once its temporary exists.
    bool copying = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!copying && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(sub))
        if (e.path().filename().string().rfind(".quendo.db.before-graph-v59-", 0) == 0) copying = true;
      if (!copying) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;   // finished before we saw it
        ::usleep(200);
      }
    }
    std::uniform_real_distribution<double> delay(0, scale_ms);
    if (copying) ::usleep(static_cast<useconds_t>(delay(rng) * 1000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string when = "round " + std::to_string(round);
    expect_whole_copies(sub, kRows, when);
    int v = 0;
    {
      Db db = Db::open(path, OpenFlags{false, true});
      v = db.user_version();
    }
    if (v != 58) {
      // The copy finished and the migration went on: start again from the
      // fixture and kill sooner, this machine copies faster than measured.
      fs::remove_all(sub);
      fs::create_directories(sub);
      fs::copy_file(fixture, path);
      scale_ms *= 0.5;
      continue;
    }
    ++mid_copy;
    scale_ms = std::min(whole_ms * 2, scale_ms * 1.25);
  }
  EXPECT_GE(mid_copy, 4) << "too few copies were killed while copying";

  // A kill between the copy's rename and the migration's commit leaves a
  // whole copy behind: it counts as one, and the next open adds its own.
  int copies_before = 0;
  for (const auto& e : fs::directory_iterator(sub))
    if (is_rollback_copy(e.path().filename().string())) ++copies_before;

  // The next open finishes: one more whole copy, no temporaries left.
  { Db db = open_db(path); }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(sub)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "quendo.db" || name == "quendo.db-wal" || name == "quendo.db-shm" || is_rollback_copy(name))
        << name;
    if (is_rollback_copy(name)) ++copies;
  }
  EXPECT_EQ(copies, copies_before + 1);
  expect_whole_copies(sub, kRows, "after the clean open");
  fs::remove_all(dir);
}

}  // namespace
