/*
 * Tests the migrations mainly on real files in a temporary folder. Upgrade tests build a database
 * at an earlier version with st::migrate_to, change it through a connection in an inner scope,
 * then migrate it through open_db or apply_migrations and look at version, schema, rows and
 * foreign-key state. The inner scope matters: its connection is gone before the next one opens.
 * PreconditionTest runs one body over several damaged schemas, and a last group covers script
 * splitting and the template copy.
 */
#include "store/migrations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace fs = std::filesystem;
using namespace kavio::store;
namespace st = kavio::store::testing;

namespace {

// A missing table gives an empty set, so a count on it is 0 instead of an error.
std::set<std::string> columns(Db& db, const std::string& table) {
  std::set<std::string> out;
  for (const auto& r : db.query("SELECT name FROM pragma_table_info(?)", {table})) out.insert(r.get_text("name"));
  return out;
}

// The query returns no row when the object is missing, which is what has_value tells apart.
bool has_object(Db& db, const std::string& type, const std::string& name) {
  return db.scalar_int("SELECT 1 FROM sqlite_master WHERE type=? AND name=?", {type, name}).has_value();
}

// Sorted by type and name, so the order of creation does not matter, but the SQL text must match
// exactly. Indexes that SQLite makes for UNIQUE or PRIMARY KEY have no SQL, hence the optional
// read.
std::string schema_of(Db& db) {
  std::string out;
  for (const auto& r : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += r.get_text("type") + " " + r.get_text("name") + " " + r.opt_text("sql").value_or("") + "\n";
  }
  return out;
}

class MigrationsTest : public ::testing::Test {
 protected:
  // Every test gets its own folder, so rollback copies and side files of one cannot show up in
  // another.
  void SetUp() override {
    dir = st::make_temp_dir("migrations-test");
    db_path = (dir / "quendo.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string db_path;
};

TEST_F(MigrationsTest, ScriptSetIsWellFormed) {
  const auto& ms = _migrations();
  ASSERT_FALSE(ms.empty());
  EXPECT_GE(latest_schema_version(), 119);
  std::set<int> numbers;
  const std::regex name_re("^[0-9]{4}_.+\\.sql$");
  for (const auto& m : ms) {
    EXPECT_TRUE(std::regex_match(m.name, name_re)) << m.name;
    // insert reports false for a number already seen, so two scripts with one number fail here.
    EXPECT_TRUE(numbers.insert(m.number).second) << m.name;
    // Each ends by setting user_version to its own number.
    const std::regex marker("PRAGMA user_version ?= ?" + std::to_string(m.number) + ";\\s*$");
    // Only white space may follow the marker. Being the last statement, it moves the version after
    // the rest of the script has run; both "user_version=69;" and "user_version = 69;" match.
    EXPECT_TRUE(std::regex_search(m.text, marker)) << m.name;
  }
  // Apart from 75 and 86, these are the numbers with a branch of their own in apply_migrations,
  // which a renumbered script would no longer reach.
  for (int n : {59, 64, 69, 75, 77, 82, 86, 87, 119}) EXPECT_TRUE(numbers.count(n)) << n;
}

// The run starts at version 0, so script 59 is applied without the copy that an existing database
// gets.
TEST_F(MigrationsTest, FreshDatabaseReachesLatestWithoutRollbackCopy) {
  Db db = open_db(db_path);
  EXPECT_EQ(db.user_version(), latest_schema_version());
  for (const char* t : {"sys_kv", "capability_trust", "llm_calls", "model_dialogues", "entities", "alias_seq",
                        "quarantine", "caretaker_observations", "responsibilities", "agent_steps",
                        "prepared_drafts", "agendas", "agenda_revisions", "agenda_blocks", "agenda_observations",
                        "agenda_followups", "plan_calendar_events", "plan_owner_edits", "delivery_queue",
                        "companion_action_claims", "gaps", "action_outbox", "thread_instructions", "graph_nodes",
                        "graph_changes"}) {
    EXPECT_TRUE(has_object(db, "table", t)) << t;
  }
  for (const char* v : {"goals", "memory_items", "person_profile", "state_estimates", "behavior_changes",
                        "obligations", "hypotheses"}) {
    EXPECT_TRUE(has_object(db, "view", v)) << v;
  }
  const auto r = columns(db, "responsibilities");
  for (const char* c : {"priority", "due_at", "wake_condition", "revisits", "work_key", "showable", "module"}) {
    EXPECT_TRUE(r.count(c)) << c;
  }
  EXPECT_TRUE(columns(db, "thread_instructions").count("target_draft_version"));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".before-graph-v59-"), std::string::npos);
  }
  // The check returns one row per violation, so no value means that all references hold.
  EXPECT_EQ(db.scalar_text("PRAGMA foreign_key_check"), std::nullopt);
}

