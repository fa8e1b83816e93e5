#include "webserver/schema_version.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"

namespace ws = kavio::webserver;
namespace fs = std::filesystem;

namespace {

// A raw connection, so the test controls journal mode and checkpoints.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~Raw() { close(); }
  void close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// Whether a process other than this one finds the shared-lock range of the
// database file locked, as SQLite's last-connection check would.
bool shared_range_locked_for_others(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000002;   // SQLite's shared range starts two bytes after its pending byte
    fl.l_len = 510;
    const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::_exit(locked ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) throw std::runtime_error("fork");
  return WEXITSTATUS(status) == 0;
}

std::uint32_t main_file_version(const std::string& path) {
  unsigned char b[4] = {};
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, b, 4, 60), 4);
  ::close(fd);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SchemaVersion : public ::testing::Test {
 protected:
  std::string db() const { return (dir_.path() / "quendo.db").string(); }
  kavio::util::testing::TempDir dir_;
};

TEST_F(SchemaVersion, HeaderAndSqliteAgreeOnEveryKindOfFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool header_answers;   // the one-read path is allowed to answer
    int expected;          // -1: the read fails as it always did
  };
  const std::vector<Case> cases = {
      {"wal database without a log",
       [](const std::string& p) {
         Raw r(p);
         r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=150;");
       },
       true, 150},
      {"negative version", [](const std::string& p) {
         Raw r(p);
         r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=-3;");
       },
       true, -3},
      {"rollback-journal database",
       [](const std::string& p) {
         Raw r(p);
         r.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); PRAGMA user_version=42;");
       },
       false, 42},
      {"empty file is an empty database", [](const std::string& p) { write_bytes(p, ""); }, false, 0},
      {"not a database", [](const std::string& p) { write_bytes(p, std::string(8192, 'x')); }, false, -1},
      {"header cut short",
       [](const std::string& p) { write_bytes(p, std::string("SQLite format 3\0", 16) + std::string(40, '\0')); },
       false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    c.make(db());
    EXPECT_FALSE(fs::exists(db() + "-wal"));
    const auto header = ws::schema_version_from_header(db());
    EXPECT_EQ(header.has_value(), c.header_answers);
    if (header) {
      EXPECT_EQ(*header, c.expected);
    }
    if (c.expected == -1) {
      EXPECT_THROW(ws::read_schema_version(db()), std::exception);
    } else {
      EXPECT_EQ(ws::read_schema_version(db()), c.expected);
    }
  }
}

TEST_F(SchemaVersion, MissingDatabaseFailsAndCreatesNothing) {
  EXPECT_THROW(ws::read_schema_version(db()), kavio::store::SqliteError);
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(db() + "-wal"));
}

TEST_F(SchemaVersion, APage1InTheLogWinsOverTheMainFile) {
  {
    Raw r(db());
    r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=149;");
  }
  ASSERT_EQ(ws::read_schema_version(db()), 149);
  Raw writer(db());
  writer.exec("PRAGMA wal_autocheckpoint=0; PRAGMA user_version=150; INSERT INTO t VALUES(1);");
  // The new page 1 lives only in the log: the main file still says 149.
  ASSERT_GT(fs::file_size(db() + "-wal"), 0u);
  ASSERT_EQ(main_file_version(db()), 149u);
  EXPECT_FALSE(ws::schema_version_from_header(db()).has_value());
  EXPECT_EQ(ws::read_schema_version(db()), 150);

  // Checkpointed and the log truncated while the writer stays: the main file
  // is whole again and the one read answers.
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_TRUE(fs::exists(db() + "-wal"));
  ASSERT_EQ(fs::file_size(db() + "-wal"), 0u);
  EXPECT_EQ(ws::schema_version_from_header(db()), 150);

  writer.exec("PRAGMA user_version=151;");
  EXPECT_EQ(ws::read_schema_version(db()), 151);
  writer.close();   // last connection: checkpoint, log removed
  ASSERT_FALSE(fs::exists(db() + "-wal"));
  EXPECT_EQ(ws::schema_version_from_header(db()), 151);
  EXPECT_EQ(ws::read_schema_version(db()), 151);
}

