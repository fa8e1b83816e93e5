/*
 * Runs the SQL pool against real SQLite databases: addresses and their encoding, placeholder
 * rewriting, binding and scanning, transactions with their end hooks, lock waits and connection
 * limits. Statement tests use in-memory databases, while tests that need several connections, file
 * modes or locks work on files in fresh temporary directories. A second connection opened directly
 * through SQLite plays the other process: it takes no part in the pool's writer turns, so its
 * locks are met as genuine lock waits. Tests that depend on timing wait for the pool's busy
 * counter rather than sleeping, then release the lock or cancel the context.
 */
#include "tobrin/util/sqldb/sqldb.h"
#include "tobrin/testing/eventually.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace tobrin;
using namespace tobrin::sqldb;

namespace {

using tobrin::test_wait::eventually;

// mkdtemp overwrites the trailing `XXXXXX` in place, so the template must be a mutable string, and
// that same string then names the new directory. A fresh directory per call keeps tests running
// side by side off each other's files.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "sqldb-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// In `*bg()` the returned handle lives to the end of the full expression, which covers one pool
// call. Tests that use a context across several statements keep the handle in a local `ctx`.
rt::Ctx bg() { return rt::Context::background(); }

// Throws instead of using ASSERT_*, which can only return from void functions. A failed open
// therefore ends the calling test with SQLite's or the pool's message.
std::shared_ptr<Pool> open_pool(const std::string& address, Pool::Options o = {}) {
  auto p = Pool::Open("sqlite3", address, o);
  if (!p) throw std::runtime_error(p.error().message());
  return *p;
}

// One plain SQLite connection that bypasses the pool. It sets no busy time-out, so a statement of
// its own that meets a lock fails at once and throws; tests take its locks while nothing competes
// for them.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~RawDb() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The text belongs to SQLite's allocator, so it is copied before sqlite3_free and the throw.
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m);
    }
  }
};

}  // namespace

// In the second case `?`, `#` and `%` become `%3F`, `%23` and `%25`, while the space stays as it
// is. A path starting with `//` would be read as a host name, so an empty authority goes in front:
// `//srv/x.db` becomes `file:` + `//` + `//srv/x.db`.
TEST(SqldbAddress, FileAddressEncodesOnlyWhatWouldEndThePath) {
  struct Case {
    std::string path;
    AddressOptions options;
    std::string want;
  } cases[] = {
      {"/var/db/a.db", {}, "file:/var/db/a.db?_foreign_keys=on"},
      {"/tmp/a?b#c%d e.db", {}, "file:/tmp/a%3Fb%23c%25d e.db?_foreign_keys=on"},
      {"rel/x.db", {3000, false}, "file:rel/x.db?_foreign_keys=on&_busy_timeout=3000"},
      {"/x.db", {std::nullopt, true}, "file:/x.db?_foreign_keys=on&_journal_mode=WAL"},
      {"//srv/x.db", {}, "file:////srv/x.db?_foreign_keys=on"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileAddress(c.path, c.options), c.want) << c.path;
    // Round trip: decoding must give back the exact path, including the literal `%d`, which is no
    // valid escape by itself.
    EXPECT_EQ(AddressPath(FileAddress(c.path, c.options)).value_or("<none>"), c.path) << c.path;
  }
}