TEST_F(MigrationsTest, UpToDateOpenRunsNothing) {
  { Db db = open_db(db_path); }
  // Db::open does not migrate by itself, so the 0 below comes from apply_migrations finding
  // nothing pending.
  Db db = Db::open(db_path);
  EXPECT_EQ(apply_migrations(db), 0);
}

TEST_F(MigrationsTest, Version58GetsPrivateRollbackCopyAndKeepsKnowledge) {
  st::migrate_to(db_path, 58);
  {
    Db db = Db::open(db_path);
    db.exec("INSERT INTO goals(id, title, status, created_at) VALUES(3, 'run', 'active', '2024-01-01T00:00:00Z')");
    db.exec("INSERT INTO person_profile(key, value) VALUES('name', 'Ana')");
    // The copy is read through a second connection, which sees committed rows only.
    db.commit();
  }
  Db db = open_db(db_path);
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The whole name must match, so a leftover temporary, with its leading dot and .tmp ending,
    // would not be counted.
    if (std::regex_match(n, std::regex("quendo\\.db\\.before-graph-v59-[a-z0-9_]{8}\\.sqlite"))) {
      copies.push_back(e.path());
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  struct stat sb {};
  ::stat(copies[0].c_str(), &sb);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  {
    Db copy = Db::open(copies[0].string());
    // Version 58 with the goal row in it shows that the copy was taken before script 59 changed
    // anything.
    EXPECT_EQ(copy.user_version(), 58);
    EXPECT_EQ(copy.scalar_int("SELECT COUNT(*) FROM goals"), 1);
  }
  EXPECT_EQ(db.user_version(), latest_schema_version());
  // In the latest schema goals and person_profile are views, so these reads show that the old rows
  // were carried over and that the goal kept its id.
  auto goal = db.query_one("SELECT id, title FROM goals");
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->get_int("id"), 3);
  EXPECT_EQ(goal->get_text("title"), "run");
  EXPECT_EQ(db.scalar_text("SELECT value FROM person_profile WHERE key='name'"), "Ana");
}

TEST_F(MigrationsTest, Version63GainsFollowupColumnAndClaims) {
  st::migrate_to(db_path, 63);
  {
    Db db = Db::open(db_path);
    // Confirms that the column is absent at 63; otherwise the check after the upgrade would prove
    // nothing.
    EXPECT_FALSE(columns(db, "agenda_followups").count("after_observation_id"));
  }
  Db db = open_db(db_path);
  EXPECT_TRUE(columns(db, "agenda_followups").count("after_observation_id"));
  EXPECT_TRUE(has_object(db, "table", "companion_action_claims"));
  EXPECT_GE(db.user_version(), 64);
}

TEST_F(MigrationsTest, Repair77BuildsMissingPlanCalendarOrOnlyStamps) {
  st::migrate_to(db_path, 76);
  {
    Db db = Db::open(db_path);
    // Removes what repair 77 builds while the version stays 76. The index goes before its column,
    // because SQLite refuses to drop a column that is indexed.
    db.execute_script(
        "DROP TABLE plan_calendar_events; DROP TABLE plan_owner_edits;"
        "DROP INDEX idx_agenda_blocks_calendar_event; ALTER TABLE agenda_blocks DROP COLUMN calendar_event_id;");
  }
  {
    Db db = open_db(db_path);
    EXPECT_TRUE(columns(db, "agenda_blocks").count("calendar_event_id"));
    for (const char* i : {"idx_agenda_blocks_calendar_event", "idx_plan_calendar_events_date",
                          "idx_plan_owner_edits_date"}) {
      EXPECT_TRUE(has_object(db, "index", i)) << i;
    }
    EXPECT_TRUE(has_object(db, "table", "plan_owner_edits"));
  }
  // A database that already has the shape: same schema as a fresh one.
  const std::string other = (dir / "other.db").string();
  st::migrate_to(other, 76);
  Db a = open_db(other);
  Db b = open_db((dir / "fresh.db").string());
  // One database paused at 76 and the other ran straight through; equal SQL text shows that the
  // pause and the repair leave no difference.
  EXPECT_EQ(schema_of(a), schema_of(b));
}

