#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/kept.hpp"
#include "store/one_transaction.hpp"
#include "store/read_snapshot.hpp"
#include "store/tally.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include "store/migrations.hpp"
#include "store/row_json.hpp"
#include "store/testing/store_testing.hpp"
#include "store/testing/sync_counter.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "net/outside_act.hpp"

namespace fs = std::filesystem;
using namespace kavio::store;

namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kavio::store::testing::make_temp_dir("db-test");
    fs::create_directories(dir / "home");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    unsetenv("QUENDO_DB");
  }
  void TearDown() override {
    close_kept_connections();
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(dir);
  }
  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir;
  std::string old_home;
};

TEST_F(DbTest, FirstOpenCreatesLegacyHomePrivateAndMigrates) {
  Db db = open_db();
  const fs::path home = dir / "home" / ".quendo";
  EXPECT_TRUE(fs::is_regular_file(home / "quendo.db"));
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(db.user_version(), latest_schema_version());
  EXPECT_EQ(db.scalar_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.scalar_int("PRAGMA busy_timeout"), 30000);
}

TEST_F(DbTest, HasTableAnswersTablesAndViewsOfTheMainSchemaOnly) {
  Db db = Db::open((dir / "t.db").string());
  db.exec("CREATE TABLE plain_rows (v INTEGER)");
  db.exec("CREATE VIEW plain_view AS SELECT v FROM plain_rows");
  db.exec("CREATE TEMP TABLE scratch_rows (v INTEGER)");
  db.exec("CREATE INDEX plain_rows_v ON plain_rows (v)");
  db.commit();
  struct Case {
    const char* name;
    bool present;
  } cases[] = {{"plain_rows", true}, {"plain_view", true}, {"scratch_rows", false},
               {"plain_rows_v", false}, {"missing_rows", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(db.has_table(c.name), c.present) << c.name;
  db.exec("DROP TABLE plain_rows");
  db.commit();
  EXPECT_FALSE(db.has_table("plain_rows"));
}

TEST_F(DbTest, ProfileFolderLeftOpenIsMadePrivateAgain) {
  const fs::path home = dir / "home" / ".quendo";
  { Db db = open_db(); }
  fs::permissions(home, fs::perms(0755), fs::perm_options::replace);
  { Db db = open_db(); }
  EXPECT_EQ(mode_of(home), 0700u);
}

TEST_F(DbTest, SharedFolderIsNeverLockedDown) {
  // A folder the core merely uses keeps its mode: here a world-writable,
  // sticky one like /tmp, and an ordinary folder under the home folder.
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777), fs::perm_options::replace);
  { Db db = open_db((shared / "q.db").string()); }
  EXPECT_EQ(mode_of(shared), 01777u);
  const fs::path desktop = dir / "home" / "Desktop";
  fs::create_directories(desktop);
  fs::permissions(desktop, fs::perms(0755), fs::perm_options::replace);
  { Db db = open_db((desktop / "q.db").string()); }
  EXPECT_EQ(mode_of(desktop), 0755u);
  // A folder the core creates for the database is private.
  { Db db = open_db((dir / "new" / "q.db").string()); }
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
}

// The database and its side files are private whatever the umask, also in
// a folder the core does not lock down.
TEST_F(DbTest, DatabaseFilesArePrivateInAnOpenFolder) {
  const fs::path open_folder = dir / "home" / "Desktop";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms(0755), fs::perm_options::replace);
  const mode_t old_mask = ::umask(022);
  {
    Db db = open_db((open_folder / "quendo.db").string());
    kv_set(db, "k", "v");
    db.commit();
    for (const char* f : {"quendo.db", "quendo.db-wal", "quendo.db-shm"}) {
      ASSERT_TRUE(fs::exists(open_folder / f)) << f;
      EXPECT_EQ(mode_of(open_folder / f), 0600u) << f;
    }
  }
  ::umask(old_mask);
  EXPECT_EQ(mode_of(open_folder), 0755u);
}

TEST_F(DbTest, PathRungs) {
  setenv("QUENDO_DB", (dir / "env.db").c_str(), 1);
  EXPECT_EQ(kavio::config::resolve_db_path("/x/explicit.db"), "/x/explicit.db");
  EXPECT_EQ(kavio::config::resolve_db_path(), (dir / "env.db").string());
  EXPECT_EQ(kavio::config::resolve_db_path(":memory:"), ":memory:");
  unsetenv("QUENDO_DB");
  EXPECT_EQ(kavio::config::resolve_db_path(), (dir / "home" / ".quendo" / "quendo.db").string());
  EXPECT_EQ(kavio::config::resolve_db_path("~/a.db"), (dir / "home" / "a.db").string());
  EXPECT_FALSE(kavio::config::db_file_exists());
  EXPECT_FALSE(kavio::config::db_file_exists(":memory:"));
}

TEST_F(DbTest, MemoryDatabaseRunsEveryMigrationWithoutFolders) {
  Db db = open_db(":memory:");
  EXPECT_EQ(db.user_version(), latest_schema_version());
  EXPECT_FALSE(fs::exists(dir / "home" / ".quendo"));
}

TEST_F(DbTest, ImplicitTransactionModel) {
  const std::string path = kavio::store::testing::fresh_db_copy(dir);
  Db a = open_db(path);
  Db b = open_db(path);
  a.exec("SELECT 1");
  EXPECT_FALSE(a.in_transaction());   // reads autocommit
  kv_set(a, "k", "v");
  EXPECT_TRUE(a.in_transaction());    // a write opened BEGIN
  EXPECT_EQ(kv_get(b, "k"), std::nullopt);
  a.commit();
  EXPECT_FALSE(a.in_transaction());
  EXPECT_EQ(kv_get(b, "k"), "v");
  kv_set(a, "k", "w");
  a.rollback();
  EXPECT_EQ(kv_get(b, "k"), "v");
  // A script commits an open transaction first.
  kv_set(a, "k2", "x");
  a.execute_script("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  EXPECT_EQ(kv_get(b, "k2"), "x");
  // Closing a connection with an open transaction rolls it back.
  kv_set(a, "k3", "lost");
  a.close();
  EXPECT_EQ(kv_get(b, "k3"), std::nullopt);
}

// SQLite names its temp files etilqs_*; an open statement journal that
// outgrew memory is one of them, held until the transaction ends.
int open_sqlite_temp_files() {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.filename().string().rfind("etilqs_", 0) == 0) ++n;
  }
  return n;
}

// A changing statement inside a transaction keeps a journal (the unique index
// lets it fail half-way). Rows of about 200 bytes: some 18 to a page, each page
// of the table and its index journalled once (4 KiB and its number).
TEST_F(DbTest, AStatementJournalStaysInMemoryUpToItsSpillSizeAndPastItTheStatementStillCompletes) {
  const std::string filler(200, 'a');
  struct Case {
    const char* name;
    int rows;
    bool spills;
  } cases[] = {
      {"about 100 KiB of journal: past SQLite's own 64 KiB, in memory", 220, false},
      {"about 9 MiB of journal: spilled to a temp file", 40000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::to_string(c.rows) + ".db");
    Db db = Db::open(path.string());
    db.execute_script("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE UNIQUE INDEX t_v ON t(v);");
    for (int i = 0; i < c.rows; ++i) db.exec("INSERT INTO t(v) VALUES (?)", {filler + std::to_string(i)});
    db.commit();
    const int before = open_sqlite_temp_files();
    EXPECT_EQ(db.exec("UPDATE t SET v = v || 'b'"), c.rows);
    ASSERT_TRUE(db.in_transaction());
    EXPECT_EQ(open_sqlite_temp_files() > before, c.spills);
    db.exec("UPDATE t SET v = v || 'c' WHERE id = 1");
    db.rollback();
    EXPECT_EQ(open_sqlite_temp_files(), before);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM t WHERE v LIKE '%b'"), 0);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM t"), c.rows);
  }
}

