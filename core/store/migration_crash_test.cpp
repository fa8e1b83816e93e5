// Crash and race suite: a process killed in the middle of any migration
// script leaves the old schema or the new one, and processes migrating the
// same old database at once all succeed with one final schema.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
  set_migration_probe(kill_probe);
  { Db db = open_db((dir / "count.db").string()); }
  set_migration_probe(nullptr);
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
      set_migration_probe(kill_probe);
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

}  // namespace