TEST_F(MigrationsTest, Repair82KeepsRowsAndAdmitsReply) {
  st::migrate_to(db_path, 81);
  {
    Db db = Db::open(db_path);
    // The agenda has to exist first, as the responsibility below refers to it with agenda_id 1.
    db.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) "
            "VALUES(1, '2024-05-01', 'UTC', 'draft', 't', 't')");
    db.exec("INSERT INTO responsibilities(id, created_at, updated_at, source_node_id, source_changed_at, "
            "source_reason, judgment, operation, state, agenda_id, work_key) "
            "VALUES(41, 't', 't', 7, 'c', 'r', 'j', 'ask', 'pending', 1, 'k1')");
    // A step belonging to responsibility 41, used at the end to see whether rebuilding the parent
    // table disturbs its children.
    db.exec("INSERT INTO agent_steps VALUES(41, 1, 't', 'reconsider', '{}', '{}')");
    // At 81 the CHECK still rejects 'reply', so the same operation passing after the upgrade is
    // due to the rebuild.
    EXPECT_THROW(db.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, "
                         "source_changed_at, source_reason, judgment, operation, state) "
                         "VALUES('t','t',8,'c','r','j','reply','pending')"),
                 SqliteError);
    db.commit();
  }
  Db db = open_db(db_path);
  auto row = db.query_one("SELECT id, agenda_id, work_key FROM responsibilities");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("id"), 41);
  EXPECT_EQ(row->get_int("agenda_id"), 1);
  db.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
          "judgment, operation, state) VALUES('t','t',8,'c','r','j','reply','pending')");
  db.commit();
  // The step is still there after its parent table was dropped and replaced, which depends on
  // enforcement being off during the rebuild.
  EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id=41"), 1);
  // Read on the connection that migrated, so it shows that the guard switched enforcement on
  // again.
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
}

struct PreconditionCase {
  const char* name;
  // The version the database is built to, and the one it must still have after the failure.
  int version;
  const char* breakage;
  const char* table;
  const char* message;
};

// Joins the file fixture with a parameter, so every case works on its own database.
class PreconditionTest : public MigrationsTest, public ::testing::WithParamInterface<PreconditionCase> {};