// An empty host and `localhost` both mean the local file, and a query or fragment is no part of
// the name. In-memory databases are recognised in three spellings: the bare name, the name inside
// a `file:` address and `mode=memory`.
TEST(SqldbAddress, AddressPathNamesTheFileOrNone) {
  struct Case {
    std::string address;
    std::optional<std::string> want;
  } cases[] = {
      {"file:/a/b.db?_foreign_keys=on", "/a/b.db"},
      {"file:///a/b.db", "/a/b.db"},
      {"file://localhost/a/b.db", "/a/b.db"},
      {"file:a%20b.db#frag", "a b.db"},
      {"plain.db", "plain.db"},
      {":memory:", std::nullopt},
      {"file::memory:?cache=shared", std::nullopt},
      {"file:x.db?mode=memory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressPath(c.address), c.want) << c.address;
}

TEST(SqldbAddress, PathWithSpecialCharactersOpensThatFile) {
  const fs::path dir = temp_dir();
  // Each special character would open a different file if left bare: `?` would cut the name to
  // `we`, `#` would start a fragment and `%41` would decode to `A`.
  const fs::path file = dir / "we?ird #name %41.db";
  auto pool = open_pool(FileAddress(file.string()));
  ASSERT_TRUE(pool->Exec(*bg(), "CREATE TABLE t (x)").ok());
  ASSERT_TRUE(pool->Close().ok());
  EXPECT_TRUE(fs::exists(file));
  // Listing the directory catches what the existence check cannot: a second, wrongly named file
  // created beside the right one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"we?ird #name %41.db"});
}

TEST(SqldbAddress, NewFileIsPrivateWhateverTheUmask) {
  const fs::path dir = temp_dir();
  // With a umask of 0 nothing is masked out, so the modes checked below are those the pool asked
  // for. The umask belongs to the whole process, hence the restore right after the open.
  const mode_t old = ::umask(0);
  auto pool = open_pool(FileAddress((dir / "s.db").string(), {std::nullopt, true}));
  ::umask(old);
  ASSERT_TRUE(pool->Exec(*bg(), "CREATE TABLE t (x)").ok());
  ASSERT_TRUE(pool->Exec(*bg(), "INSERT INTO t VALUES (1)").ok());
  // The pool must still be open here, since SQLite deletes the `-wal` and `-shm` files when the
  // last connection closes. SQLite gives both the mode of the database file, so creating that file
  // 0600 covers them too.
  for (const char* name : {"s.db", "s.db-wal", "s.db-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// The driver name alone decides: the addresses here are never valid, yet the errors speak of the
// dialect or the unknown driver.
TEST(SqldbAddress, UnsupportedDrivers) {
  auto pg = Pool::Open("postgres", "host=x");
  ASSERT_FALSE(pg.ok());
  EXPECT_EQ(pg.error().message(), "the PostgreSQL dialect is not supported");
  EXPECT_FALSE(Pool::Open("pgx", "x").ok());
  auto other = Pool::Open("mysql", "x");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "sql: unknown driver \"mysql\"");
}

// Without `_foreign_keys` the setting stays at SQLite's default, off. Foreign keys are a property
// of the connection, while WAL mode is recorded in the file. Mode names are accepted in lower case
// and upper-cased before they are checked, so the error for `drop` quotes `DROP`.
TEST(SqldbAddress, ForeignKeysAndJournalModeFollowTheAddress) {
  const fs::path dir = temp_dir();
  struct Case {
    std::string address;
    int64_t foreign_keys;
    std::string journal;
  } cases[] = {
      {"file:" + (dir / "a.db").string() + "?_foreign_keys=on", 1, "delete"},
      {"file:" + (dir / "b.db").string(), 0, "delete"},
      {"file:" + (dir / "c.db").string() + "?_foreign_keys=1&_journal_mode=wal", 1, "wal"},
  };
  for (const auto& c : cases) {
    // More connections than one, so each is checked, not only the first.
    auto pool = open_pool(c.address, {3});
    std::vector<Rows> held;
    for (int i = 0; i < 3; ++i) {
      int64_t fk = -1;
      std::string journal;
      ASSERT_TRUE(pool->QueryRow(*bg(), "PRAGMA foreign_keys").scan(fk).ok());
      ASSERT_TRUE(pool->QueryRow(*bg(), "PRAGMA journal_mode").scan(journal).ok());
      EXPECT_EQ(fk, c.foreign_keys) << c.address;
      EXPECT_EQ(journal, c.journal) << c.address;
      auto r = pool->Query(*bg(), "SELECT 1");
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(r->next());
      held.push_back(std::move(*r));  // keeps this connection busy
    }
  }
  auto bad = Pool::Open("sqlite3", "file:" + (dir / "d.db").string() + "?_journal_mode=drop");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid _journal_mode \"DROP\"");
}

// A doubled quote does not end a literal, so the `$1` after `it''s` stays. A line comment ends at
// the newline, after which rewriting resumes. Only `$` followed by digits counts as a placeholder:
// `$name` and a lone `$` pass through.
TEST(SqldbStatements, PlaceholdersRewrittenOutsideLiterals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SELECT $1, $12", "SELECT ?1, ?12"},
      {"SELECT '$1', \"$2\", `$3`, [$4], $5", "SELECT '$1', \"$2\", `$3`, [$4], ?5"},
      {"SELECT 'it''s $1' || $2", "SELECT 'it''s $1' || ?2"},
      {"SELECT $1 -- $2\n, /* $3 */ $4", "SELECT ?1 -- $2\n, /* $3 */ ?4"},
      {"SELECT $name, $", "SELECT $name, $"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewritePlaceholders(c.in), c.want) << c.in;

  // The same rule end to end: the quoted `$1` comes back as text, and `$2 || $1` with x and y
  // gives `yx`, which shows that values follow their numbers and not their order of appearance.
  auto pool = open_pool(":memory:");
  std::string a, b;
  ASSERT_TRUE(pool->QueryRow(*bg(), "SELECT '$1', $2 || $1", {"x", "y"}).scan(a, b).ok());
  EXPECT_EQ(a, "$1");
  EXPECT_EQ(b, "yx");
}

// Row 1 holds the values that are easily damaged in binding, row 2 the NULLs and a negative
// number. 4000000000 is above 2147483647, so it survives only when bound as a 64-bit integer.
TEST(SqldbStatements, BoundKindsAndScans) {
  auto pool = open_pool(":memory:");
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE t (id INTEGER, b bytea, n BIGINT, j TEXT, f BOOLEAN)").ok());
  const types::JID jid = types::NewADJID("123", 0, 7);
  ASSERT_TRUE(pool->Exec(*ctx, "INSERT INTO t VALUES (1, $1, $2, $3, $4)",
                         {Blob{}, uint32_t{4000000000u}, jid, true})
                  .ok());
  ASSERT_TRUE(pool->Exec(*ctx, "INSERT INTO t VALUES (2, $1, $2, $3, $4)", {nullptr, -5, types::JID{}, false}).ok());

  std::string type_b;
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT typeof(b) FROM t WHERE id = 1").scan(type_b).ok());
  EXPECT_EQ(type_b, "blob");  // an empty blob is not NULL

  std::optional<Blob> b1, b2;
  uint32_t n1 = 0;
  // `j2` starts out as a real JID, so finding it empty later proves that scanning NULL overwrites
  // the target instead of leaving it alone.
  types::JID j1, j2 = jid;
  bool f1 = false;
  // Reading the column as an optional tells a stored NULL from an empty text, which the JID target
  // alone could not.
  std::optional<int64_t> j2_null_check;
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT b, n, j, f FROM t WHERE id = 1").scan(b1, n1, j1, f1).ok());
  ASSERT_TRUE(b1.has_value());
  EXPECT_TRUE(b1->empty());
  EXPECT_EQ(n1, 4000000000u);
  EXPECT_EQ(j1, jid);
  EXPECT_TRUE(f1);
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT b, j FROM t WHERE id = 2").scan(b2, j2).ok());
  EXPECT_FALSE(b2.has_value());
  EXPECT_TRUE(j2.IsEmpty());  // the empty JID is stored as NULL
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT j FROM t WHERE id = 2").scan(j2_null_check).ok());
  EXPECT_FALSE(j2_null_check.has_value());

  // Conversions that must fail rather than invent a value.
  int64_t i = 0;
  uint32_t u = 0;
  std::string s;
  Error e = pool->QueryRow(*ctx, "SELECT b FROM t WHERE id = 2").scan(i);
  EXPECT_EQ(e.message(), "sql: Scan error on column index 0: converting NULL to int64 is unsupported");
  // The stored -5 does not fit an unsigned target; the scan reports that instead of wrapping it to
  // 4294967291.
  e = pool->QueryRow(*ctx, "SELECT n FROM t WHERE id = 2").scan(u);
  EXPECT_EQ(e.message(), "sql: Scan error on column index 0: value out of range");
  e = pool->QueryRow(*ctx, "SELECT b FROM t WHERE id = 2").scan(s);
  EXPECT_EQ(e.message(), "sql: Scan error on column index 0: converting NULL to string is unsupported");
  e = pool->QueryRow(*ctx, "SELECT x'00' FROM t WHERE id = 2").scan(i);
  EXPECT_EQ(e.message(), "sql: Scan error on column index 0: unsupported conversion from []uint8 to int64");
  // No row is an error value of its own, distinct from the scan errors above, so callers can
  // compare against it.
  e = pool->QueryRow(*ctx, "SELECT 1 FROM t WHERE id = 99").scan(i);
  EXPECT_EQ(e, ErrNoRows());
  // The number of arguments must match the placeholders; SQLite itself would read the unbound `$2`
  // as NULL.
  e = pool->QueryRow(*ctx, "SELECT $1, $2", {1}).scan(i, i);
  EXPECT_EQ(e.message(), "sql: expected 2 arguments, got 1");
}

TEST(SqldbStatements, RowsAffectedAndIteration) {
  auto pool = open_pool(":memory:");
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)").ok());
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool->Exec(*ctx, "INSERT INTO t VALUES ($1, $2)", {"k" + std::to_string(i), i}).ok());
  // The values are 0 to 3, so `v >= 2` matches k2 and k3: two rows affected, which become 12 and
  // 13.
  auto r = pool->Exec(*ctx, "UPDATE t SET v = v + 10 WHERE v >= $1", {2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 2);
  auto rows = pool->Query(*ctx, "SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, int64_t>> got;
  while (rows->next()) {
    std::string k;
    int64_t v;
    ASSERT_TRUE(rows->scan(k, v).ok());
    got.emplace_back(k, v);
  }
  // `next()` returns false both at the end and on failure, so only `err()` shows that the loop saw
  // every row.
  EXPECT_TRUE(rows->err().ok());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"k0", 0}, {"k1", 1}, {"k2", 12}, {"k3", 13}}));
  auto bad = pool->Exec(*ctx, "INSERT INTO t VALUES ('k0', 1)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "UNIQUE constraint failed: t.k");
}

