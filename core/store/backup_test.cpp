/*
 * Exercises the backup function, the home migration and the two command handlers on real files.
 * Every fixture makes its own temporary folder in SetUp and deletes it in TearDown, so no test
 * sees another's files. Results are judged by file names, modes and folder contents, by reopening
 * the databases produced, and by report text and exit codes. Backup tests swap the age lookup and
 * runner through BackupOptions, so the failure path needs no installed tool. The command tests
 * change process-wide environment variables, so they must not run beside other tests in threads of
 * one process.
 */
#include "store/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/db.hpp"
#include "store/home_migration.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace kavio::store;
namespace st = kavio::store::testing;
using kavio::util::FixedClock;

namespace {

// The result is dereferenced unchecked, so pass only text that parse_iso_utc accepts.
kavio::util::Instant at(const char* iso) { return *kavio::util::parse_iso_utc(iso); }

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be read yields mode 0 and fails the comparison instead of
  // giving a random value.
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  // The mask drops the file type and keeps the permission bits: a private folder's 040700 becomes
  // 0700.
  return sb.st_mode & 07777;
}

std::string integrity(const std::string& path) {
  Db db = Db::open(path, OpenFlags{false, true});
  // A missing or NULL result becomes "", which never equals the expected "ok".
  return db.scalar_text("PRAGMA integrity_check").value_or("");
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = st::make_temp_dir("backup-test");
    // The live database sits in its own subfolder, so a listing of a backup folder holds nothing
    // but what the backup wrote.
    db_path = st::fresh_db_copy(dir / "profile");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string db_path;
};

TEST_F(BackupTest, PlaintextNameIsUtcStampAndFolderPrivate) {
  FixedClock clock(at("2024-03-09T22:30:05Z"));   // 00:30 local at UTC+02:00
  fs::create_directories(dir / "b");
  // Loosened on purpose: the later 0700 check then shows that backup_db tightens a folder that
  // already exists, not just one it creates.
  fs::permissions(dir / "b", fs::perms(0755), fs::perm_options::replace);
  Db con = open_db(db_path);
  kv_set(con, "x", "1");
  // kv_set opened a transaction implicitly; it has to end here for the row to be committed before
  // the copy is taken.
  con.commit();
  BackupOptions o;
  o.clock = &clock;
  const std::string out = backup_db(con, (dir / "b").string(), o);
  // The day tells UTC from local time: at UTC+02:00 a local stamp would start with 20240310.
  EXPECT_EQ(fs::path(out).filename(), "quendo-20240309-223005.db");
  EXPECT_EQ(mode_of(dir / "b"), 0700u);
  EXPECT_EQ(mode_of(out), 0600u);
  EXPECT_EQ(integrity(out), "ok");
  {
    Db copy = Db::open(out, OpenFlags{false, true});
    EXPECT_EQ(kv_get(copy, "x"), "1");
  }
  // Same second again: the same name, content replaced.
  kv_set(con, "x", "2");
  con.commit();
  EXPECT_EQ(backup_db(con, (dir / "b").string(), o), out);
  Db copy2 = Db::open(out, OpenFlags{false, true});
  EXPECT_EQ(kv_get(copy2, "x"), "2");
}

TEST_F(BackupTest, RecipientWithoutAgeStaysPlaintext) {
  Db con = open_db(db_path);
  BackupOptions o;
  o.age_recipient = "age1example";
  // An empty optional means age was not found. A recipient alone must then give a plain .db file,
  // not an error.
  o.find_age = [] { return std::optional<std::string>(); };
  const std::string out = backup_db(con, (dir / "b").string(), o);
  EXPECT_EQ(fs::path(out).extension(), ".db");
}

TEST_F(BackupTest, FailedAgeLeavesNoPlaintextBehind) {
  Db con = open_db(db_path);
  BackupOptions o;
  o.age_recipient = "age1example";
  o.find_age = [] { return std::optional<std::string>("/usr/bin/age"); };
  o.runner = [](const std::vector<std::string>& argv) {
    // The fake runner leaves a partial file at the path in its fifth argument and then reports
    // exit code 1, so there is something to clean up. The index depends on the argument order
    // backup_db uses; at() throws if the list is shorter.
    std::ofstream(argv.at(4)) << "partial";
    kavio::util::ProcessResult r;
    r.exit_code = 1;
    return r;
  };
  EXPECT_THROW(backup_db(con, (dir / "b").string(), o), BackupError);
  // Covers the plaintext copy and the partial output at once. The folder itself must still exist,
  // since is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(dir / "b"));
}