TEST_F(DbTest, GuardsCommitOrRollBack) {
  const std::string path = kavio::store::testing::fresh_db_copy(dir);
  Db db = open_db(path);
  {
    ImmediateTx tx(db);
    kv_set(db, "a", "1");
    tx.commit();
  }
  {
    Tx tx(db);
    kv_set(db, "b", "1");
  }
  EXPECT_EQ(kv_get(db, "a"), "1");
  EXPECT_EQ(kv_get(db, "b"), std::nullopt);
}

TEST_F(DbTest, BusyIsTypedWithExtendedCode) {
  const std::string path = kavio::store::testing::fresh_db_copy(dir);
  Db a = open_db(path);
  Db b = open_db(path);
  a.begin_immediate();
  b.exec("PRAGMA busy_timeout=10");
  try {
    b.begin_immediate();
    FAIL() << "expected busy";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_EQ(e.primary_code(), 5);
    EXPECT_STREQ(e.what(), "database is locked");
  }
  a.rollback();
}

TEST_F(DbTest, RowsByNameAndIndexWithoutConversion) {
  Db db = open_db(":memory:");
  db.execute_script("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT, b BLOB)");
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {7, 2.5, "x", nullptr, Blob{"\x01\x02"}});
  db.commit();
  auto row = db.query_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("i"), 7);
  EXPECT_EQ(std::get<std::int64_t>((*row)[0]), 7);
  EXPECT_DOUBLE_EQ(row->get_double("r"), 2.5);
  EXPECT_EQ(row->get_text("s"), "x");
  EXPECT_TRUE(row->is_null("n"));
  EXPECT_EQ(std::get<Blob>((*row)["b"]).bytes, "\x01\x02");
  // Text stays text: no conversion of "12" to a number on read.
  db.exec("INSERT INTO t(s) VALUES('12')");
  auto s = db.query("SELECT s FROM t WHERE s='12'");
  EXPECT_TRUE(std::holds_alternative<std::string>(s.at(0)["s"]));
  EXPECT_THROW((*row)["nope"], std::out_of_range);
  Stmt st = db.prepare("SELECT :a AS a, @b AS b");
  st.bind("a", 1).bind("@b", "two");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int("a"), 1);
  EXPECT_EQ(st.get_text("b"), "two");
}

// A row's columns read at once are what the reads one by one give, each by
// its storage class; and only on the connection's thread.
TEST_F(DbTest, ColumnsOfARowReadAtOnceKeepTheirStorageClasses) {
  Db db = open_db(":memory:");
  db.execute_script("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT, b BLOB, e TEXT)");
  db.exec("INSERT INTO t VALUES(?,?,?,?,?,?)", {-7, 2.5, std::string("a\0b", 3), nullptr, Blob{"\x01\x02"}, ""});
  db.exec("INSERT INTO t(i, s) VALUES('12', 12)");
  db.commit();
  Stmt st = db.prepare("SELECT i, r, s, n, b, e FROM t ORDER BY rowid");
  ASSERT_TRUE(st.step());
  Stmt::ColumnView v[6];
  st.columns(0, 6, v);
  EXPECT_EQ(v[0].kind, 1u);
  EXPECT_EQ(v[0].i, -7);
  EXPECT_EQ(v[1].kind, 2u);
  EXPECT_DOUBLE_EQ(v[1].d, 2.5);
  EXPECT_EQ(v[2].kind, 3u);
  EXPECT_EQ(v[2].bytes, std::string_view("a\0b", 3));
  EXPECT_EQ(v[3].kind, 0u);
  EXPECT_EQ(v[4].kind, 4u);
  EXPECT_EQ(v[4].bytes, "\x01\x02");
  EXPECT_EQ(v[5].kind, 3u);
  EXPECT_EQ(v[5].bytes, "");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i].kind, st.value_index(i)) << i;
  // The columns' own affinity, as a read one by one would see it; a part of the row.
  ASSERT_TRUE(st.step());
  st.columns(2, 2, v);
  EXPECT_EQ(v[0].kind, 3u);
  EXPECT_EQ(v[0].bytes, "12");
  EXPECT_EQ(v[1].kind, 0u);
  st.columns(0, 1, v);
  EXPECT_EQ(v[0].kind, 1u);
  EXPECT_EQ(v[0].i, 12);
  bool refused = false;
  std::thread([&] {
    try {
      st.columns(0, 1, v);
    } catch (const ThreadMisuse&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

// The integer reads of a column that may be missing, one column per storage
// class and one the row lacks, against what each read gives.
TEST_F(DbTest, IntegerReadsOfAColumnThatMayBeMissing) {
  Db db = open_db(":memory:");
  auto row = db.query_one(
      "SELECT 7 AS i, -2.9 AS r, '42' AS digits, '4x' AS word, '' AS empty, "
      "'1234567890123456789' AS long_digits, NULL AS n, x'01' AS b");
  ASSERT_TRUE(row);
  struct Case {
    const char* column;
    std::optional<std::int64_t> find_int, find_whole, find_count;
  };
  const Case cases[] = {
      {"i", 7, 7, 7},
      {"r", std::nullopt, -2, -2},
      {"digits", std::nullopt, std::nullopt, 42},
      {"word", std::nullopt, std::nullopt, std::nullopt},
      {"empty", std::nullopt, std::nullopt, std::nullopt},
      {"long_digits", std::nullopt, std::nullopt, std::nullopt},
      {"n", std::nullopt, std::nullopt, std::nullopt},
      {"b", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row->find_int(c.column), c.find_int) << c.column;
    EXPECT_EQ(row->find_whole(c.column), c.find_whole) << c.column;
    EXPECT_EQ(row->find_count(c.column), c.find_count) << c.column;
  }
  EXPECT_EQ(row->int_or("i"), 7);
  EXPECT_EQ(row->int_or("n", 3), 3);
  EXPECT_EQ(row->int_or("absent"), 0);
  EXPECT_EQ(row->int_or("absent", -1), -1);
  // A present value of another class is a fault of the caller's, as with get_int.
  EXPECT_THROW(row->int_or("digits"), std::bad_variant_access);
  EXPECT_THROW(row->int_or("r"), std::bad_variant_access);
}

// Rows as JSON keep column order and storage kinds, and a repeated column name
// keeps its first place with the later value, through either reader.
TEST_F(DbTest, RowsAsJsonKeepOrderKindsAndRepeatedNames) {
  Db db = open_db(":memory:");
  db.execute_script("CREATE TABLE t(z INTEGER, a REAL, m TEXT, n TEXT, b BLOB)");
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {3, 3.0, "12", nullptr, Blob{"\x01"}});
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {4, 0.5, "y", "v", nullptr});
  db.commit();
  const std::string all = "SELECT * FROM t ORDER BY z";
  const std::string repeated = "SELECT z AS k, m, a AS k FROM t ORDER BY z";
  for (const auto& sql : {all, repeated}) {
    const auto direct = kavio::store::query_json(db, sql);
    std::vector<nlohmann::ordered_json> via_rows;
    for (const auto& r : db.query(sql)) via_rows.push_back(kavio::store::row_json(r));
    ASSERT_EQ(direct.size(), 2u) << sql;
    for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(direct[i].dump(), via_rows[i].dump()) << sql;
  }
  EXPECT_EQ(kavio::store::query_json(db, all)[0].dump(), R"({"z":3,"a":3.0,"m":"12","n":null,"b":null})");
  EXPECT_EQ(kavio::store::query_json(db, repeated)[1].dump(), R"({"k":0.5,"m":"y"})");
  EXPECT_TRUE(kavio::store::query_json(db, "SELECT * FROM t WHERE z = ?", {9}).empty());
}

// The rows' JSON text written straight from the statement is the compact
// text of query_json's array, byte for byte, and each row is seen as read.
TEST_F(DbTest, RowsAsJsonTextAreTheCompactTextOfTheirArray) {
  Db db = open_db(":memory:");
  db.execute_script("CREATE TABLE t(z INTEGER, a REAL, m TEXT, n TEXT, b BLOB)");
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {3, 3.0, "Caf\u00e9 \"q\"\\\n\t\x01\x7f \U0001F600", nullptr, Blob{"\x01"}});
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {-4, 1e-07, "y", "v", nullptr});
  db.exec("INSERT INTO t VALUES(?,?,?,?,?)", {5, -0.0, "", "1.5e+300", 2.5});
  db.commit();
  for (const std::string sql : {"SELECT * FROM t ORDER BY z", "SELECT z AS k, m, a AS k, n FROM t ORDER BY z",
                                "SELECT * FROM t WHERE z = 9", "SELECT m AS \"\u00e9\"\"q\", z FROM t ORDER BY z"}) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (auto& r : kavio::store::query_json(db, sql)) rows.push_back(std::move(r));
    std::vector<std::string> seen;
    const std::string text = kavio::store::query_json_text(db, sql, {}, [&](const Stmt& st) {
      seen.push_back(kavio::util::compact_json(kavio::store::row_json(st.row())));
    });
    EXPECT_EQ(text, kavio::util::compact_json(rows)) << sql;
    // The same rows in hand (names and values as the statement gives them)
    // are written the same.
    std::vector<std::string> names;
    std::vector<std::vector<Value>> values;
    {
      Stmt st = db.prepare(sql);
      for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
      while (st.step()) {
        auto& row = values.emplace_back();
        for (int i = 0; i < st.column_count(); ++i) row.push_back(st.value(i));
      }
    }
    EXPECT_EQ(kavio::store::rows_json_text(names, values), text) << sql;
    ASSERT_EQ(seen.size(), rows.size()) << sql;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], kavio::util::compact_json(rows[i])) << sql;
  }
  EXPECT_EQ(kavio::store::query_json_text(db, "SELECT z, a FROM t WHERE z = ?", {-4}), R"([{"z":-4,"a":1e-07}])");
  // A text that is not UTF-8 is refused as the writer refuses it.
  db.exec("INSERT INTO t(z, m) VALUES(?, ?)", {6, std::string("\xff")});
  db.commit();
  EXPECT_THROW(kavio::store::query_json_text(db, "SELECT m FROM t WHERE z = 6"), kavio::util::ValueError);
  EXPECT_THROW(kavio::store::rows_json_text({"m"}, {{Value(std::string("\xff"))}}), kavio::util::ValueError);
}

