// Schema upgrades of the session database: a fresh file, every older version
// the tests can build, refused and tolerated newer versions, corrupt files
// and a process killed inside a step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore_testing.h"
#include "tobrin/store/sqlstore/upgrades.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

// Exercises `Container::New` and `NewWithDB` on real files in temporary folders, then inspects
// those files through RawDb, so a result does not rest on the library's own view alone. Small
// helpers reduce a file to text or sets that compare directly: its version row, its columns, its
// whole schema. A freshly created file is checked against a golden text and then serves as the
// yardstick for upgraded fixtures. A container got from `open` is closed before its file is read
// raw, and raw connections sit in their own scope where the library opens the file next.
rt::Ctx bg() { return rt::Context::background(); }

// The address must come from `FileAddress`: a bare "file:" address is refused for lack of foreign
// keys, as RefusedWithoutForeignKeys shows.
Result<std::shared_ptr<Container>> open(const fs::path& path) {
  return Container::New(*bg(), "sqlite3", sqldb::FileAddress(path.string()));
}

// Kept in name order, because it is compared as a vector with the sorted keys of `column_sets`; a
// new table goes in at its sorted place.
const std::vector<std::string> ALL_TABLES = {
    "tobrin_app_state_mutation_macs", "tobrin_app_state_sync_keys", "tobrin_app_state_version",
    "tobrin_chat_settings",           "tobrin_contacts",            "tobrin_device",
    "tobrin_event_buffer",            "tobrin_identity_keys",       "tobrin_lid_map",
    "tobrin_message_secrets",         "tobrin_nct_salt",            "tobrin_pre_keys",
    "tobrin_privacy_tokens",          "tobrin_retry_buffer",        "tobrin_sender_keys",
    "tobrin_sessions",                "tobrin_version"};

// Entries have the "name on table" form of `index_names`, sorted by name. Indexes SQLite makes
// itself for PRIMARY KEY or UNIQUE have no SQL text and so do not appear here.
const std::vector<std::string> ALL_INDEXES = {
    "idx_tobrin_privacy_tokens_our_jid_timestamp on tobrin_privacy_tokens",
    "tobrin_retry_buffer_timestamp_idx on tobrin_retry_buffer"};

// Tables with their declared columns, checks and keys, and the indexes.
// Without positions the columns are listed by name: a column that an upgrade
// adds comes last, where a fresh table may declare it earlier.
std::string schema_text(const fs::path& path, bool positions = true) {
  RawDb db(path);
  std::string out;
  for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "table " + t + "\n";
    const std::string columns = positions ? "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')"
                                          : "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t +
                                                "') ORDER BY name";
    for (const auto& c : db.rows(columns))
      out += "  column " + c + "\n";
    // Ordering by id, then seq keeps the columns of a multi-column key together and in their
    // declared order.
    for (const auto& f : db.rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" +
                                 t + "') ORDER BY id, seq"))
      out += "  foreign " + f + "\n";
    // This list includes SQLite's automatic indexes; origin tells a primary key, a UNIQUE clause
    // and a CREATE INDEX apart.
    for (const auto& i : db.rows("SELECT name, \"unique\", origin FROM pragma_index_list('" + t + "') ORDER BY name"))
      out += "  index " + i + "\n";
    // Element 0 exists because `t` was just read from the same sqlite_master.
    const std::string sql = db.rows("SELECT sql FROM sqlite_master WHERE name = '" + t + "'")[0];
    for (size_t p = sql.find("CHECK"); p != std::string::npos; p = sql.find("CHECK", p + 1)) {
      size_t end = sql.find('(', p);
      // Counts parentheses to find the one that closes the clause. For "CHECK (length(k) = 32)"
      // depth goes 1, 2, 1, 0, so the inner call does not end it early.
      for (int depth = 0; end < sql.size(); ++end) {
        if (sql[end] == '(') ++depth;
        if (sql[end] == ')' && --depth == 0) break;
      }
      out += "  " + sql.substr(p, end - p + 1) + "\n";
    }
  }
  // The index's full SQL is part of the line, so a changed column list shows up even under the
  // same name.
  for (const auto& i : db.rows("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))
    out += "index " + i + "\n";
  return out;
}

// Builds the fresh file on the first call and hands out copies of the cached sets afterwards.
std::map<std::string, std::set<std::string>> fresh_columns() {
  static const auto cols = [] {
    const fs::path dir = temp_dir("sqlstore-fresh");
    auto c = open(dir / "fresh.db");
    // Throws because gtest's ASSERT macros work only in functions returning void; gtest reports
    // the exception as a failure of the running test.
    if (!c) throw std::runtime_error(c.error().message());
    (*c)->Close();
    return column_sets(dir / "fresh.db");
  }();
  return cols;
}

// The fresh file's schema_text, built once.
const std::string& fresh_schema() {
  static const std::string text = [] {
    const fs::path dir = temp_dir("sqlstore-fresh");
    auto c = open(dir / "fresh.db");
    if (!c) throw std::runtime_error(c.error().message());
    (*c)->Close();
    // Callers must also pass false for `positions`; with true every column line would start with
    // its number and could not match.
    return schema_text(dir / "fresh.db", false);
  }();
  return text;
}

// Joins rows with ";", so a duplicated version row reads "16|8;16|8" and an empty table gives an
// empty string. Throws if the table has no compat column.
std::string version_row(const fs::path& path) {
  RawDb db(path);
  auto rows = db.rows("SELECT version, compat FROM tobrin_version");
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ";") + r;
  return out;
}

}  // namespace