TEST_F(BackupTest, AgeEncryptsAndDecryptsWhileAnotherProcessWrites) {
  const auto age = kavio::util::which("age");
  const auto keygen = kavio::util::which("age-keygen");
  if (!age || !keygen) GTEST_SKIP() << "the age tool is not installed (Debian package age)";
  const std::string key = (dir / "key.txt").string();
  ASSERT_EQ(kavio::util::run_process({*keygen, "-o", key}).exit_code, 0);
  auto pub = kavio::util::run_process({*keygen, "-y", key});
  ASSERT_EQ(pub.exit_code, 0);
  // Keeps the first line only, without its newline; a newline would otherwise become part of the
  // recipient argument.
  std::string recipient = pub.output.substr(0, pub.output.find('\n'));

  // A writer process keeps committing while the backup runs.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child opens its own connection after the fork, because a SQLite connection must not be
  // carried across one. It leaves through _exit, so it never reaches TearDown, which would delete
  // the folder under the parent.
  if (writer == 0) {
    Db w = open_db(db_path);
    for (int i = 0; i < 2000; ++i) {
      kv_set(w, "w." + std::to_string(i), std::string(200, 'x'));
      // Committing inside the loop gives 2000 separate transactions, so commits can land between
      // the steps of a running backup.
      w.commit();
    }
    ::_exit(0);
  }
  // Opened only after the fork, so the child inherits no handle to the database.
  Db con = open_db(db_path);
  BackupOptions plain_opts;
  const std::string plain = backup_db(con, (dir / "plain").string(), plain_opts);
  EXPECT_EQ(integrity(plain), "ok");
  BackupOptions o;
  o.age_recipient = recipient;
  const std::string out = backup_db(con, (dir / "b").string(), o);
  int status = 0;
  ::waitpid(writer, &status, 0);
  // extension() returns just the last suffix, so a name ending in .db.age gives ".age".
  EXPECT_EQ(fs::path(out).extension(), ".age");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "b")) names.push_back(e.path().filename().string());
  // Exactly one entry means the plaintext was removed and no journal file was left beside the
  // encrypted copy.
  ASSERT_EQ(names.size(), 1u);
  const std::string restored = (dir / "restored.db").string();
  ASSERT_EQ(kavio::util::run_process({*age, "-d", "-i", key, "-o", restored, out}).exit_code, 0);
  EXPECT_EQ(integrity(restored), "ok");
}

// ---------------------------------------------------------------- home migration

class HomeMigrationTest : public ::testing::Test {
 protected:
  // Only the source folder is created. A destination that does not exist yet counts as a clean
  // home, and tests that need another state build it themselves.
  void SetUp() override {
    dir = st::make_temp_dir("home-migration-test");
    src = dir / "src";
    dst = dir / "dst";
    fs::create_directories(src);
  }
  void TearDown() override { fs::remove_all(dir); }
  void seed_source() {
    st::fresh_db_copy(src);
    Db db = Db::open((src / "quendo.db").string());
    db.exec("INSERT INTO entities(alias, real_value) VALUES('[[Contact1]]', 'Ana')");
    // Without this commit, closing the connection at the end of the function would roll the row
    // back and the reports would count 0 entities.
    db.commit();
    std::ofstream(src / "config.yaml") << "backup:\n  dir: ~/b\n";
  }
  // Compares paths, not contents. Sorting is needed because directory iteration has no fixed
  // order, and a missing folder gives an empty list.
  std::vector<std::string> listing(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    for (const auto& e : fs::recursive_directory_iterator(p)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir, src, dst;
  FixedClock clock{at("2024-01-02T03:04:05Z")};
};

TEST_F(HomeMigrationTest, SizeText) {
  EXPECT_EQ(home_migration::size_text(1023), "1023 B");
  EXPECT_EQ(home_migration::size_text(1024), "1.0 KB");
  // 1536 / 1024 = 1.5; the unit changes at exactly 1024, and plain bytes carry no decimal.
  EXPECT_EQ(home_migration::size_text(1536), "1.5 KB");
  EXPECT_EQ(home_migration::size_text(5ull * 1024 * 1024), "5.0 MB");
}

TEST_F(HomeMigrationTest, DryRunWithoutSource) {
  auto r = home_migration::run(src.string(), dst.string(), false, false, &clock);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.report.find("Nothing to migrate: no quendo.db found in the source directory."), std::string::npos);
  // Cuts out the text after the last newline, so the message must end the report with no newline
  // after it.
  EXPECT_EQ(r.report.substr(r.report.rfind('\n') + 1),
            "Nothing to migrate: no quendo.db found in the source directory.");
}

TEST_F(HomeMigrationTest, DryRunWritesNothing) {
  seed_source();
  // Lists the common parent, so a destination folder created by the dry run would show up too.
  const auto before = listing(dir);
  auto r = home_migration::run(src.string(), dst.string(), false, false, &clock);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(listing(dir), before);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.report.rfind("Kavio data migration — DRY RUN (nothing was written)\nGenerated: 2024-01-02T03:04:05Z\n", 0),
            0u);
  EXPECT_NE(r.report.find("    entities     1\n"), std::string::npos);
  EXPECT_NE(r.report.find("  quendo.db        not present — a clean home, safe to migrate into"), std::string::npos);
}