TEST_F(DbTest, ConnectionRefusesAnotherThread) {
  Db db = open_db(":memory:");
  bool refused = false;
  std::thread([&] {
    try {
      db.exec("SELECT 1");
    } catch (const ThreadMisuse&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

TEST_F(DbTest, KvPrefixIsARangeNotAPattern) {
  Db db = open_db(":memory:");
  kv_set(db, "job.last_ok.a_b", "1");
  kv_set(db, "job.last_ok.aXb", "2");
  kv_set(db, "job.last_ok", "3");
  kv_set(db, "job.last_okay", "4");
  kv_set(db, "jobXlast_ok.z", "5");
  auto rows = kv_prefix(db, "job.last_ok.");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "job.last_ok.aXb");
  EXPECT_EQ(rows[1].first, "job.last_ok.a_b");
  EXPECT_EQ(kv_prefix(db, "job.last_ok.a_").size(), 1u);
  EXPECT_TRUE(kv_claim(db, "once", "x"));
  EXPECT_FALSE(kv_claim(db, "once", "y"));
  EXPECT_EQ(kv_get(db, "once"), "x");
  EXPECT_EQ(kv_delete_prefix(db, "job."), 4);
  EXPECT_EQ(like_escape("50%_a\\"), "50\\%\\_a\\\\");
}

TEST_F(DbTest, CorruptFileFailsNamingPathAndWritesNothing) {
  const fs::path p = dir / "bad.db";
  {
    std::ofstream f(p, std::ios::binary);
    f << std::string(4096, 'x');
  }
  try {
    open_db(p.string());
    FAIL();
  } catch (const CorruptDatabase& e) {
    EXPECT_EQ(std::string(e.what()), p.string() + ": file is not a database");
  }
  EXPECT_FALSE(fs::exists(p.string() + "-wal"));
  EXPECT_FALSE(fs::exists(p.string() + "-shm"));
  EXPECT_EQ(fs::file_size(p), 4096u);
}

// ---------------------------------------------------------------- diagnostic

struct DiagCase {
  const char* name;
  std::vector<std::pair<const char*, double>> steps;   // statement, clock after it
  int lines;
};

class DiagnosticTest : public ::testing::TestWithParam<DiagCase> {};

TEST_P(DiagnosticTest, Reports) {
  const DiagCase& c = GetParam();
  Db db = Db::open(":memory:");
  db.execute_script("CREATE TABLE t(x)");
  double now = 100.0;
  std::vector<std::string> lines;
  install_transaction_diagnostic(db, {[&] { return now; }, [&](const std::string& l) { lines.push_back(l); }});
  for (const auto& [sql, advance] : c.steps) {
    db.exec(sql);
    now += advance;
  }
  EXPECT_EQ(static_cast<int>(lines.size()), c.lines) << c.name;
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("Long SQLite writer transaction: pid=", 0), 0u);
    EXPECT_NE(l.find(" elapsed_seconds="), std::string::npos);
    EXPECT_NE(l.find(" begin_stack="), std::string::npos);
    EXPECT_NE(l.find(" first_write_stack="), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticTest,
    ::testing::Values(
        DiagCase{"write 1.2s", {{"BEGIN", 0}, {"INSERT INTO t VALUES(1)", 1.2}, {"COMMIT", 0}}, 1},
        DiagCase{"read 5s", {{"BEGIN", 0}, {"SELECT * FROM t", 5}, {"COMMIT", 0}}, 0},
        DiagCase{"write 0.9s", {{"BEGIN", 0}, {"INSERT INTO t VALUES(1)", 0.9}, {"COMMIT", 0}}, 0},
        DiagCase{"savepoint",
                 {{"SAVEPOINT a", 0}, {"INSERT INTO t VALUES(1)", 0}, {"SAVEPOINT b", 0}, {"RELEASE b", 2},
                  {"RELEASE a", 0}},
                 1},
        DiagCase{"rollback to",
                 {{"BEGIN", 0}, {"SAVEPOINT s", 0}, {"INSERT INTO t VALUES(1)", 2}, {"ROLLBACK TO s", 0}},
                 0},
        DiagCase{"bare write", {{"INSERT INTO t VALUES(1)", 1.5}, {"SELECT 1", 0}}, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DiagnosticBareWrite, ImplicitTransactionEndsAtCommit) {
  Db db = Db::open(":memory:");
  db.execute_script("CREATE TABLE t(x)");
  double now = 0;
  std::vector<std::string> lines;
  install_transaction_diagnostic(db, {[&] { return now; }, [&](const std::string& l) { lines.push_back(l); }});
  db.exec("INSERT INTO t VALUES(1)");   // the layer's implicit BEGIN, then the write
  now = 2.0;
  db.commit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.at(0).find("elapsed_seconds=2.000"), std::string::npos);
  // Both places are named after the fact, from where the statements ran: this program.
  const std::string& l = lines.at(0);
  const auto first_write = l.find(" first_write_stack=");
  ASSERT_NE(first_write, std::string::npos);
  EXPECT_NE(l.substr(0, first_write).find("store_test:0x"), std::string::npos) << l;
  EXPECT_NE(l.find("store_test:0x", first_write), std::string::npos) << l;
  // A test's stack is deeper than the ten frames a place names: each names ten.
  auto frames = [](const std::string& chain) {
    std::size_t n = 1;
    for (auto at = chain.find(" > "); at != std::string::npos; at = chain.find(" > ", at + 3)) ++n;
    return n;
  };
  const auto begin = l.find(" begin_stack=");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(frames(l.substr(begin, first_write - begin)), 10u) << l;
  EXPECT_EQ(frames(l.substr(first_write)), 10u) << l;
}

// The layer's own BEGIN and the write it was opened for run from one place,
// named twice; a write the watch does not count (its first word is WITH)
// leaves the BEGIN's place to be taken where its step returns, and the first
// counted write is named from where it ran.
TEST(DiagnosticBareWrite, TheLayersBeginIsNamedWhereItsWriteRan) {
  Db db = Db::open(":memory:");
  db.execute_script("CREATE TABLE t(x)");
  double now = 0;
  std::vector<std::string> lines;
  install_transaction_diagnostic(db, {[&] { return now; }, [&](const std::string& l) { lines.push_back(l); }});
  auto stacks = [](const std::string& l) {
    const auto begin = l.find(" begin_stack="), first_write = l.find(" first_write_stack=");
    EXPECT_NE(begin, std::string::npos) << l;
    EXPECT_NE(first_write, std::string::npos) << l;
    return std::make_pair(l.substr(begin + 13, first_write - begin - 13), l.substr(first_write + 19));
  };
  db.exec("INSERT INTO t VALUES(1)");
  now = 2.0;
  db.commit();
  ASSERT_EQ(lines.size(), 1u);
  const auto [begin, write] = stacks(lines[0]);
  EXPECT_NE(begin.find("store_test:0x"), std::string::npos) << lines[0];
  EXPECT_EQ(begin, write);

  lines.clear();
  db.exec("WITH v(x) AS (SELECT 2) INSERT INTO t SELECT x FROM v");
  db.exec("INSERT INTO t VALUES(3)");
  now = 4.5;
  db.commit();
  ASSERT_EQ(lines.size(), 1u);
  const auto [with_begin, later_write] = stacks(lines[0]);
  EXPECT_NE(with_begin.find("store_test:0x"), std::string::npos) << lines[0];
  EXPECT_NE(later_write.find("store_test:0x"), std::string::npos) << lines[0];
  EXPECT_NE(with_begin, later_write) << "the first counted write ran from another place";

  // An explicit BEGIN is named where it ran, not where the write did.
  lines.clear();
  db.begin();
  db.exec("INSERT INTO t VALUES(4)");
  now = 6.0;
  db.commit();
  ASSERT_EQ(lines.size(), 1u);
  const auto [own_begin, own_write] = stacks(lines[0]);
  EXPECT_NE(own_begin, own_write);
}

TEST(DiagnosticLine, HoldsItsForm) {
  Db db = Db::open(":memory:");
  db.execute_script("CREATE TABLE t(x)");
  double now = 10;
  std::vector<std::string> lines;
  install_transaction_diagnostic(db, {[&] { return now; }, [&](const std::string& l) { lines.push_back(l); }});
  db.begin();
  now = 10.25;
  db.exec("UPDATE t SET x = 1");
  now = 11.5;
  db.commit();
  ASSERT_EQ(lines.size(), 1u);
  // Ten frames a chain, each <module>:<offset>:<function>, outermost first.
  const std::string frame = "[^ :>]+:0x[0-9a-f]+:[^ >]+";
  const std::string chain = frame + "( > " + frame + "){9}";
  const std::regex form("Long SQLite writer transaction: pid=" + std::to_string(::getpid()) +
                        " elapsed_seconds=1\\.500 begin_stack=" + chain + " first_write_stack=" + chain);
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

}  // namespace

namespace {

TEST_F(DbTest, HasTableSeesTablesViewsAndTablesAnotherConnectionCreated) {
  const std::string path = (dir / "tables.db").string();
  Db a = Db::open(path);
  a.exec("CREATE TABLE kept(x)");
  a.exec("CREATE VIEW kept_view AS SELECT x FROM kept");
  a.commit();
  const struct {
    const char* name;
    bool present;
  } cases[] = {{"kept", true}, {"kept_view", true}, {"missing", false}, {"sqlite_master", false}};
  for (const auto& c : cases) EXPECT_EQ(a.has_table(c.name), c.present) << c.name;

  // A table created after this connection loaded its schema, and after it
  // found the name absent, is still seen.
  EXPECT_FALSE(a.has_table("later"));
  Db b = Db::open(path);
  b.exec("CREATE TABLE later(y)");
  b.commit();
  EXPECT_TRUE(a.has_table("later"));
  b.close();

  // This connection's own changes after a miss: a view, one rolled back to a
  // savepoint, and a view made once the cookie came back to the same value.
  EXPECT_FALSE(a.has_table("own_view"));
  EXPECT_FALSE(a.has_table("gone_view"));
  a.exec("CREATE VIEW own_view AS SELECT x FROM kept");
  a.commit();
  EXPECT_TRUE(a.has_table("own_view"));
  a.begin();
  a.exec("SAVEPOINT s");
  a.exec("CREATE VIEW gone_view AS SELECT x FROM kept");
  EXPECT_TRUE(a.has_table("gone_view"));
  EXPECT_FALSE(a.has_table("back_view"));
  a.exec("ROLLBACK TO s");
  a.exec("RELEASE s");
  a.exec("CREATE VIEW back_view AS SELECT x FROM kept");
  EXPECT_TRUE(a.has_table("back_view"));
  EXPECT_FALSE(a.has_table("gone_view"));
  a.rollback();
  EXPECT_FALSE(a.has_table("back_view"));
  a.close();
}

// A view found once is remembered, but never past a change of the schema:
// one dropped here or by another connection, one made in a rolled-back
// transaction though the cookie came back to the value it was seen under.
TEST_F(DbTest, HasTableForgetsViewsTheSchemaNoLongerHolds) {
  const std::string path = (dir / "views.db").string();
  Db a = Db::open(path);
  a.exec("CREATE TABLE base(x)");
  a.exec("CREATE VIEW seen_view AS SELECT x FROM base");
  a.exec("CREATE VIEW other_view AS SELECT x FROM base");
  a.commit();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(a.has_table("seen_view"));
    EXPECT_TRUE(a.has_table("other_view"));
  }
  a.exec("DROP VIEW seen_view");
  a.commit();
  EXPECT_FALSE(a.has_table("seen_view"));
  EXPECT_TRUE(a.has_table("other_view"));

  Db b = Db::open(path);
  b.exec("DROP VIEW other_view");
  b.commit();
  EXPECT_FALSE(a.has_table("other_view"));

  a.begin();
  a.exec("CREATE VIEW brief_view AS SELECT x FROM base");
  EXPECT_TRUE(a.has_table("brief_view"));
  a.rollback();
  b.exec("CREATE TABLE unrelated(y)");   // the cookie reaches brief_view's value again
  b.commit();
  EXPECT_FALSE(a.has_table("brief_view"));

  a.begin();
  a.exec("SAVEPOINT s");
  a.exec("CREATE VIEW saved_view AS SELECT x FROM base");
  EXPECT_TRUE(a.has_table("saved_view"));
  a.exec("ROLLBACK TO s");
  a.exec("RELEASE s");
  a.exec("CREATE TABLE also_unrelated(z)");
  EXPECT_FALSE(a.has_table("saved_view"));
  a.rollback();
  b.close();
  a.close();
}

// Statements are compiled once per connection and handed out again reset:
// no binding, step or schema of an earlier use shows through, two live uses
// of one text are two statements, and a closed connection is fully closed.
TEST_F(DbTest, ReusedStatementsStartFreshAndCloseWithTheirConnection) {
  const std::string path = (dir / "reuse.db").string();
  {
    Db db = Db::open(path);
    db.exec("CREATE TABLE t(x)");
    db.exec("INSERT INTO t(x) VALUES (1), (2), (3)");
    db.commit();

    {
      Stmt st = db.prepare("SELECT ? AS v");
      st.bind(1, std::int64_t{5});
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.get_int(0), 5);
    }
    {
      Stmt st = db.prepare("SELECT ? AS v");
      ASSERT_TRUE(st.step());
      EXPECT_TRUE(st.is_null(0));   // the earlier binding is gone
    }

    // One text, two live statements: an inner loop over the same query.
    const std::string all = "SELECT x FROM t ORDER BY x";
    int pairs = 0;
    Stmt outer = db.prepare(all);
    while (outer.step()) {
      Stmt inner = db.prepare(all);
      while (inner.step()) ++pairs;
    }
    EXPECT_EQ(pairs, 9);

    // A statement left mid-way starts again from the first row.
    {
      Stmt st = db.prepare(all);
      ASSERT_TRUE(st.step());
    }
    {
      Stmt st = db.prepare(all);
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.get_int(0), 1);
    }

    // A changed schema is seen by the statement handed out again.
    EXPECT_EQ(db.prepare("SELECT * FROM t").column_count(), 1);
    db.exec("ALTER TABLE t ADD COLUMN y");
    db.commit();
    EXPECT_EQ(db.prepare("SELECT * FROM t").column_count(), 2);
    // However the schema statement is written: case, blanks, comments before it.
    int columns = 2;
    for (const char* alter : {"alter table t add column a", "\n\t\f ALTER TABLE t ADD COLUMN b",
                              "/* wider */ ALTER TABLE t ADD COLUMN c", "-- wider\nALTER TABLE t ADD COLUMN d"}) {
      db.exec(alter);
      db.commit();
      EXPECT_EQ(db.prepare("SELECT * FROM t").column_count(), ++columns) << alter;
    }

    // A changing statement handed out again still opens its transaction.
    db.exec("INSERT INTO t(x) VALUES (4)");
    EXPECT_TRUE(db.in_transaction());
    db.rollback();
    db.exec("INSERT INTO t(x) VALUES (4)");
    EXPECT_TRUE(db.in_transaction());
    db.commit();
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM t"), 4);
  }
  // The last close of a WAL database checkpoints and removes the log, which
  // it does only when no statement of the connection is left.
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

// The statements of the connection whose text is exactly `sql`.
std::vector<sqlite3_stmt*> statements_of(Db& db, const std::string& sql) {
  std::vector<sqlite3_stmt*> out;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st))
    if (sql == sqlite3_sql(st)) out.push_back(st);
  return out;
}

TEST_F(DbTest, TransactionStatementsAreCompiledOnceAndFailAsTheirTextWould) {
  const std::string path = (dir / "control.db").string();
  {
    Db db = Db::open(path);
    db.exec("CREATE TABLE p(id INTEGER PRIMARY KEY)");
    db.exec("CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    db.commit();
    for (int i = 0; i < 3; ++i) {
      db.begin_immediate();
      db.exec("INSERT INTO p(id) VALUES (?)", {i});
      db.commit();
      db.exec("INSERT INTO p(id) VALUES (?)", {10 + i});   // the implicit BEGIN
      db.rollback();
    }
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM p"), 3);
    for (const char* sql : {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"}) {
      const auto kept = statements_of(db, sql);
      ASSERT_EQ(kept.size(), 1u) << sql;
      EXPECT_EQ(sqlite3_stmt_status(kept[0], SQLITE_STMTSTATUS_RUN, 0), 3) << sql;
    }

    // A failure of the kept statement is the failure of its text run afresh:
    // the same code and message, and the transaction in the same state.
    Db raw = Db::open(path);
    const auto failure_of = [](Db& con, const std::function<void()>& run) {
      try {
        run();
      } catch (const SqliteError& e) {
        return std::make_pair(e.extended_code(), std::string(e.what()));
      }
      return std::make_pair(0, std::string("no failure"));
    };
    const auto raw_exec = [&raw](const char* sql) {
      const int rc = sqlite3_exec(raw.handle(), sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) throw SqliteError(sqlite3_extended_errcode(raw.handle()), sqlite3_errmsg(raw.handle()));
    };
    // One writer at a time: each case runs through the layer, then as text.
    db.begin();
    const auto nested = failure_of(db, [&] { db.begin_immediate(); });
    db.rollback();
    raw_exec("BEGIN");
    EXPECT_EQ(nested, failure_of(raw, [&] { raw_exec("BEGIN IMMEDIATE"); }));
    raw_exec("ROLLBACK");
    EXPECT_EQ(nested.second, "cannot start a transaction within a transaction");

    // A deferred foreign key fails the COMMIT and leaves the transaction open.
    db.exec("INSERT INTO c(p) VALUES (99)");
    const auto refused = failure_of(db, [&] { db.commit(); });
    EXPECT_TRUE(db.in_transaction());
    db.exec("INSERT INTO p(id) VALUES (99)");
    db.commit();   // the same kept COMMIT, run again after its failure
    EXPECT_FALSE(db.in_transaction());
    raw_exec("BEGIN");
    raw_exec("INSERT INTO c(p) VALUES (98)");
    EXPECT_EQ(refused, failure_of(raw, [&] { raw_exec("COMMIT"); }));
    EXPECT_FALSE(sqlite3_get_autocommit(raw.handle()));
    raw_exec("ROLLBACK");
    EXPECT_EQ(refused.first, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM c"), 1);
  }
  EXPECT_FALSE(fs::exists(path + "-wal"));   // the kept statements went with their connections
}


// ---------------------------------------------------------------- kept connections

// A temporary table lives as long as its connection and is seen by it alone:
// it tells one connection from another whatever address each one has.
void mark(Db& db, const std::string& name) { db.exec("CREATE TEMP TABLE IF NOT EXISTS " + name + "(x)"); }
bool marked(Db& db, const std::string& name) {
  return db.scalar_int("SELECT 1 FROM temp.sqlite_master WHERE name = ?", {name}).has_value();
}

TEST_F(DbTest, KeptConnectionIsRolledBackAndReusedAfterAThrowInsideATransaction) {
  const std::string path = (dir / "kept.db").string();
  try {
    Db con = kept_db(path);
    mark(con, "first");
    con.begin_immediate();
    kv_set(con, "half", "done");
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  {
    Db con = kept_db(path);
    EXPECT_TRUE(marked(con, "first"));
    EXPECT_FALSE(con.in_transaction());
    EXPECT_FALSE(kv_get(con, "half"));
    kv_set(con, "whole", "1");
    con.commit();
  }
  // The write lock went with the rollback: another connection writes at once.
  Db other = Db::open(path);
  other.exec("PRAGMA busy_timeout = 200");
  other.begin_immediate();
  kv_set(other, "other", "1");
  other.commit();

  // A lease closed with a statement mid-step hands back no read snapshot:
  // the next lease sees what was committed since.
  {
    Db con = kept_db(path);
    Stmt st = con.prepare("SELECT key FROM sys_kv ORDER BY key");
    ASSERT_TRUE(st.step());
    con.close();
    kv_set(other, "later", "1");
    other.commit();
  }
  Db con = kept_db(path);
  EXPECT_TRUE(marked(con, "first"));
  EXPECT_EQ(kv_get(con, "later"), "1");
  EXPECT_EQ(kv_get(con, "whole"), "1");

  // A lease taken while one is out is a connection of its own, and both are
  // kept: the same nesting later finds the two of them.
  {
    Db nested = kept_db(path);
    EXPECT_FALSE(marked(nested, "first"));
    mark(nested, "second");
    EXPECT_EQ(kv_get(nested, "whole"), "1");
  }
  con.close();
  Db outer = kept_db(path);
  Db inner = kept_db(path);
  EXPECT_TRUE(marked(outer, "first"));
  EXPECT_TRUE(marked(inner, "second"));
  // A third lease is a third connection, and at most two wait per path.
  {
    Db third = kept_db(path);
    EXPECT_FALSE(marked(third, "first") || marked(third, "second"));
    mark(third, "third");
  }
  inner.close();
  outer.close();
  const auto any_mark = [](Db& db) { return marked(db, "first") || marked(db, "second") || marked(db, "third"); };
  Db a = kept_db(path);
  Db b = kept_db(path);
  Db c = kept_db(path);
  EXPECT_TRUE(any_mark(a));
  EXPECT_TRUE(any_mark(b));
  EXPECT_FALSE(any_mark(c));
}

// The memory the connection's parsed schema holds: none until a statement
// needs the schema, none again once something made SQLite drop it.
int schema_bytes(Db& db) {
  int now = 0, high = 0;
  EXPECT_EQ(sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_SCHEMA_USED, &now, &high, 0), SQLITE_OK);
  return now;
}

TEST_F(DbTest, KeptConnectionParsesTheSchemaOnceForManyUnitsOfWork) {
  const std::string path = kavio::store::testing::fresh_db_copy(dir);
  const std::uint64_t opened = connections_opened();
  {
    Db con = kept_db(path);
    EXPECT_EQ(schema_bytes(con), 0);   // an open checks the version without the schema
    (void)con.query_one("SELECT key FROM sys_kv LIMIT 1");
    EXPECT_GT(schema_bytes(con), 0);
  }
  // Units of work as the window's requests are: a write committed, a busy
  // wait set for the request, a table looked for that is not there, a
  // statement that fails, a handler that throws inside its transaction, a
  // lease taken inside another. Each starts on the schema the first parsed.
  int parses = 0;
  for (int unit = 0; unit < 12; ++unit) {
    try {
      Db con = kept_db(path);
      if (schema_bytes(con) == 0) ++parses;
      con.query("PRAGMA busy_timeout = 5000");
      EXPECT_FALSE(con.has_table("no_such_table_" + std::to_string(unit % 3)));
      kv_set(con, "unit", std::to_string(unit));
      switch (unit % 4) {
        case 0:
          con.commit();
          break;
        case 1:
          EXPECT_FALSE(kv_claim(con, "unit", "again"));
          con.commit();
          break;
        case 2:
          throw std::runtime_error("handler failed");
        case 3: {
          con.commit();
          Db nested = kept_db(path);
          if (unit > 3 && schema_bytes(nested) == 0) ++parses;
          EXPECT_EQ(kv_get(nested, "unit"), std::to_string(unit));
          break;
        }
      }
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(parses, 0);
  Db con = kept_db(path);
  EXPECT_GT(schema_bytes(con), 0);
  EXPECT_EQ(kv_get(con, "unit"), "11");
  // The first connection and the one the nested leases share.
  EXPECT_EQ(connections_opened() - opened, 2u);
}

TEST_F(DbTest, KeptConnectionThatMetABusyLockKeepsItsSettings) {
  const std::string path = (dir / "busy.db").string();
  Db holder = open_db(path);
  {
    Db con = kept_db(path);
    mark(con, "kept");
    con.exec("PRAGMA busy_timeout = 50");
    holder.begin_immediate();
    try {
      con.begin_immediate();
      FAIL() << "the lock is held";
    } catch (const SqliteError& e) {
      EXPECT_TRUE(e.is_busy());
    }
    holder.rollback();
  }
  Db con = kept_db(path);
  EXPECT_TRUE(marked(con, "kept"));
  EXPECT_EQ(con.scalar_int("PRAGMA busy_timeout"), BUSY_TIMEOUT_MS);
  con.begin_immediate();
  con.rollback();
}

TEST_F(DbTest, KeptConnectionReprepareAfterAnotherConnectionMigrates) {
  const std::string path = (dir / "migrated.db").string();
  const std::string all = "SELECT * FROM sys_kv";
  {
    Db con = kept_db(path);
    mark(con, "kept");
    EXPECT_EQ(con.prepare(all).column_count(), 2);   // now kept on the connection
  }
  const int next = latest_schema_version() + 1;
  std::thread([&] {
    Db other = Db::open(path);
    const std::string script =
        "ALTER TABLE sys_kv ADD COLUMN note TEXT;\nPRAGMA user_version = " + std::to_string(next) + ";\n";
    EXPECT_EQ(apply_migrations(other, {Migration{next, "extra.sql", script}}), 1);
  }).join();
  Db con = kept_db(path);
  EXPECT_TRUE(marked(con, "kept"));
  EXPECT_EQ(con.user_version(), next);
  Stmt st = con.prepare(all);
  EXPECT_EQ(st.column_count(), 3);
  EXPECT_EQ(st.column_name(2), "note");
  con.exec("INSERT INTO sys_kv(key, value, note) VALUES ('k', 'v', 'n')");
  con.commit();
  EXPECT_EQ(con.scalar_text("SELECT note FROM sys_kv WHERE key = 'k'"), "n");
}

TEST_F(DbTest, KeptConnectionOnAReplacedFileIsDroppedAndOpenedAnew) {
  const std::string path = (dir / "replaced.db").string();
  {
    Db con = kept_db(path);
    mark(con, "old");
    kv_set(con, "which", "old");
    con.commit();
  }
  // A restore: another database moved over the path, its logs gone.
  const std::string fresh = (dir / "fresh.db").string();
  {
    Db other = open_db(fresh);
    kv_set(other, "which", "new");
    other.commit();
  }
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  fs::rename(fresh, path);
  {
    Db con = kept_db(path);
    EXPECT_FALSE(marked(con, "old"));
    EXPECT_EQ(kv_get(con, "which"), "new");
    kv_set(con, "after", "1");
    con.commit();
  }
  close_kept_connections();
  {
    Db check = Db::open(path);
    EXPECT_EQ(kv_get(check, "which"), "new");
    EXPECT_EQ(kv_get(check, "after"), "1");
  }

  // A file that is no database: the reopen's error reaches the caller.
  (void)kept_db(path);
  {
    std::ofstream f(dir / "junk.db", std::ios::binary);
    f << std::string(4096, 'x');
  }
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  fs::rename(dir / "junk.db", path);
  try {
    (void)kept_db(path);
    FAIL() << "a corrupt file was kept";
  } catch (const CorruptDatabase& e) {
    EXPECT_EQ(std::string(e.what()), path + ": file is not a database");
  }
}

TEST_F(DbTest, KeptConnectionClosesWhenItsThreadEnds) {
  const std::string path = (dir / "thread.db").string();
  std::thread([&] {
    Db con = kept_db(path);
    kv_set(con, "k", "v");
    con.commit();
    con.close();
    EXPECT_TRUE(fs::exists(path + "-wal"));   // still open, kept
  }).join();
  // The last connection's close checkpointed and removed the log.
  EXPECT_FALSE(fs::exists(path + "-wal"));
  // In-memory databases are never kept: each lease is a database of its own.
  {
    Db a = kept_db(std::string(kavio::config::MEMORY_DB));
    mark(a, "memory");
  }
  Db b = kept_db(std::string(kavio::config::MEMORY_DB));
  EXPECT_FALSE(marked(b, "memory"));
}

}  // namespace

namespace {

TEST_F(DbTest, TallyCountsOpensThatParseTheSchemaAndCommitsThatWrite) {
  const std::string path = (dir / "tally.db").string();
  const std::uint64_t opened = connections_opened(), commits = commits_made();
  {
    Db con = kept_db(path);   // a fresh database: the migrations commit too
    EXPECT_EQ(connections_opened() - opened, 1u);
  }
  const std::uint64_t after_open = commits_made();
  {
    Db con = kept_db(path);   // the kept one again: no open, no parse
    EXPECT_EQ(connections_opened() - opened, 1u);
    kv_set(con, "a", "1");
    kv_set(con, "b", "2");
    con.commit();   // two writes, one commit
    EXPECT_EQ(commits_made() - after_open, 1u);
    (void)kv_get(con, "a");   // reads commit nothing
    con.begin_immediate();
    (void)kv_get(con, "b");
    con.commit();
    kv_set(con, "c", "3");
    con.rollback();
    EXPECT_EQ(commits_made() - after_open, 1u);
  }
  Db bare = Db::open(path);   // a bare connection: counted commits, no open_db
  kv_set(bare, "d", "4");
  bare.commit();
  EXPECT_EQ(commits_made() - after_open, 2u);
  EXPECT_EQ(connections_opened() - opened, 1u);
  EXPECT_GE(after_open - commits, 1u);
}

// Run by the test below as a process of its own, which appends its tally as
// it exits.
TEST(DbTallyChild, DISABLED_OpensAndCommits) {
  const char* path = std::getenv("KAVIO_TALLY_TEST_DB");
  ASSERT_TRUE(path);
  Db con = open_db(std::string(path));
  kv_set(con, "pid", std::to_string(::getpid()));   // a change each run: a commit that writes
  con.commit();
}

// A process of its own that never opens a store.
TEST(DbTallyChild, DISABLED_NeverOpens) { SUCCEED(); }

TEST_F(DbTest, TallyIsAppendedAtExitWhereTheEnvironmentAsks) {
  const fs::path tally = dir / "tally.txt";
  const std::string db_env = "KAVIO_TALLY_TEST_DB=" + (dir / "tally-exit.db").string();
  const std::string tally_env = "KAVIO_STORE_TALLY=" + tally.string();
  const auto child = [&](const std::string& test = "DISABLED_OpensAndCommits") {
    std::vector<std::string> args = {"store_test", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=DbTallyChild." + test};
    std::vector<std::string> env = {db_env, tally_env, "HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(child());
  ASSERT_TRUE(child());
  std::ifstream in(tally);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Appended, one line per process: the first one migrated the new file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "store_test opened=1 commits=1 synced=1");
  EXPECT_EQ(lines[0].rfind("store_test opened=1 commits=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(mode_of(tally), 0600u);
  // A program that never opened the store is counted too, with nothing.
  ASSERT_TRUE(child("DISABLED_NeverOpens"));
  std::ifstream again(tally);
  lines.clear();
  for (std::string line; std::getline(again, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "store_test opened=0 commits=0 synced=0");
}

TEST_F(DbTest, AReadSnapshotSeesOneStateAndEndsAsAutocommitWould) {
  const std::string path = (dir / "snap.db").string();
  Db a = Db::open(path), b = Db::open(path);
  a.exec("CREATE TABLE t(x)");
  a.exec("INSERT INTO t VALUES (1)");
  a.commit();
  const auto rows = [](Db& con) { return con.scalar_int("SELECT COUNT(*) FROM t").value_or(-1); };
  {
    ReadSnapshot snap(a);
    EXPECT_TRUE(a.in_transaction());
    EXPECT_EQ(rows(a), 1);
    b.exec("INSERT INTO t VALUES (2)");
    b.commit();
    EXPECT_EQ(rows(a), 1);   // the state its first read saw
    snap.end();
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(rows(a), 2);
  }
  // A write inside it (a caller that should not) is kept, as autocommit keeps it.
  {
    ReadSnapshot snap(a);
    a.exec("INSERT INTO t VALUES (3)");
  }
  EXPECT_FALSE(a.in_transaction());
  EXPECT_EQ(rows(b), 3);
  // The caller's own transaction is left to it, open and uncommitted.
  a.begin();
  a.exec("INSERT INTO t VALUES (4)");
  {
    ReadSnapshot snap(a);
    snap.end();
  }
  EXPECT_TRUE(a.in_transaction());
  EXPECT_EQ(rows(b), 3);
  a.rollback();
  EXPECT_EQ(rows(a), 3);
}

// Commits under a DeferredSync wait for no sync yet are committed at once;
// finishing syncs the log once for all of them, and only when one wrote.
TEST_F(DbTest, DeferredCommitsAreSyncedOnceWhenTheScopeFinishes) {
  kavio::store::testing::SyncCounter syncs;
  const std::string path = (dir / "deferred.db").string();
  Db a = Db::open(path), b = Db::open(path);
  a.exec("CREATE TABLE t(x)");
  a.commit();
  const auto level = a.scalar_int("PRAGMA synchronous").value_or(-1);
  ASSERT_GT(level, 1) << "a file connection syncs its commits";
  const auto rows = [&b] { return b.scalar_int("SELECT COUNT(*) FROM t").value_or(-1); };

  syncs.reset();
  a.exec("INSERT INTO t VALUES (0)");
  a.commit();
  ASSERT_EQ(syncs.log_syncs(), 1) << "the counter sees a commit's own sync";

  syncs.reset();
  {
    DeferredSync one(a);
    EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), 1);
    for (int i = 1; i <= 3; ++i) {
      a.exec("INSERT INTO t VALUES (?)", {i});
      a.commit();
      EXPECT_EQ(rows(), 1 + i) << "each commit is there for others at once";
    }
    EXPECT_EQ(syncs.log_syncs(), 0);
    // A second scope inside leaves the first to sync.
    {
      DeferredSync inner(a);
      a.exec("INSERT INTO t VALUES (4)");
      a.commit();
      inner.finish();
      EXPECT_EQ(syncs.log_syncs(), 0);
    }
    one.finish();
    EXPECT_EQ(syncs.log_syncs(), 1);
    EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), level);
    one.finish();
    EXPECT_EQ(syncs.log_syncs(), 1) << "a second finish does nothing";
  }
  EXPECT_EQ(syncs.log_syncs(), 1);

  // Reads and empty commits write nothing to the log: nothing to sync.
  syncs.reset();
  {
    DeferredSync idle(a);
    rows();
    (void)a.scalar_int("SELECT COUNT(*) FROM t");
    a.begin_immediate();
    a.commit();
  }
  EXPECT_EQ(syncs.log_syncs(), 0);
  EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), level);

  // Leaving by an exception still syncs what was committed.
  syncs.reset();
  try {
    DeferredSync unwinding(a);
    a.exec("INSERT INTO t VALUES (5)");
    a.commit();
    throw std::runtime_error("later work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(syncs.log_syncs(), 1);
  EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), level);

  // A sync that fails is reported, and the level is restored all the same.
  syncs.reset();
  {
    DeferredSync failing(a);
    a.exec("INSERT INTO t VALUES (50)");
    a.commit();
    syncs.fail_log_syncs(true);
    try {
      failing.finish();
      ADD_FAILURE() << "a failed sync reports nothing";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.extended_code(), SQLITE_IOERR_FSYNC);
    }
    syncs.fail_log_syncs(false);
  }
  EXPECT_EQ(syncs.log_syncs(), 1) << "leaving after a finish does not sync again";
  EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), level);
  a.exec("DELETE FROM t WHERE x = 50");
  a.commit();

  // A connection that does not wait for the disk is left as it is.
  a.scalar_text("PRAGMA synchronous = OFF");
  syncs.reset();
  {
    DeferredSync off(a);
    a.exec("INSERT INTO t VALUES (6)");
    a.commit();
    off.finish();
  }
  EXPECT_EQ(syncs.log_syncs(), 0);
  EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), 0);
  EXPECT_EQ(rows(), 7);
}