TEST(SqlstoreUpgrade, FreshFileGetsTheWholeSchemaPrivately) {
  const fs::path dir = temp_dir("sqlstore-upgrade");
  const fs::path file = dir / "session.db";
  // With this mask SQLite's default mode would give 0644, so the 0600 checked below has to come
  // from the library. The mask is process-wide and is put back before any assertion can return.
  const mode_t old = ::umask(0022);
  auto c = open(file);
  ::umask(old);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Close().ok());

  EXPECT_EQ(version_row(file), "16|8");
  std::vector<std::string> tables;
  for (const auto& [t, _] : column_sets(file)) tables.push_back(t);
  EXPECT_EQ(tables, ALL_TABLES);
  EXPECT_EQ(index_names(file), ALL_INDEXES);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string got = schema_text(file);
  // Compared with column positions, so the declaration order of a fresh table is pinned too.
  const std::string want = read_file(fs::path(TOBRIN_SQLSTORE_TESTDATA) / "schema_v16.golden");
  if (got != want) {
    std::ofstream(fs::path(KAVIO_TEST_OUT) / "schema_v16.actual") << got;
    ADD_FAILURE() << "schema differs from testdata/schema_v16.golden; actual in " << KAVIO_TEST_OUT;
  }

  // Every later start finds nothing to do.
  const std::string before = read_file(file);
  auto again = open(file);
  ASSERT_TRUE(again.ok());
  (*again)->Close();
  // Comparing bytes is stricter than comparing the schema: a committed write that changes no
  // visible content would still alter the file.
  EXPECT_EQ(read_file(file), before);
}

TEST(SqlstoreUpgrade, RefusedWithoutForeignKeys) {
  const fs::path dir = temp_dir("sqlstore-upgrade");
  const fs::path file = dir / "session.db";
  // SQLite leaves foreign key enforcement off by default, and this address does not ask for it.
  auto c = Container::New(*bg(), "sqlite3", "file:" + file.string());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "failed to upgrade database: foreign keys are not enabled");
  RawDb db(file);
  // The refusal has to come before the first table, the version table included.
  EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master WHERE name LIKE 'tobrin%'").empty());
}

TEST(SqlstoreUpgrade, OlderFilesEndWithTheFreshSchema) {
  struct Case {
    int version;
    int compat;  // -1: a version table without compat
  } cases[] = {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {6, -1}, {7, -1}, {8, -1},
               {9, 8},  {10, 8}, {11, 8}, {12, 8}, {13, 8}, {14, 8}, {15, 8}};
  for (const auto& k : cases) {
    SCOPED_TRACE("fixture v" + std::to_string(k.version));
    const fs::path dir = temp_dir("sqlstore-fixture");
    const fs::path file = dir / "old.db";
    // Versions 1 and 2 differ only in the recorded number; version 4, for example, adds the
    // scripts that start at 2 or later and end at 4 or earlier.
    build_fixture(file, k.version, k.compat);
    auto c = open(file);
    ASSERT_TRUE(c.ok()) << c.error().message();
    (*c)->Close();
    EXPECT_EQ(version_row(file), "16|8");
    EXPECT_EQ(column_sets(file), fresh_columns());
    EXPECT_EQ(index_names(file), ALL_INDEXES);
    // Types, defaults, CHECK clauses, foreign keys and UNIQUE indexes too,
    // not only the sets of column names.
    EXPECT_EQ(schema_text(file, false), fresh_schema());
  }
}