// The key of row i repeats the letter 'a' + i % 26 and its blob repeats the byte i. The letter c
// belongs to rows 2 and 28 and the blob of fives to row 5. Without an index SQLite scans in
// insertion order, hence 2, 5, 28.
TEST(SqldbStatements, RowsKeepTheirBoundValuesWhileOpen) {
  auto pool = open_pool(":memory:");
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE t (k TEXT, v BLOB)").ok());
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(pool->Exec(*ctx, "INSERT INTO t VALUES ($1, $2)", {"key-" + std::string(40, 'a' + i % 26),
                                                                   Blob(300, static_cast<uint8_t>(i))}).ok());
  // Texts and blobs well past any small-string buffer, gone from the caller
  // once Query returns; the statement reads them again on every step.
  const std::string wanted = "key-" + std::string(40, 'c');
  auto rows = pool->Query(*ctx, "SELECT v FROM t WHERE k = $1 OR v = $2",
                          {std::string(wanted), Blob(300, static_cast<uint8_t>(5))});
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> churn;
  // These allocations are likely to reuse memory freed when Query returned, so bindings that
  // pointed at the caller's arguments would now compare against `z` and miss rows.
  for (int i = 0; i < 200; ++i) churn.emplace_back(64, 'z');
  std::vector<int> got;
  while (rows->next()) {
    Blob v;
    ASSERT_TRUE(rows->scan(v).ok());
    got.push_back(v.at(0));
  }
  EXPECT_TRUE(rows->err().ok());
  EXPECT_EQ(got, (std::vector<int>{2, 5, 28}));
}