// Code about to act outside the machine makes the deferred commits before it
// durable: one sync for what was written since the last one, the scope still
// open after it; with nothing new written, or no scope open, it syncs nothing.
// The store's tally counts what reached the disk.
TEST_F(DbTest, DeferredCommitsAreSyncedBeforeAnOutsideAct) {
  kavio::store::testing::SyncCounter syncs;
  const std::string path = (dir / "fence.db").string();
  Db a = Db::open(path);
  a.exec("CREATE TABLE t(x)");
  a.commit();
  const auto level = a.scalar_int("PRAGMA synchronous").value_or(-1);
  const auto commits = kavio::store::commits_made();
  const auto synced = kavio::store::synced_commits();

  syncs.reset();
  kavio::store::sync_deferred_commits();
  EXPECT_EQ(syncs.log_syncs(), 0) << "no scope open: nothing to sync";
  {
    DeferredSync one(a);
    kavio::store::sync_deferred_commits();
    EXPECT_EQ(syncs.log_syncs(), 0) << "nothing written yet";
    for (int i = 0; i < 3; ++i) {
      a.exec("INSERT INTO t VALUES (?)", {i});
      a.commit();
    }
    kavio::store::sync_deferred_commits();
    EXPECT_EQ(syncs.log_syncs(), 1);
    kavio::store::sync_deferred_commits();
    EXPECT_EQ(syncs.log_syncs(), 1) << "nothing written since the last sync";
    EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), 1) << "the scope stays open";
    a.exec("INSERT INTO t VALUES (3)");
    a.commit();
    EXPECT_EQ(syncs.log_syncs(), 1);
    one.finish();
    EXPECT_EQ(syncs.log_syncs(), 2);
    kavio::store::sync_deferred_commits();
    EXPECT_EQ(syncs.log_syncs(), 2) << "a finished scope leaves nothing to sync";
  }
  EXPECT_EQ(a.scalar_int("PRAGMA synchronous"), level);
  EXPECT_EQ(kavio::store::commits_made() - commits, 4u);
  EXPECT_EQ(kavio::store::synced_commits() - synced, 2u);

  // A failed sync is reported and leaves the commits waiting for the next.
  syncs.reset();
  {
    DeferredSync failing(a);
    a.exec("INSERT INTO t VALUES (4)");
    a.commit();
    syncs.fail_log_syncs(true);
    EXPECT_THROW(kavio::store::sync_deferred_commits(), SqliteError);
    syncs.fail_log_syncs(false);
    failing.finish();
  }
  EXPECT_EQ(syncs.log_syncs(), 2) << "the finish syncs what the failed sync left";
}