TEST_F(HomeMigrationTest, ExecuteCopiesAndVerifies) {
  seed_source();
  auto r = home_migration::run(src.string(), dst.string(), true, false, &clock);
  EXPECT_EQ(r.exit_code, 0) << r.report;
  EXPECT_NE(r.report.find("  entities     1 == 1   OK"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("Migration verified."), std::string::npos);
  EXPECT_EQ(mode_of(dst), 0700u);
  EXPECT_TRUE(fs::exists(dst / "config.yaml"));
  EXPECT_EQ(integrity((dst / "quendo.db").string()), "ok");
  // Now the destination holds data: a second run refuses.
  auto again = home_migration::run(src.string(), dst.string(), true, true, &clock);
  // Refused even though the overwrite flag is set: the flag covers a fresh destination, not one
  // that holds data.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.report.find("Refusing: the destination already contains data."), std::string::npos);
}

TEST_F(HomeMigrationTest, SymlinkToSourceIsRefused) {
  seed_source();
  // The two paths differ as text but lead to one directory, so comparing the strings would not
  // catch this.
  fs::create_directory_symlink(src, dir / "link");
  const auto before = listing(src);
  auto r = home_migration::run(src.string(), (dir / "link").string(), true, false, &clock);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.report.find("Refusing: the source and destination are the same directory."), std::string::npos);
  EXPECT_EQ(listing(src), before);
}

TEST_F(HomeMigrationTest, FreshDestinationNeedsTheFlag) {
  seed_source();
  // A database with no seeded rows: without the flag the run stops with 1 and adds no file, with
  // it the same call succeeds.
  st::fresh_db_copy(dst);
  const auto before = listing(dst);
  auto r = home_migration::run(src.string(), dst.string(), true, false, &clock);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(listing(dst), before);
  auto ok = home_migration::run(src.string(), dst.string(), true, true, &clock);
  EXPECT_EQ(ok.exit_code, 0) << ok.report;
}

TEST_F(HomeMigrationTest, MissingSourceOnExecuteIsExit2) {
  auto r = home_migration::run(src.string(), dst.string(), true, false, &clock);
  // Status 2 sets a missing source apart from a refusal, which is 1; the dry run on the same
  // missing source returns 0.
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace

#include "store/commands.hpp"

namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = st::make_temp_dir("store-cmd-test");
    fs::create_directories(dir / "home");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    unsetenv("QUENDO_CONFIG");
    setenv("QUENDO_DB", st::fresh_db_copy(dir / "profile").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    unsetenv("QUENDO_DB");
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string old_home;
};

TEST_F(CommandTest, BackupPrintsPathAndPlaintextWarning) {
  ::testing::internal::CaptureStdout();
  const int rc = cmd_backup((dir / "out").string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // The match stops at "quendo-" because the rest of the name is a time stamp from the system
  // clock.
  EXPECT_EQ(out.rfind("backup written: " + (dir / "out").string() + "/quendo-", 0), 0u) << out;
#ifdef __APPLE__
  EXPECT_NE(out.find("\nWARNING: plaintext backup (no backup.age_recipient configured or `age` not installed). "
                     "Do not copy off this FileVault-protected disk.\n"),
            std::string::npos);
#else
  EXPECT_NE(out.find("\nWARNING: plaintext backup (no backup.age_recipient configured or `age` not installed). "
                     "Do not copy off this disk; keep it encrypted.\n"),
            std::string::npos)
      << out;
#endif
}

TEST_F(CommandTest, CorruptDatabaseIsOneLineAndExit1) {
  const fs::path bad = dir / "bad" / "quendo.db";
  fs::create_directories(bad.parent_path());
  // These bytes lack SQLite's header, so Db::open throws CorruptDatabase. open_db passes it on
  // unchanged, and the handler adds only the "quendo: " prefix.
  std::ofstream(bad) << std::string(2048, 'z');
  setenv("QUENDO_DB", bad.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const int rc = cmd_backup((dir / "out").string());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err, "quendo: " + bad.string() + ": file is not a database\n");
  // The database is opened before the backup folder is touched, so a failed open creates nothing.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(CommandTest, MigrateHomeDryRunIsExit0) {
  ::testing::internal::CaptureStdout();
  const int rc = cmd_migrate_home(false, false, (dir / "none").string(), (dir / "dst").string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(dir / "dst"));
  EXPECT_NE(out.find("DRY RUN"), std::string::npos);
}

}  // namespace