// With one shared parameter and three per row, `$k` above 1 becomes `$(k + 3r)` for row r counted
// from 0: `$2` turns into `$5` and then `$8`, while `$1` stays. Three rows make 1 + 3 * 3 = 10
// arguments.
TEST(SqldbStatements, MassInsertBuilder) {
  MassInsertBuilder b(
      "INSERT INTO c (own, other, a, b) VALUES ($1, $2, $3, $4) ON CONFLICT (own, other) DO UPDATE SET a=excluded.a",
      1, 3);
  auto built = b.Build({"me"}, {{"x", "1", "2"}, {"y", "3", nullptr}, {"x", "5", "6"}});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->query,
            "INSERT INTO c (own, other, a, b) VALUES ($1, $2, $3, $4), ($1, $5, $6, $7), ($1, $8, $9, $10) "
            "ON CONFLICT (own, other) DO UPDATE SET a=excluded.a");
  EXPECT_EQ(built->args.size(), 10u);
  // A second build of the same row count: the same text, this call's values.
  auto rebuilt = b.Build({"you"}, {{"p", "1", "2"}, {"q", "3", nullptr}, {"r", "5", "6"}});
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->query, built->query);
  ASSERT_EQ(rebuilt->args.size(), 10u);
  EXPECT_EQ(std::get<std::string>(rebuilt->args[0].v), "you");
  // Index 7 is the first value of the third row: 1 shared value plus 2 rows of 3.
  EXPECT_EQ(std::get<std::string>(rebuilt->args[7].v), "r");
  // The text for three rows has been built before, so this checks that row lengths are verified
  // even when the text can be reused. The short row sits in the middle, where looking at the first
  // or last row alone would miss it.
  EXPECT_FALSE(b.Build({"me"}, {{"x", "1", "2"}, {"y", "3"}, {"z", "5", "6"}}).ok());
  EXPECT_FALSE(b.Build({"me"}, {{"x", "1"}}).ok());
  // No rows would leave `VALUES` without a tuple, so the build fails. Callers must skip the insert
  // themselves when they have nothing to write.
  EXPECT_FALSE(b.Build({"me"}, {}).ok());
  // A query without a `VALUES` tuple is a mistake in the program, not in the data, so the
  // constructor throws instead of returning an error.
  EXPECT_THROW(MassInsertBuilder("DELETE FROM c", 0, 1), std::logic_error);

  auto pool = open_pool(":memory:");
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE c (own TEXT, other TEXT, a TEXT, b TEXT, PRIMARY KEY (own, other))").ok());
  auto two = b.Build({"me"}, {{"x", "1", "2"}, {"y", "3", nullptr}});
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(pool->Exec(*ctx, two->query, two->args).ok());
  // Row x already exists, so the conflict clause runs. It sets only `a`, which is why `b` keeps
  // its 2.
  auto again = b.Build({"me"}, {{"x", "9", "9"}});
  ASSERT_TRUE(pool->Exec(*ctx, again->query, again->args).ok());
  std::string a, bb;
  std::optional<std::string> yb;
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT a, b FROM c WHERE other = 'x'").scan(a, bb).ok());
  EXPECT_EQ(a, "9");   // replaced on conflict
  EXPECT_EQ(bb, "2");  // kept
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT b FROM c WHERE other = 'y'").scan(yb).ok());
  EXPECT_FALSE(yb.has_value());
}

