/*
 * Runs Upgrade against real SQLite files in fresh temporary directories and then looks at the
 * version row and the table list. The shared TABLE offers a direct 0->4 step and a chain from 1
 * whose last step fails, so the starting version decides which path a test takes. The probe test
 * sets process-wide state and has to clear it again.
 */
#include "tobrin/util/sqldb/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace tobrin;
using namespace tobrin::sqldb;

namespace {

// mkdtemp replaces the X characters in the string itself, hence the mutable copy whose final text
// is returned.
fs::path upgrade_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "sqldb-upgrade-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

std::shared_ptr<Pool> open_upgrade_pool(const std::string& address) {
  auto p = Pool::Open("sqlite3", address);
  if (!p) throw std::runtime_error(p.error().message());
  return *p;
}

// Sorted by name, so tests can compare the whole list with a literal.
std::vector<std::string> tables(Pool& pool) {
  std::vector<std::string> out;
  auto rows = pool.Query(*rt::Context::background(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (rows->next()) {
    std::string n;
    EXPECT_TRUE(rows->scan(n).ok());
    out.push_back(n);
  }
  return out;
}

// From 0 the single step creates all three tables. From 1 the chain runs, and 3->4 creates c
// before calling an unknown function, which gives the rollback something to undo.
const UpgradeTable TABLE{"v_table",
                         4,
                         {
                             {0, 4, 2, "CREATE TABLE a (x); CREATE TABLE b (y); CREATE TABLE c (z);"},
                             {1, 2, 1, "CREATE TABLE a (x);"},
                             {2, 3, 2, "CREATE TABLE b (y); INSERT INTO b VALUES (1);"},
                             {3, 4, 2, "CREATE TABLE c (z); SELECT no_such_function();"},
                         }};

}  // namespace

TEST(SqldbUpgrade, FreshFileTakesTheSingleStep) {
  const fs::path dir = upgrade_temp_dir();
  auto pool = open_upgrade_pool(FileAddress((dir / "u.db").string()));
  auto ctx = rt::Context::background();
  ASSERT_TRUE(Upgrade(*ctx, *pool, TABLE).ok());
  auto v = ReadSchemaVersion(*ctx, *pool, "v_table");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 4);
  EXPECT_EQ(v->compat, 2);
  EXPECT_EQ(tables(*pool), (std::vector<std::string>{"a", "b", "c", "v_table"}));
  // A second run finds nothing to do.
  ASSERT_TRUE(Upgrade(*ctx, *pool, TABLE).ok());
}

TEST(SqldbUpgrade, FailingStepLeavesTheLastCommittedVersion) {
  const fs::path dir = upgrade_temp_dir();
  auto pool = open_upgrade_pool(FileAddress((dir / "u.db").string()));
  auto ctx = rt::Context::background();
  // The old table has no compat column, so Upgrade takes its ALTER TABLE branch; the row (1, NULL)
  // then reads as version 1, compat 1.
  ASSERT_TRUE(pool->ExecScript(*ctx, "CREATE TABLE v_table (version INTEGER); INSERT INTO v_table VALUES (1);").ok());
  Error e = Upgrade(*ctx, *pool, TABLE);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "failed to run upgrade v3->v4: no such function: no_such_function");
  auto v = ReadSchemaVersion(*ctx, *pool, "v_table");
  EXPECT_EQ(v->version, 3);
  EXPECT_EQ(v->compat, 2);
  // Steps 1->2 and 2->3 stayed; nothing of 3->4 did.
  EXPECT_EQ(tables(*pool), (std::vector<std::string>{"a", "b", "v_table"}));
  // Two committed steps replaced the row twice without adding a second one.
  int64_t rows = 0;
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT count(*) FROM v_table").scan(rows).ok());
  EXPECT_EQ(rows, 1);
}

TEST(SqldbUpgrade, ProbeRunsInsideTheStep) {
  const fs::path dir = upgrade_temp_dir();
  auto pool = open_upgrade_pool(FileAddress((dir / "u.db").string()));
  auto ctx = rt::Context::background();
  std::vector<std::pair<int, int>> seen;
  SetUpgradeProbe([&](int from, int to) {
    seen.emplace_back(from, to);
    // Throws after recording, so seen also holds the step that is rolled back.
    if (from == 2) throw std::runtime_error("stop inside 2->3");
  });
  EXPECT_THROW(Upgrade(*ctx, *pool, {"v_table", 3, {{1, 2, 1, "CREATE TABLE a (x);"}, {2, 3, 2, "CREATE TABLE b (y);"}}}),
               std::runtime_error);
  // The probe holds a reference to the local vector and would outlive this test if left set.
  SetUpgradeProbe(nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
  // Step 1->2 was committed before the throw; the throw inside 2->3 undid table b, although its
  // script had already run.
  EXPECT_EQ(ReadSchemaVersion(*ctx, *pool, "v_table")->version, 2);
  EXPECT_EQ(tables(*pool), (std::vector<std::string>{"a", "v_table"}));
}

TEST(SqldbUpgrade, RefusesWithoutForeignKeysBeforeWriting) {
  const fs::path dir = upgrade_temp_dir();
  // The address is built by hand instead of through FileAddress, and this connection reports
  // foreign keys as off.
  auto pool = open_upgrade_pool("file:" + (dir / "u.db").string());
  Error e = Upgrade(*rt::Context::background(), *pool, TABLE);
  EXPECT_EQ(e.message(), "foreign keys are not enabled");
  EXPECT_TRUE(tables(*pool).empty());
}

TEST(SqldbUpgrade, ContextEndedBeforeStart) {
  const fs::path dir = upgrade_temp_dir();
  auto pool = open_upgrade_pool(FileAddress((dir / "u.db").string()));
  // With the context already cancelled the first query fails; Upgrade wraps that error with %w, so
  // Is still finds the cancellation.
  auto [ctx, cancel] = rt::Context::cancellable(rt::Context::background());
  cancel();
  Error e = Upgrade(*ctx, *pool, TABLE);
  EXPECT_TRUE(Is(e, rt::ErrCanceled())) << e.message();
  EXPECT_TRUE(tables(*pool).empty());
}