TEST_P(PreconditionTest, FailsWithMessageAndChangesNothing) {
  const auto& c = GetParam();
  st::migrate_to(db_path, c.version);
  std::string before;
  {
    Db db = Db::open(db_path);
    db.execute_script(c.breakage);
    // Taken after the damage, so the later comparison shows only what the failed migration left
    // behind.
    before = schema_of(db);
  }
  try {
    open_db(db_path);
    FAIL() << "expected failure";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so the message must arrive without any wrapping.
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  Db db = Db::open(db_path);
  EXPECT_EQ(db.user_version(), c.version);
  EXPECT_EQ(schema_of(db), before);
  // Foreign keys come back on the migrating connection, whatever the exit.
  try {
    // open_db threw and left no connection to look at, so the failure is repeated on this one. Its
    // foreign-key setting and transaction state can then be read directly.
    apply_migrations(db);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(db.in_transaction());
}

// Each case stops one version before the script that must refuse it. In r77 enforcement is
// switched off just for the connection that drops the table, as the setting is not stored in the
// file. In r82 the index goes first so that its column can be dropped. In r87 id and body exist,
// so the check fails at created_at.
INSTANTIATE_TEST_SUITE_P(
    Repairs, PreconditionTest,
    ::testing::Values(
        PreconditionCase{"r64", 63, "DROP TABLE agenda_followups;", "agenda_followups",
                         "migration 64 requires agenda_followups"},
        PreconditionCase{"r77", 76,
                         "DROP TABLE plan_calendar_events; DROP TABLE plan_owner_edits;"
                         "PRAGMA foreign_keys=OFF; DROP TABLE agenda_blocks;",
                         "agenda_blocks", "migration 77 requires agenda_blocks"},
        PreconditionCase{"r82", 81,
                         "DROP INDEX idx_responsibilities_work_key;"
                         "ALTER TABLE responsibilities DROP COLUMN work_key;",
                         "responsibilities", "migration 82 requires the current responsibility shape"},
        PreconditionCase{"r87", 86,
                         "DROP TABLE thread_instructions; CREATE TABLE thread_instructions(id INTEGER PRIMARY KEY, "
                         "body TEXT);",
                         "thread_instructions", "migration 87 requires the original thread_instructions table"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationsTest, Step119AddsOnlyMissingColumns) {
  st::migrate_to(db_path, 118);
  {
    Db db = Db::open(db_path);
    // Two of the four columns exist beforehand, which sends step 119 down the branch that adds the
    // missing ones singly. Running the script whole would fail on a duplicate column.
    db.execute_script("ALTER TABLE responsibilities ADD COLUMN priority INTEGER;"
                      "ALTER TABLE responsibilities ADD COLUMN due_at TEXT;");
  }
  Db db = open_db(db_path);
  EXPECT_EQ(db.user_version(), 119 > latest_schema_version() ? 119 : latest_schema_version());
  const auto c = columns(db, "responsibilities");
  for (const char* n : {"priority", "due_at", "wake_condition", "revisits"}) EXPECT_TRUE(c.count(n)) << n;
}

TEST_F(MigrationsTest, TrailingCommentInScript69IsRefused) {
  st::migrate_to(db_path, 68);
  std::vector<Migration> scripts;
  for (const auto& m : _migrations()) {
    // The list is sorted, so stopping here leaves 69 as its last script.
    if (m.number > 69) break;
    scripts.push_back(m);
    if (m.number == 69) scripts.back().text += "-- a note after the last statement\n";
  }
  Db db = Db::open(db_path);
  try {
    apply_migrations(db, scripts);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "migration contains an incomplete SQL statement");
  }
  // The marker of script 69 had already run when the leftover comment was found, so 68 shows that
  // the rollback covers the version as well.
  EXPECT_EQ(db.user_version(), 68);
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(columns(db, "responsibilities").count("source_revision"));
}

TEST_F(MigrationsTest, Repair69ForeignKeyViolationRollsBack) {
  st::migrate_to(db_path, 68);
  {
    Db db = Db::open(db_path);
    // Needed to store the orphan row below; the setting ends with this connection.
    db.exec("PRAGMA foreign_keys=OFF");
    db.exec("INSERT INTO agent_steps VALUES(999, 1, 't', 'x', '{}', '{}')");   // a step without its case
    db.commit();
  }
  Db db = Db::open(db_path);
  try {
    apply_migrations(db);
    FAIL();
  } catch (const std::runtime_error& e) {
    // Tests the start of the message only, since the list of violations follows it.
    EXPECT_EQ(std::string(e.what()).rfind("migration 69 foreign-key check failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(db.user_version(), 68);
  EXPECT_EQ(db.scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(has_object(db, "table", "responsibilities"));
  // The rolled-back migration must leave no half-built table behind.
  EXPECT_FALSE(has_object(db, "table", "responsibilities_new"));
}

TEST_F(MigrationsTest, StatementSplitterKeepsTriggersAndQuotedSemicolons) {
  Db db = Db::open(":memory:");
  // The splitter opens no transaction itself, so the test does it.
  db.begin();
  // Makes four statements. The trigger spans three lines whose inner semicolons must not end it,
  // and its BEGIN must not count as a transaction statement. It may name t2 before that table
  // exists, because SQLite looks the table up when the trigger fires.
  _execute_complete_statements(db,
                               "CREATE TABLE t(x TEXT);\n"
                               "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n"
                               "  INSERT INTO t2 VALUES('a;b');\n"
                               "END;\n"
                               "CREATE TABLE t2(y TEXT); -- fine: comment before the end of the line\n"
                               "INSERT INTO t VALUES('1;2');\n");
  db.commit();
  // The value comes through the trigger, so its body was stored whole, with the quoted semicolon
  // intact.
  EXPECT_EQ(db.scalar_text("SELECT y FROM t2"), "a;b");
  EXPECT_EQ(db.scalar_text("SELECT x FROM t"), "1;2");
}

TEST_F(MigrationsTest, TemplateCopyIsUpToDate) {
  const std::string p = st::fresh_db_copy(dir / "copy");
  Db db = Db::open(p);
  EXPECT_EQ(db.user_version(), latest_schema_version());
  // Nothing may be pending on the copy; a template made before the newest script would return more
  // than 0.
  EXPECT_EQ(apply_migrations(db), 0);
}

}  // namespace