// The prepared statement outlives each call, so every run must drop the previous bindings, and a
// failed run must leave it fit for the next one. The runs go through success, a constraint error,
// a wrong argument count and a rollback before the last success.
TEST(SqldbStatements, CachedStatementsRebindEveryRunAndSurviveErrors) {
  auto pool = open_pool(":memory:");
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)").ok());
  const std::string insert = "INSERT INTO t VALUES ($1, $2), ($3, $4)";
  for (int i = 0; i < 3; ++i) {
    // Long values, gone once the call returns: the next run must bind its own.
    auto r = pool->ExecCached(*ctx, insert, {"a" + std::string(40, 'a' + i), Blob(300, static_cast<uint8_t>(i)),
                                             "b" + std::string(40, 'a' + i), Blob(300, static_cast<uint8_t>(i + 10))});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->rows_affected, 2);
  }
  // Repeats the first key of round 0. The statement fails as a whole, so `c` must not appear in
  // the final list either.
  auto dup = pool->ExecCached(*ctx, insert, {"a" + std::string(40, 'a'), Blob(1, 1), "c", Blob(1, 2)});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_FALSE(pool->ExecCached(*ctx, insert, {"d"}).ok());  // too few arguments
  // Runs the same text on the transaction's connection, then rolls back: e and f must vanish while
  // the statement stays usable for g and h.
  Error rolled = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
    auto r = pool->ExecCached(tx, insert, {"e", Blob(1, 3), "f", Blob(1, 4)});
    if (!r) return r.error();
    return Error::New("undo");
  });
  EXPECT_EQ(rolled.message(), "undo");
  ASSERT_TRUE(pool->ExecCached(*ctx, insert, {"g", Blob(1, 5), "h", Blob(1, 6)}).ok());
  std::vector<std::pair<std::string, int>> got;
  auto rows = pool->Query(*ctx, "SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  while (rows->next()) {
    std::string k;
    Blob v;
    ASSERT_TRUE(rows->scan(k, v).ok());
    got.emplace_back(k.substr(0, 2), v.at(0));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"aa", 0}, {"ab", 1}, {"ac", 2}, {"ba", 10}, {"bb", 11}, {"bc", 12}, {"g", 5}, {"h", 6}}));
}

// Uses a file in WAL mode, so that a second connection can read while a transaction holds the
// write lock. The trace is installed after the table is created, so `traced` holds only what a
// test runs. The hook fires on whichever thread runs a statement, hence the mutex.
class SqldbTx : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    pool = open_pool(FileAddress((dir / "tx.db").string(), {std::nullopt, true}));
    ASSERT_TRUE(pool->Exec(*bg(), "CREATE TABLE t (v INTEGER)").ok());
    pool->SetTrace([this](std::string_view sql) {
      std::lock_guard lk(mu);
      traced.emplace_back(sql);
    });
  }
  // Runs on the transaction's connection when `ctx` carries one and on another connection
  // otherwise; tests use this to compare both views. The initial -1 keeps a failed query from
  // passing for an empty table.
  int64_t count(const rt::Context& ctx) {
    int64_t n = -1;
    EXPECT_TRUE(pool->QueryRow(ctx, "SELECT count(*) FROM t").scan(n).ok());
    return n;
  }
  // Returns a copy, so callers can count entries without holding the lock.
  std::vector<std::string> trace() {
    std::lock_guard lk(mu);
    return traced;
  }
  fs::path dir;
  std::shared_ptr<Pool> pool;
  std::mutex mu;
  std::vector<std::string> traced;
};