TEST(SqlstoreUpgrade, AgentPartLeavesDeviceJIDsAndTheirRows) {
  const fs::path dir = temp_dir("sqlstore-fixture");
  const fs::path file = dir / "v4.db";
  build_fixture(file, 4);
  // User 123, agent 0, device 7. The upgrade should drop ".0" and keep ":7".
  const std::string old_jid = "123.0:7@" + types::PhoneServer();
  const std::string new_jid = "123:7@" + types::PhoneServer();
  {
    RawDb db(file);
    db.exec("INSERT INTO tobrin_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
            "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
            "adv_device_sig) VALUES ('" + old_jid + "', 7, zeroblob(32), zeroblob(32), zeroblob(32), 1, "
            "zeroblob(64), x'01', x'02', zeroblob(64), zeroblob(32), zeroblob(64))");
    // The values are positional, so this relies on the three columns the table has at version 4.
    db.exec("INSERT INTO tobrin_sessions VALUES ('" + old_jid + "', 'peer.1', x'aa'), ('" + old_jid +
            "', 'peer.2', x'bb')");
  }
  auto c = open(file);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto devices = (*c)->GetAllDevices(*bg());
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]->ID->String(), new_jid);
  EXPECT_EQ((*devices)[0]->ID->Device, 7);
  EXPECT_EQ((*devices)[0]->ID->RawAgent, 0);
  (*c)->Close();
  RawDb db(file);
  // Both session rows must carry the rewritten JID, or the device would no longer find its
  // sessions.
  EXPECT_EQ(db.rows("SELECT our_jid || ' ' || their_id FROM tobrin_sessions ORDER BY their_id"),
            (std::vector<std::string>{new_jid + " peer.1", new_jid + " peer.2"}));
}

// What decides is compat, not version: 17 is above the known 16 and is refused, while 8 and the
// boundary value 16 open.
TEST(SqlstoreUpgrade, NewerVersions) {
  struct Case {
    int version, compat;
    std::string error;  // empty: opens
  } cases[] = {
      {20, 17,
       "failed to upgrade database: unsupported database schema version: currently on v20 (compatible down to v17), "
       "latest known: v16"},
      {20, 8, ""},
      {20, 16, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.version) + "/" + std::to_string(k.compat));
    const fs::path dir = temp_dir("sqlstore-newer");
    const fs::path file = dir / "new.db";
    {
      // The file is a true version 16 schema that is only relabelled, so reading a device from it
      // can work.
      auto c = open(file);
      ASSERT_TRUE(c.ok());
      (*c)->Close();
      RawDb db(file);
      db.exec("UPDATE tobrin_version SET version = " + std::to_string(k.version) +
              ", compat = " + std::to_string(k.compat));
    }
    const std::string before = read_file(file);
    auto c = open(file);
    if (k.error.empty()) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      auto dev = (*c)->GetFirstDevice(*bg());
      EXPECT_TRUE(dev.ok());
      (*c)->Close();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().message(), k.error);
      // The sentinel must still be found beneath the "failed to upgrade database" prefix.
      EXPECT_TRUE(Is(c.error(), sqldb::ErrUnsupportedDatabaseVersion()));
    }
    EXPECT_EQ(read_file(file), before);  // no write either way
    EXPECT_FALSE(fs::exists(file.string() + "-journal"));
  }
}

TEST(SqlstoreUpgrade, VersionTableWithoutCompatGainsIt) {
  const fs::path dir = temp_dir("sqlstore-compat");
  const fs::path file = dir / "v16.db";
  {
    auto c = open(file);
    ASSERT_TRUE(c.ok());
    (*c)->Close();
    RawDb db(file);
    // Everything else stays at version 16; just the version table takes its older one-column form.
    db.exec("DROP TABLE tobrin_version; CREATE TABLE tobrin_version (version INTEGER); "
            "INSERT INTO tobrin_version VALUES (16)");
  }
  auto c = open(file);
  ASSERT_TRUE(c.ok()) << c.error().message();
  (*c)->Close();
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT name || ' ' || type FROM pragma_table_info('tobrin_version')"),
            (std::vector<std::string>{"version INTEGER", "compat INTEGER"}));
  EXPECT_EQ(version_row(file), "16|NULL");  // counts as 16: no step ran
}