// One transaction for a run of units: each unit's commit keeps its writes for
// the one commit, its rollback undoes its own writes alone, and callers see
// their own transactions as before; another connection sees nothing until
// the held transaction commits, before an outside act or at the finish.
TEST_F(DbTest, OneTransactionCommitsItsUnitsOnce) {
  const std::string path = (dir / "one.db").string();
  Db a = Db::open(path), b = Db::open(path);
  a.exec("CREATE TABLE t(x)");
  a.commit();
  auto seen = [&] { return b.scalar_int("SELECT COUNT(*) FROM t").value_or(-1); };
  const auto commits = kavio::store::commits_made();
  {
    OneTransaction one(a);
    EXPECT_FALSE(a.in_transaction());
    a.exec("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(a.in_transaction()) << "the implicit BEGIN opens a unit";
    EXPECT_THROW(a.begin(), SqliteError) << "as a BEGIN inside a transaction";
    a.commit();
    EXPECT_FALSE(a.in_transaction());
    {
      ImmediateTx tx(a);
      a.exec("INSERT INTO t VALUES (2)");
      tx.commit();
    }
    a.exec("INSERT INTO t VALUES (3)");
    a.rollback();   // its own write alone
    {
      Tx dropped(a);
      a.exec("INSERT INTO t VALUES (4)");
    }
    EXPECT_EQ(a.scalar_int("SELECT COUNT(*) FROM t"), 2);
    EXPECT_EQ(seen(), 0) << "held until it commits";
    EXPECT_EQ(kavio::store::commits_made() - commits, 0u);

    // A unit its caller holds open is not committed under it.
    a.exec("INSERT INTO t VALUES (5)");
    commit_held_transaction();
    EXPECT_EQ(seen(), 0);
    a.commit();
    kavio::store::sync_deferred_commits();   // an outside act commits what is held
    EXPECT_EQ(seen(), 3);
    EXPECT_EQ(kavio::store::commits_made() - commits, 1u);
    a.exec("INSERT INTO t VALUES (9)");
    a.commit();
    kavio::net::outside_act::before();   // as a request to another server does
    EXPECT_EQ(seen(), 4);
    a.exec("DELETE FROM t WHERE x = 9");
    a.commit();
    kavio::net::outside_act::before();
    EXPECT_EQ(seen(), 3);
    EXPECT_EQ(kavio::store::commits_made() - commits, 3u);

    OneTransaction bystander(a);   // one per thread: the first one holds
    a.exec("INSERT INTO t VALUES (6)");
    a.commit();
    bystander.finish();
    EXPECT_EQ(seen(), 3);
    a.exec("INSERT INTO t VALUES (7)");   // left open: rolled back at the finish
    one.finish();
    EXPECT_FALSE(a.in_transaction());
  }
  EXPECT_EQ(seen(), 4);
  EXPECT_EQ(kavio::store::commits_made() - commits, 4u);
  kavio::net::outside_act::before();   // no scope: nothing to commit, nothing thrown
  EXPECT_EQ(b.query("SELECT x FROM t ORDER BY x").size(), 4u);
  EXPECT_EQ(b.scalar_int("SELECT COUNT(*) FROM t WHERE x IN (1, 2, 5, 6)"), 4);

  // Out of the scope, commits are the connection's own again.
  a.exec("INSERT INTO t VALUES (8)");
  a.commit();
  EXPECT_EQ(seen(), 5);
}

// A process killed inside the scope loses what the scope wrote since its
// last commit, and nothing before it: a child commits two units, commits the
// held transaction as before an outside act, writes a third unit and is
// killed at a point it reports; the file keeps the first two only.
TEST_F(DbTest, AKilledOneTransactionLosesOnlyWhatItHeld) {
  const std::string path = (dir / "killed.db").string();
  {
    Db a = Db::open(path);
    a.exec("CREATE TABLE t(x)");
    a.commit();
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    Db a = Db::open(path);
    OneTransaction one(a);
    for (int i = 1; i <= 2; ++i) {
      a.exec("INSERT INTO t VALUES (?)", {i});
      a.commit();
    }
    commit_held_transaction();
    a.exec("INSERT INTO t VALUES (3)");
    a.commit();
    const char c = 'k';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();   // killed here
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  Db b = Db::open(path);
  EXPECT_EQ(b.scalar_int("SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(b.scalar_int("SELECT COUNT(*) FROM t WHERE x = 3"), 0);
  b.exec("INSERT INTO t VALUES (3)");   // the lock went with the process
  b.commit();
  EXPECT_EQ(b.scalar_int("SELECT COUNT(*) FROM t"), 3);
}

// A read scope is a snapshot for reads only: a write, a lock taken for one,
// a setting or the layer's own commit first ends it, and then runs as it would
// in autocommit. Inside it no transaction shows.
TEST_F(DbTest, AReadScopeStepsAsideBeforeAnyWrite) {
  const std::string path = (dir / "scope.db").string();
  Db a = Db::open(path), b = Db::open(path);
  a.exec("CREATE TABLE t(x)");
  a.exec("INSERT INTO t VALUES (1)");
  a.commit();
  const auto rows = [](Db& con) { return con.scalar_int("SELECT COUNT(*) FROM t").value_or(-1); };
  {
    ReadScope scope(a);
    EXPECT_FALSE(a.in_transaction());
    EXPECT_TRUE(in_read_scope(a));
    EXPECT_EQ(rows(a), 1);
    b.exec("INSERT INTO t VALUES (2)");
    b.commit();
    EXPECT_EQ(rows(a), 1);   // one snapshot for its reads
    EXPECT_EQ(a.scalar_int("PRAGMA schema_version").has_value(), true);
    EXPECT_TRUE(in_read_scope(a)) << "a pragma that only asks keeps it";
    // Under a snapshot older than b's commit this write could not take the
    // lock (busy, not waited for); here it runs as in autocommit: it sees b's
    // row and opens the layer's implicit transaction, left to its opener.
    a.exec("INSERT INTO t SELECT COUNT(*) + 10 FROM t");
    EXPECT_FALSE(in_read_scope(a));
    EXPECT_TRUE(a.in_transaction());
    EXPECT_EQ(rows(b), 2);
    a.commit();
  }
  EXPECT_EQ(a.scalar_int("SELECT MAX(x) FROM t").value_or(-1), 12);
  // A lock taken for a write, a savepoint, a setting and a commit step in the same way.
  const std::vector<std::function<void(Db&)>> steps = {
      [](Db& c) { c.begin_immediate(); c.exec("INSERT INTO t VALUES (20)"); c.commit(); },
      [](Db& c) { c.exec("SAVEPOINT s"); c.exec("INSERT INTO t VALUES (21)"); c.exec("RELEASE s"); },
      [](Db& c) { c.scalar_int("PRAGMA busy_timeout = 0"); c.scalar_int("PRAGMA busy_timeout = 30000"); },
      [](Db& c) { c.commit(); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ReadScope scope(a);
    EXPECT_EQ(rows(a), rows(b));
    b.exec("INSERT INTO t VALUES (30)");
    b.commit();
    steps[i](a);
    EXPECT_FALSE(in_read_scope(a)) << i;
    EXPECT_FALSE(a.in_transaction()) << i;
    EXPECT_EQ(rows(a), rows(b)) << i;   // the reads that follow see the latest state
  }
  // A snapshot inside the scope shares it; a write that ends the scope is
  // committed where the snapshot ends, as its own transaction would be.
  {
    ReadScope scope(a);
    {
      ReadSnapshot snap(a);
      EXPECT_TRUE(in_read_scope(a));
      a.exec("INSERT INTO t VALUES (40)");
    }
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(b.scalar_int("SELECT COUNT(*) FROM t WHERE x = 40").value_or(-1), 1);
  }
  // Inside the caller's own transaction it opens nothing.
  a.begin();
  {
    ReadScope scope(a);
    EXPECT_FALSE(in_read_scope(a));
    EXPECT_TRUE(a.in_transaction());
  }
  EXPECT_TRUE(a.in_transaction());
  a.rollback();
}

}  // namespace