TEST_F(SqldbTx, CommitRollbackAndJoin) {
  auto ctx = bg();
  // The outer function returns the joined call's error as its own, so a failure in the inner step
  // would roll back both inserts.
  Error e = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
    EXPECT_TRUE(pool->InTransaction(tx));
    EXPECT_FALSE(pool->InTransaction(*ctx));
    if (auto r = pool->Exec(tx, "INSERT INTO t VALUES (1)"); !r) return r.error();
    EXPECT_EQ(count(tx), 1);    // the transaction sees its own write
    EXPECT_EQ(count(*ctx), 0);  // another connection does not, yet
    // A nested call joins: no second BEGIN.
    return pool->Transact(tx, [&](const rt::Context& inner) -> Error {
      auto r = pool->Exec(inner, "INSERT INTO t VALUES (2)");
      return r ? Error{} : r.error();
    });
  });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(count(*ctx), 2);
  auto t = trace();
  EXPECT_EQ(std::count(t.begin(), t.end(), "BEGIN IMMEDIATE"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "COMMIT"), 1);

  const Error fail = Error::New("step failed");
  e = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
    (void)pool->Exec(tx, "INSERT INTO t VALUES (3)");
    return fail;
  });
  // The caller gets the very error its function returned, not one about the rollback.
  EXPECT_EQ(e, fail);
  EXPECT_EQ(count(*ctx), 2);

  EXPECT_THROW(pool->Transact(*ctx,
                              [&](const rt::Context& tx) -> Error {
                                (void)pool->Exec(tx, "INSERT INTO t VALUES (4)");
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_EQ(count(*ctx), 2);
  t = trace();
  // One rollback for the returned error and one for the exception, which is rethrown only after
  // the transaction has been undone.
  EXPECT_EQ(std::count(t.begin(), t.end(), "ROLLBACK"), 2);

  // A transaction context used after its end refuses statements.
  rt::Ctx kept;
  ASSERT_TRUE(pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
                    // Keeps the context alive beyond the transaction. A statement under it must
                    // fail: running it on its own would silently commit work meant to be part of a
                    // transaction.
                    kept = tx.shared_from_this();
                    return {};
                  }).ok());
  auto late = pool->Exec(*kept, "INSERT INTO t VALUES (5)");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "sql: transaction has already been committed or rolled back");
}

// Two pairs of hooks are registered, one by the outer function and one by the joined call. After a
// rollback all four run in registration order, so the two kinds alternate; after a commit the
// OnRollback hooks stay silent and two entries remain.
TEST_F(SqldbTx, EndHooksRunOnceAfterTheOutermostTransactionEnds) {
  auto ctx = bg();
  EXPECT_FALSE(pool->AfterTransaction(*ctx, [](bool) { ADD_FAILURE() << "no transaction to hook"; }));
  struct Case {
    const char* name;
    // How the transaction ends: 0 commits, 1 returns an error, 2 fails its COMMIT.
    int end;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"commit", 0, {"end committed", "end committed"}},
      {"error", 1, {"rollback", "end rolled back", "rollback", "end rolled back"}},
      {"failed commit", 2, {"rollback", "end rolled back", "rollback", "end rolled back"}},
  };
  for (const auto& tc : cases) {
    // The tables are rebuilt for each case because the hooks insert into `parent` after the
    // transaction has ended, where no rollback removes the rows.
    ASSERT_TRUE(pool->ExecScript(*ctx, "DROP TABLE IF EXISTS parent; DROP TABLE IF EXISTS child;"
                                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                       "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
                    .ok());
    std::vector<std::string> seen;
    bool db_free_in_hook = false;
    auto hook = [&](const rt::Context& tx) {
      EXPECT_TRUE(pool->OnRollback(tx, [&] { seen.push_back("rollback"); }));
      EXPECT_TRUE(pool->AfterTransaction(tx, [&](bool committed) {
        seen.push_back(committed ? "end committed" : "end rolled back");
        // Another connection may write at once: the lock is gone.
        auto w = pool->Exec(*bg(), "INSERT INTO parent VALUES (NULL)");
        db_free_in_hook = w.ok();
      }));
    };
    Error e = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
      hook(tx);
      // A joined call registers on the same, outermost transaction.
      Error inner = pool->Transact(tx, [&](const rt::Context& joined) -> Error {
        hook(joined);
        return {};
      });
      // The joined call has returned by now, but only the outermost end counts.
      EXPECT_TRUE(seen.empty()) << "nothing runs before the end";
      if (inner) return inner;
      if (tc.end == 1) return Error::New("body failed");
      if (tc.end == 2) {
        // With foreign keys on, a deferred violation fails the COMMIT itself.
        auto r = pool->Exec(tx, "INSERT INTO child VALUES (42)");
        if (!r) return r.error();
      }
      return {};
    });
    EXPECT_EQ(e.ok(), tc.end == 0) << tc.name << ": " << e.message();
    EXPECT_EQ(seen, tc.want) << tc.name;
    EXPECT_TRUE(db_free_in_hook) << tc.name;
  }
}