TEST(SqlstoreUpgrade, CorruptFileFailsAndIsLeftAlone) {
  const fs::path dir = temp_dir("sqlstore-corrupt");
  const fs::path file = dir / "bad.db";
  std::string junk(8192, '\0');
  // Yields 7, 138, 13 and so on: a repeatable pattern that does not begin with SQLite's header
  // text.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::ofstream(file, std::ios::binary) << junk;
  auto c = open(file);
  ASSERT_FALSE(c.ok());
  const std::string m = c.error().message();
  // Either prefix is accepted because SQLite may read the header only at the first statement,
  // after the open itself has succeeded.
  EXPECT_TRUE(m.rfind("failed to open database: ", 0) == 0 || m.rfind("failed to upgrade database: ", 0) == 0) << m;
  EXPECT_NE(m.find("file is not a database"), std::string::npos) << m;
  EXPECT_EQ(read_file(file), junk);
}

TEST(SqlstoreUpgrade, UnsupportedDialects) {
  const fs::path dir = temp_dir("sqlstore-dialect");
  auto pg = Container::New(*bg(), "postgres", "postgres://x");
  ASSERT_FALSE(pg.ok());
  EXPECT_EQ(pg.error().message(), "failed to open database: the PostgreSQL dialect is not supported");
  auto pool = sqldb::Pool::Open("sqlite3", sqldb::FileAddress((dir / "d.db").string()));
  ASSERT_TRUE(pool.ok());
  // The same dialect error as above, but without the "failed to open database" prefix that `New`
  // puts before it.
  auto via = Container::NewWithDB(*pool, "pgx");
  ASSERT_FALSE(via.ok());
  EXPECT_EQ(via.error().message(), "the PostgreSQL dialect is not supported");
  // An unknown dialect name throws instead of giving an error result; the next call shows that
  // letter case does not matter.
  EXPECT_THROW(Container::NewWithDB(*pool, "oracle"), std::logic_error);
  auto ok = Container::NewWithDB(*pool, "SQLite3");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(fs::exists(dir / "d.db-journal"));
  RawDb db(dir / "d.db");
  EXPECT_TRUE(db.rows("SELECT name FROM sqlite_master").empty());  // wrapping touches nothing
}

// A process killed inside a step leaves the version of the step before it;
// the next open completes the upgrade.
TEST(SqlstoreUpgrade, KilledInsideAStep) {
  // Covers the fixture's first step, the one that creates the retry buffer, and the last one, 15
  // to 16.
  for (int kill_from : {9, 12, 15}) {
    SCOPED_TRACE("killed in step from v" + std::to_string(kill_from));
    const fs::path dir = temp_dir("sqlstore-crash");
    const fs::path file = dir / "crash.db";
    build_fixture(file, 9, 8);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child after the fork, so the parent's later open runs without the probe.
      sqldb::SetUpgradeProbe([kill_from](int from, int) {
        // SIGKILL cannot be caught: no destructor or rollback code runs, and recovery falls to
        // whoever opens the file next.
        if (from == kill_from) ::kill(::getpid(), SIGKILL);
      });
      auto c = open(file);
      ::_exit(c.ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit, 0 or 3, would mean that the probe did not fire for this step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Killed in the step from 12, the file reads "12|8": the steps from 9 to 12 were committed one
    // by one and the broken one left no trace.
    EXPECT_EQ(version_row(file), std::to_string(kill_from) + "|8");
    {
      RawDb db(file);
      // 12->13 creates the retry buffer; killed there or earlier, it is absent.
      const bool has_retry = !db.rows("SELECT 1 FROM sqlite_master WHERE name = 'tobrin_retry_buffer'").empty();
      EXPECT_EQ(has_retry, kill_from > 12);
    }
    auto c = open(file);
    ASSERT_TRUE(c.ok()) << c.error().message();
    (*c)->Close();
    EXPECT_EQ(version_row(file), "16|8");
    EXPECT_EQ(column_sets(file), fresh_columns());
  }
}