// The window reads the version while its own connections hold the file: the
// read must leave their locks in place, or another process closing its last
// connection would take the log away from under them.
TEST_F(SchemaVersion, TheHeaderReadLeavesTheProcessLocksInPlace) {
  Raw live(db());
  live.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=150; PRAGMA wal_checkpoint(TRUNCATE);");
  live.exec("SELECT count(*) FROM t;");
  ASSERT_TRUE(shared_range_locked_for_others(db()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ws::schema_version_from_header(db()), 150);
    EXPECT_TRUE(shared_range_locked_for_others(db())) << "after read " << i;
  }
  EXPECT_EQ(ws::read_schema_version(db()), 150);
  EXPECT_TRUE(shared_range_locked_for_others(db()));
}

TEST_F(SchemaVersion, TheKeptProbeFollowsCommitsAndAReplacedFile) {
  {
    Raw r(db());
    r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=149;");
  }
  ws::StoreProbe probe(db());
  Raw writer(db());
  writer.exec("PRAGMA wal_autocheckpoint=0; PRAGMA user_version=150; INSERT INTO t VALUES(1);");
  ASSERT_GT(fs::file_size(db() + "-wal"), 0u);
  EXPECT_EQ(probe.schema_version(), 150);
  const auto before = probe.data_stamp();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(probe.data_stamp(), before);   // nothing committed between
  EXPECT_EQ(probe.schema_version(), 150);
  EXPECT_EQ(probe.data_stamp(), before);
  writer.exec("INSERT INTO t VALUES(2); PRAGMA user_version=151;");
  const auto after = probe.data_stamp();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, before);
  EXPECT_EQ(probe.schema_version(), 151);
  writer.close();

  // Another database renamed into place: the probe reads the new file.
  const std::string other = (dir_.path() / "other.db").string();
  {
    Raw r(other);
    r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=7;");
  }
  // A restore takes the old log and index away with the old file.
  fs::remove(db() + "-wal");
  fs::remove(db() + "-shm");
  fs::rename(other, db());
  EXPECT_EQ(probe.schema_version(), 7);
  EXPECT_NE(probe.data_stamp(), after);
  fs::remove(db());
  EXPECT_THROW(probe.schema_version(), kavio::store::SqliteError);
  EXPECT_FALSE(probe.data_stamp().has_value());
}

// The kept answer is given again only while nothing committed: every kind of
// change below is asked about twice, the second time with nothing between.
TEST_F(SchemaVersion, TheKeptAnswerFollowsEveryKindOfChange) {
  {
    Raw r(db());
    r.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=149;");
  }
  ws::StoreProbe probe(db());
  Raw writer(db());
  writer.exec("PRAGMA wal_autocheckpoint=0; PRAGMA user_version=150; INSERT INTO t VALUES(1);");
  ASSERT_EQ(probe.schema_version(), 150);
  ASSERT_EQ(probe.schema_version(), 150);
  const auto other_process = [&](const std::string& sql) {
    const auto r = kavio::testing::peers::run_program({"sqlite3", db(), "-cmd", ".timeout 5000", sql});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  struct Row {
    std::string name;
    std::function<void()> change;
    int expected;
  };
  const std::vector<Row> rows = {
      {"nothing changed", [] {}, 150},
      {"a commit of this process", [&] { writer.exec("PRAGMA user_version=151"); }, 151},
      {"rows only", [&] { writer.exec("INSERT INTO t VALUES(2)"); }, 151},
      {"a commit of another process", [&] { other_process("PRAGMA user_version=152"); }, 152},
      {"another process's rows", [&] { other_process("INSERT INTO t VALUES(3)"); }, 152},
      {"a restarted log", [&] { writer.exec("PRAGMA wal_checkpoint(RESTART); PRAGMA user_version=153;"); }, 153},
      {"a truncated log", [&] { other_process("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA user_version=154;"); }, 154},
      {"a checkpoint alone", [&] { writer.exec("PRAGMA wal_checkpoint(FULL)"); }, 154},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(probe.schema_version(), row.expected);
    EXPECT_EQ(probe.schema_version(), row.expected);
  }
}

}  // namespace