TEST_F(SqldbTx, AWriteOutsideTheOwnTransactionFailsAtOnce) {
  auto ctx = bg();
  Error e = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
    auto inside = pool->Exec(tx, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(inside.ok());
    // The same thread, outside its transaction: SQLite would wait out its
    // whole busy time-out for the lock this thread holds.
    const auto start = std::chrono::steady_clock::now();
    auto outside = pool->Exec(*ctx, "INSERT INTO t VALUES (2)");
    EXPECT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message(), "database is locked");
    // The bound lies below the default busy time-out of 5 s, so sitting that out would fail the
    // test, while a slow machine still has plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Beginning a second transaction from the outer context needs the turn as well and is refused
    // the same way; only `tx` would join.
    EXPECT_EQ(pool->Transact(*ctx, [](const rt::Context&) { return Error{}; }).message(), "database is locked");
    // Reads still go on beside it.
    EXPECT_EQ(count(*ctx), 0);
    return {};
  });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(count(*ctx), 1);
}

TEST_F(SqldbTx, TransactionFromSeveralThreadsSharesOneConnection) {
  auto ctx = bg();
  Error e = pool->Transact(*ctx, [&](const rt::Context& tx) -> Error {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        for (int k = 0; k < 25; ++k) EXPECT_TRUE(pool->Exec(tx, "INSERT INTO t VALUES ($1)", {i}).ok());
      });
    // The threads must finish before the function returns, since the transaction ends then and
    // later statements under `tx` are refused. 4 threads with 25 inserts each give 100 rows.
    for (auto& t : ts) t.join();
    return {};
  });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(count(*ctx), 100);
}

TEST(SqldbBusy, WriterWaitsForAReaderThenSucceeds) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "busy.db").string();
  // Rollback journal: a reader blocks a commit. A long time-out, so a loaded
  // machine cannot end the wait before the reader does.
  auto pool = open_pool(FileAddress(path, {60000, false}));
  ASSERT_TRUE(pool->Exec(*bg(), "CREATE TABLE t (v INTEGER)").ok());
  ASSERT_TRUE(pool->Exec(*bg(), "INSERT INTO t VALUES (0)").ok());

  RawDb reader(path);
  // A plain BEGIN takes no lock yet; the SELECT after it takes the shared one.
  reader.exec("BEGIN");
  reader.exec("SELECT count(*) FROM t");  // holds a shared lock until COMMIT

  std::atomic<bool> done{false};
  Error result;
  std::thread writer([&] {
    auto r = pool->Exec(*bg(), "INSERT INTO t VALUES (1)");
    // Written before `done` and read by the test only after the join, so the plain Error needs no
    // lock of its own.
    result = r ? Error{} : r.error();
    done = true;
  });
  // The counter shows that the writer has really met the reader's lock. Only then does `done`
  // being false mean that it is waiting, and not merely that it has not started.
  ASSERT_TRUE(eventually([&] { return pool->BusyWaits() > 0; }));
  EXPECT_FALSE(done.load());
  reader.exec("COMMIT");
  writer.join();
  EXPECT_TRUE(result.ok()) << result.message();
  int64_t n = 0;
  ASSERT_TRUE(pool->QueryRow(*bg(), "SELECT count(*) FROM t").scan(n).ok());
  EXPECT_EQ(n, 2);
}

// One lock, three ways for the wait to end: a deadline, a cancel from another thread and the busy
// time-out. The first two must report the context's error and only the last SQLite's, so callers
// can tell giving up from a busy database.
TEST(SqldbBusy, WaitsEndWithTheContextOrTheTimeout) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "locked.db").string();
  RawDb holder(path);
  holder.exec("CREATE TABLE t (v INTEGER)");
  holder.exec("BEGIN IMMEDIATE");  // the write lock, held for the whole test

  {
    // The default 5 s would outlast this deadline: the context ends the wait.
    auto pool = open_pool(FileAddress(path));
    auto [ctx, cancel] = rt::Context::with_timeout(bg(), std::chrono::milliseconds(100));
    auto r = pool->Exec(*ctx, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), rt::ErrDeadlineExceeded());
    cancel();
  }
  {
    auto pool = open_pool(FileAddress(path));
    auto [ctx, cancel] = rt::Context::cancellable(bg());
    std::thread t([&, c = cancel] {
      // Cancelling only after the first busy wait makes sure the cancel interrupts a wait in
      // progress, not a call that has yet to start.
      ASSERT_TRUE(eventually([&] { return pool->BusyWaits() > 0; }));
      c();
    });
    Error e = pool->Transact(*ctx, [](const rt::Context&) { return Error{}; });
    t.join();
    EXPECT_EQ(e, rt::ErrCanceled());
  }
  {
    // The background context has no deadline, so the 50 ms from the address end this wait.
    auto pool = open_pool(FileAddress(path, {50, false}));
    auto r = pool->Exec(*bg(), "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "database is locked");
  }
  holder.exec("ROLLBACK");
}

TEST(SqldbBusy, LongStatementEndsWithItsContext) {
  auto pool = open_pool(":memory:");
  auto [ctx, cancel] = rt::Context::with_timeout(bg(), std::chrono::milliseconds(50));
  int64_t n = 0;
  // The recursion has no limit and never yields a row, so it can end only by being interrupted in
  // the middle of a step.
  Error e = pool->QueryRow(*ctx,
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT count(*) FROM c")
                .scan(n);
  EXPECT_EQ(e, rt::ErrDeadlineExceeded());
  cancel();
  // The connection serves the next statement.
  ASSERT_TRUE(pool->QueryRow(*bg(), "SELECT 7").scan(n).ok());
  EXPECT_EQ(n, 7);
}

// Six threads share two connections, so they queue both for a connection and for the writers'
// turn. Each of the 6 * 20 inserts commits by itself, and a lost or failed one would show in the
// count of 120.
TEST(SqldbPool, ConnectionsServeOneThreadAtATimeAndCloseEnds) {
  const fs::path dir = temp_dir();
  auto pool = open_pool(FileAddress((dir / "p.db").string(), {std::nullopt, true}), {2});
  auto ctx = bg();
  ASSERT_TRUE(pool->Exec(*ctx, "CREATE TABLE t (v INTEGER)").ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        EXPECT_TRUE(pool->Exec(*ctx, "INSERT INTO t VALUES (1)").ok());
        int64_t n = 0;
        EXPECT_TRUE(pool->QueryRow(*ctx, "SELECT count(*) FROM t").scan(n).ok());
      }
    });
  for (auto& t : ts) t.join();
  int64_t n = 0;
  ASSERT_TRUE(pool->QueryRow(*ctx, "SELECT count(*) FROM t").scan(n).ok());
  EXPECT_EQ(n, 120);

  // Both connections held: the next statement waits until its context ends.
  auto a = pool->Query(*ctx, "SELECT v FROM t");
  auto b = pool->Query(*ctx, "SELECT v FROM t");
  ASSERT_TRUE(a.ok() && b.ok());
  auto [short_ctx, cancel] = rt::Context::with_timeout(ctx, std::chrono::milliseconds(50));
  // `SELECT 1` needs no database lock, so what runs into the deadline here is the wait for a
  // connection.
  auto r = pool->Exec(*short_ctx, "SELECT 1");
  EXPECT_EQ(r.error(), rt::ErrDeadlineExceeded());
  cancel();
  // Handing back one of the two connections is enough for the next statement, although `b` stays
  // open.
  a->close();
  EXPECT_TRUE(pool->Exec(*ctx, "SELECT 1").ok());

  // `b` still holds its connection, so Close has to succeed without waiting for it; that
  // connection is closed when it is handed back.
  ASSERT_TRUE(pool->Close().ok());
  EXPECT_TRUE(pool->Close().ok());
  EXPECT_EQ(pool->Exec(*ctx, "SELECT 1").error(), ErrPoolClosed());
}
