/*
 * Moves a database up to the highest script number, one committed transaction per pending script.
 * apply_migrations picks the pending scripts and sends each to run_ordinary or to a procedure
 * written for that number; these take the write lock through lock_and_still_pending, change the
 * schema and commit the new user_version with it. Script text goes through
 * _execute_complete_statements, which reports to the probe under the thread's g_current_number.
 * Script 59 on a database that already had a version first writes a copy of the file beside it.
 * Errors travel up to apply_migrations, which rolls back and rethrows, so scripts committed
 * earlier in the run stay applied.
 */
#include "store/migrations.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "store/db.hpp"
#include "store/sql_words.hpp"
#include "util/crypto.hpp"

namespace kavio::store {

namespace detail {
const std::vector<Migration>& embedded_migrations();
}

namespace {

// Atomic because one thread may set the probe while another migrates; null means no probe.
std::atomic<MigrationProbe> g_probe{nullptr};

void probe(int number, int index) {
  // Loaded once, so the null test and the call use the same pointer. A probe that throws acts like
  // a failed statement: the script is rolled back.
  if (auto p = g_probe.load()) p(number, index);
}

// Empty text counts as blank. The unsigned char parameter keeps bytes above 127 from reaching
// isspace as negative values, which is undefined.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A missing table yields no rows rather than an error, so an empty set tells the callers that the
// table does not exist.
std::set<std::string> columns_of(Db& con, const std::string& table) {
  std::set<std::string> cols;
  Stmt st = con.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  while (st.step()) cols.insert(st.get_text(0));
  return cols;
}

// Returns an empty string when the check passes, else a list such as "[(agent_steps, 999,
// responsibilities, 0)]" for the error message. The check works with enforcement off and sees the
// uncommitted changes of this connection.
std::string fk_violations(Db& con) {
  std::string out;
  Stmt st = con.prepare("PRAGMA foreign_key_check");
  while (st.step()) {
    if (!out.empty()) out += ", ";
    // (table, rowid, parent, fkid), as the check reports them.
    out.append("(").append(st.get_text(0)).append(", ");
    // The rowid is null for a row of a WITHOUT ROWID table.
    out.append(st.is_null(1) ? std::string("None") : std::to_string(st.get_int(1)));
    out.append(", ").append(st.get_text(2)).append(", ").append(std::to_string(st.get_int(3))).append(")");
  }
  return out.empty() ? out : std::string("[").append(out).append("]");
}

void set_foreign_keys(Db& con, bool on) { con.exec(on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"); }

bool foreign_keys_on(Db& con) { return con.scalar_int("PRAGMA foreign_keys").value_or(0) != 0; }

// Restores foreign-key enforcement on every way out of a repair.
class ForeignKeysOff {
 public:
  // Must be built outside a transaction, or the switch has no effect; that is why the repairs
  // commit before declaring it. A connection that came with enforcement off is left that way.
  explicit ForeignKeysOff(Db& con) : con_(con), was_on_(foreign_keys_on(con)) {
    if (was_on_) set_foreign_keys(con_, false);
  }
  ~ForeignKeysOff() {
    if (!was_on_) return;
    // The destructor may run while another exception unwinds, and a second one escaping here would
    // end the process.
    try {
      con_.rollback();
      set_foreign_keys(con_, true);
    } catch (...) {
    }
  }
  // A copy would switch enforcement back on when it died, possibly in the middle of the repair.
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Db& con_;
  bool was_on_;
};

// Takes the write lock and re-reads the version under it: when another
// process finished this number meanwhile, there is nothing left to do.
bool lock_and_still_pending(Db& con, int number) {
  // Ends whatever transaction is open, since SQLite cannot nest BEGIN.
  con.commit();
  con.begin_immediate();
  // Greater counts too: the other process may have gone on, so with number 64 and a stored version
  // of 119 the script is skipped.
  if (con.user_version() >= number) {
    // Gives the write lock back. On true the transaction stays open instead, and the caller must
    // commit it or let an exception lead to the rollback.
    con.commit();
    return false;
  }
  return true;
}

// Called last by the repairs that use it, once the tables have their shape. The text ends by
// setting user_version, so the version moves in the same transaction as the repair.
void run_marker(Db& con, const Migration& m) { _execute_complete_statements(con, m.text); }

constexpr const char* ROLLBACK_MARK = ".before-graph-v59-";
// Length and alphabet serve both the code that makes names and the code that recognises leftovers.
// For quendo.db a temporary looks like ".quendo.db.before-graph-v59-abcd1234.sqlite.tmp"; after a
// change here, leftovers with the former shape would no longer be matched.
constexpr std::size_t ROLLBACK_RANDOM = 8;
constexpr const char* ROLLBACK_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
// The copy is written under "." + its final name + ".tmp" and renamed only
// once complete, so a final name always holds a whole, readable copy.
constexpr const char* ROLLBACK_TEMP_SUFFIX = ".tmp";

// Removes temporaries (and their journal side files) of a copy that a killed
// process never finished. Only a process holding the write lock copies, so
// none of them belongs to a live copier.
void remove_stale_rollback_temporaries(const std::filesystem::path& db_file) {
  namespace fs = std::filesystem;
  const std::string head = "." + db_file.filename().string() + ROLLBACK_MARK;
  const std::string tail = std::string(".sqlite") + ROLLBACK_TEMP_SUFFIX;
  // A folder that cannot be listed ends the loop quietly; clearing leftovers is not a condition
  // for migrating.
  std::error_code ec;
  fs::directory_iterator it(db_file.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first so that the substr calls below stay within the name. Longer
    // names pass on, because side files add a suffix after the tail.
    if (name.size() < head.size() + ROLLBACK_RANDOM + tail.size() || name.compare(0, head.size(), head) != 0) continue;
    const std::string random = name.substr(head.size(), ROLLBACK_RANDOM);
    // The random part and the whole remainder must both match, so a file that merely starts alike
    // is not deleted.
    if (random.find_first_not_of(ROLLBACK_ALPHABET) != std::string::npos) continue;
    const std::string rest = name.substr(head.size() + ROLLBACK_RANDOM);
    if (rest != tail && rest != tail + "-journal" && rest != tail + "-wal" && rest != tail + "-shm") continue;
    // A separate error code keeps one failed removal from stopping the loop, which tests ec.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

void fsync_path(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("could not open " + path + " to sync it");
  const int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Some file systems answer EINVAL when asked to sync a folder; that is accepted for folders,
  // while a file that cannot be synced is an error.
  if (rc != 0 && !(folder && err == EINVAL)) throw std::runtime_error("could not sync " + path);
}

// Runs under the write lock held by con and throws on any failure, which keeps script 59 from
// starting without its copy. The work goes to a temporary file that is filled, folded into one
// file, synced and then renamed.
void backup_before_graph_knowledge(Db& con) {
  namespace fs = std::filesystem;
  const std::string main = con.filename();
  if (main.empty()) return;   // in-memory or temporary: nothing to copy
  const fs::path src(main);
  remove_stale_rollback_temporaries(src);
  std::string target, temp;
  int fd = -1;
  // Tries up to 16 random names. A taken target or temporary name leads to another try; any other
  // open error ends the loop at once, as a new name would not cure it.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const std::string rnd = util::random_token(ROLLBACK_RANDOM, ROLLBACK_ALPHABET);
    const std::string name = src.filename().string() + ROLLBACK_MARK + rnd + ".sqlite";
    target = (src.parent_path() / name).string();
    temp = (src.parent_path() / ("." + name + ROLLBACK_TEMP_SUFFIX)).string();
    if (fs::exists(target)) continue;
    // O_EXCL makes creation fail if the name exists, so an existing file is never reused, and the
    // mode keeps other users out from the first moment.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error("could not create the rollback copy beside the database");
  // The umask can strip bits from the mode given to open; this sets exactly 0600. The result is
  // tested inside the try block so that a failure also removes the temporary.
  const int mode_rc = ::fchmod(fd, 0600);
  ::close(fd);
  auto remove_temp = [&] {
    std::error_code ec;
    // The empty suffix stands for the temporary itself. After the rename that name is gone, and
    // removing a missing file is no error.
    for (const char* side : {"", "-journal", "-wal", "-shm"}) fs::remove(temp + side, ec);
  };
  // Declared outside the try block so that the handler can close it; the reader closes itself
  // during unwinding.
  sqlite3* dst = nullptr;
  try {
    if (mode_rc != 0) throw std::runtime_error("could not make the rollback copy private");
    // A second connection reads the committed state (WAL included) while
    // the migrating one holds the write lock, so nobody changes it meanwhile.
    Db reader = Db::open(main, OpenFlags{false, true});
    // Without the CREATE flag this opens the empty file made above and so keeps its private mode.
    int rc = sqlite3_open_v2(temp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
    // A failed open may still hand back a handle with a message, or null when memory ran out.
    if (rc != SQLITE_OK) throw SqliteError(rc, dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(dst, BUSY_TIMEOUT_MS);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", reader.handle(), "main");
    if (!b) throw SqliteError(sqlite3_extended_errcode(dst), sqlite3_errmsg(dst));
    // -1 copies all remaining pages in one call. Only SQLITE_DONE means a whole copy; finish runs
    // before that test so the backup object is released either way.
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw SqliteError(rc, sqlite3_errstr(rc));
    // The copy carries the source's WAL flag: fold any WAL back in and make
    // it one self-contained file before it gets its name.
    for (const char* sql : {"PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA journal_mode=DELETE"}) {
      rc = sqlite3_exec(dst, sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) throw SqliteError(sqlite3_extended_errcode(dst), sqlite3_errmsg(dst));
    }
    rc = sqlite3_close(dst);
    // Cleared before the result is tested, so the handler does not close the handle a second time.
    dst = nullptr;
    if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errstr(rc));
    // The contents must reach the disk before the rename, or a power loss could leave the final
    // name on an incomplete file.
    fsync_path(temp, false);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw std::runtime_error("could not name the rollback copy");
    // Makes the rename itself durable before script 59 changes anything. A bare file name has an
    // empty parent, which means the current folder. If this throws, the renamed copy stays, since
    // the handler removes only temporary names.
    fsync_path(src.parent_path().empty() ? "." : src.parent_path().string(), true);
  } catch (...) {
    if (dst) sqlite3_close_v2(dst);
    remove_temp();
    throw;
  }
  remove_temp();   // side files a journal-mode switch may leave empty
}

// Adds only what is absent, so a database that already has the column or the claims table passes
// through and just gets its version.
void repair_historical_schema_64(Db& con, const Migration& m) {
  if (!lock_and_still_pending(con, m.number)) return;
  const auto cols = columns_of(con, "agenda_followups");
  if (cols.empty()) throw std::runtime_error("migration 64 requires agenda_followups");
  // SQLite has no IF NOT EXISTS for ADD COLUMN, hence the lookup. Existing rows get null, which
  // satisfies the new reference.
  if (!cols.count("after_observation_id")) {
    con.exec("ALTER TABLE agenda_followups ADD COLUMN after_observation_id INTEGER "
             "REFERENCES agenda_observations(id) ON DELETE SET NULL");
  }
  if (!con.has_table("companion_action_claims")) {
    con.exec("CREATE TABLE companion_action_claims ("
             "delivery_id TEXT NOT NULL REFERENCES delivery_queue(id), "
             "revision INTEGER NOT NULL, "
             "message_id TEXT NOT NULL UNIQUE, "
             "PRIMARY KEY(delivery_id, revision))");
  }
  run_marker(con, m);
  con.commit();
}

// The order matters: commit, switch enforcement off, then take the lock. Switching after BEGIN
// would do nothing. The guard also covers the early return when another process was first.
void repair_graph_change_revision_69(Db& con, const Migration& m) {
  con.commit();
  ForeignKeysOff fk(con);
  if (!lock_and_still_pending(con, m.number)) return;
  _execute_complete_statements(con, m.text);
  // With enforcement off the statements raise no foreign-key errors, so the whole database is
  // checked before the commit. A throw here makes the guard roll back and switch enforcement on
  // again.
  const std::string bad = fk_violations(con);
  if (!bad.empty()) throw std::runtime_error("migration 69 foreign-key check failed: " + bad);
  con.commit();
}

// Column, tables and indexes are each created only if absent, so a partly built calendar schema is
// completed and a whole one is only stamped.
void repair_plan_calendar_77(Db& con, const Migration& m) {
  if (!lock_and_still_pending(con, m.number)) return;
  const auto cols = columns_of(con, "agenda_blocks");
  if (cols.empty()) throw std::runtime_error("migration 77 requires agenda_blocks");
  if (!cols.count("calendar_event_id")) con.exec("ALTER TABLE agenda_blocks ADD COLUMN calendar_event_id TEXT");
  // Must follow the ALTER above, since the index needs the column to exist.
  con.exec("CREATE INDEX IF NOT EXISTS idx_agenda_blocks_calendar_event ON agenda_blocks(calendar_event_id)");
  con.exec(
      "CREATE TABLE IF NOT EXISTS plan_calendar_events ("
      "id INTEGER PRIMARY KEY, "
      "event_id TEXT NOT NULL UNIQUE, "
      "calendar_id TEXT NOT NULL, "
      "local_date TEXT NOT NULL, "
      "block_id INTEGER, "
      "origin TEXT NOT NULL CHECK (origin IN ('kavio', 'owner')), "
      "owner_held INTEGER NOT NULL DEFAULT 0 CHECK (owner_held IN (0, 1)), "
      "atom_kind TEXT NOT NULL DEFAULT '', "
      "summary TEXT NOT NULL DEFAULT '', "
      "start_at TEXT NOT NULL, "
      "end_at TEXT NOT NULL, "
      "etag TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'live' CHECK (status IN ('live', 'deleted')), "
      "created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, "
      "seen_at TEXT)");
  con.exec("CREATE INDEX IF NOT EXISTS idx_plan_calendar_events_date ON plan_calendar_events(local_date, status)");
  con.exec(
      "CREATE TABLE IF NOT EXISTS plan_owner_edits ("
      "id INTEGER PRIMARY KEY, "
      "observed_at TEXT NOT NULL, "
      "local_date TEXT NOT NULL, "
      "event_id TEXT NOT NULL, "
      "block_id INTEGER, "
      "edit TEXT NOT NULL CHECK (edit IN ('moved', 'resized', 'renamed', 'deleted', 'added')), "
      "before_json TEXT NOT NULL DEFAULT '{}', "
      "after_json TEXT NOT NULL DEFAULT '{}', "
      "replanned_at TEXT)");
  con.exec("CREATE INDEX IF NOT EXISTS idx_plan_owner_edits_date ON plan_owner_edits(local_date, replanned_at)");
  run_marker(con, m);
  con.commit();
}

// Used twice in the repair below: as the shape the old table must have, and as the column list of
// the copy. Columns outside this list are not carried over to the new table.
const char* const RESPONSIBILITY_COLUMNS_82[] = {
    "id",          "created_at",     "updated_at",    "source_node_id", "source_changed_at",
    "source_revision", "source_reason", "judgment",  "rationale",      "operation",
    "operation_payload", "state",       "evidence",  "goal_refs",      "agenda_id",
    "gap_id",      "action_id",      "followup_id",   "revision_id",    "next_wakeup",
    "attempt_count", "result",       "observed_at",   "correction",     "work_key"};

// SQLite cannot change a CHECK in place, so the table is rebuilt with 'reply' among the
// operations. Only the number of m is used: its text is not run, and an edit to that script does
// not reach this path.
void repair_responsibility_reply_82(Db& con, const Migration& m) {
  con.commit();
  ForeignKeysOff fk(con);
  if (!lock_and_still_pending(con, m.number)) return;
  const auto cols = columns_of(con, "responsibilities");
  // A missing table fails here as well, on "id", before anything has changed.
  for (const char* c : RESPONSIBILITY_COLUMNS_82) {
    if (!cols.count(c)) throw std::runtime_error("migration 82 requires the current responsibility shape");
  }
  // IF EXISTS lets a database without one of these indexes through; all three are created again
  // after the rename.
  con.exec("DROP INDEX IF EXISTS idx_responsibilities_state");
  con.exec("DROP INDEX IF EXISTS idx_responsibilities_source");
  con.exec("DROP INDEX IF EXISTS idx_responsibilities_work_key");
  con.exec(
      "CREATE TABLE responsibilities_new ("
      "id INTEGER PRIMARY KEY, "
      "created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, "
      "source_node_id INTEGER NOT NULL, "
      "source_changed_at TEXT NOT NULL, "
      "source_revision INTEGER NOT NULL DEFAULT 1, "
      "source_reason TEXT NOT NULL, "
      "judgment TEXT NOT NULL, "
      "rationale TEXT NOT NULL DEFAULT '', "
      "operation TEXT NOT NULL CHECK (operation IN "
      "('investigate', 'ask', 'prepare', 'reply', 'propose_action', 'adapt_plan')), "
      "operation_payload TEXT NOT NULL DEFAULT '{}', "
      "state TEXT NOT NULL CHECK (state IN ('pending', 'working', 'waiting_owner', 'waiting_action', "
      "'waiting_evidence', 'done', 'blocked', 'cancelled')), "
      "evidence TEXT NOT NULL DEFAULT '[]', "
      "goal_refs TEXT NOT NULL DEFAULT '[]', "
      "agenda_id INTEGER REFERENCES agendas(id) ON DELETE SET NULL, "
      "gap_id INTEGER REFERENCES gaps(id) ON DELETE SET NULL, "
      "action_id INTEGER REFERENCES action_outbox(id) ON DELETE SET NULL, "
      "followup_id INTEGER REFERENCES agenda_followups(id) ON DELETE SET NULL, "
      "revision_id INTEGER REFERENCES agenda_revisions(id) ON DELETE SET NULL, "
      "next_wakeup TEXT, "
      "attempt_count INTEGER NOT NULL DEFAULT 0, "
      "result TEXT NOT NULL DEFAULT '', "
      "observed_at TEXT, "
      "correction TEXT NOT NULL DEFAULT '', "
      "work_key TEXT, "
      "UNIQUE(source_node_id, source_changed_at, source_revision))");
  std::string list;
  for (const char* c : RESPONSIBILITY_COLUMNS_82) {
    if (!list.empty()) list += ", ";
    list += c;
  }
  // Naming the columns on both sides makes the copy independent of their order in the old table.
  // The ids are copied too, so rows elsewhere that point to them still match.
  con.exec("INSERT INTO responsibilities_new (" + list + ") SELECT " + list + " FROM responsibilities");
  // With enforcement on, dropping a table first deletes its rows, which would trigger or violate
  // references from other tables. This is why the guard is needed.
  con.exec("DROP TABLE responsibilities");
  // Other tables refer to "responsibilities" by name, so giving the new table that name makes
  // their references fit again.
  con.exec("ALTER TABLE responsibilities_new RENAME TO responsibilities");
  con.exec("CREATE INDEX idx_responsibilities_state ON responsibilities(state, next_wakeup, updated_at)");
  con.exec("CREATE INDEX idx_responsibilities_source ON responsibilities"
           "(source_node_id, source_changed_at DESC, source_revision DESC)");
  // Rows without a key stay out of the index. Two rows sharing a key make this statement fail, and
  // the rebuild is undone.
  con.exec("CREATE UNIQUE INDEX idx_responsibilities_work_key ON responsibilities(work_key) "
           "WHERE work_key IS NOT NULL");
  // The version lives in the database file and is part of the transaction, so a failed check below
  // takes it back too.
  con.exec("PRAGMA user_version=82");
  const std::string bad = fk_violations(con);
  if (!bad.empty()) throw std::runtime_error("migration 82 foreign-key check failed: " + bad);
  con.commit();
}

void repair_thread_target_drafts_87(Db& con, const Migration& m) {
  if (!lock_and_still_pending(con, m.number)) return;
  const auto cols = columns_of(con, "thread_instructions");
  // The six columns are a precondition; the two target columns are tested one by one afterwards,
  // so either may already be there.
  for (const char* c : {"id", "body", "created_at", "consumed_at", "request_key", "source_node_id"}) {
    if (!cols.count(c)) throw std::runtime_error("migration 87 requires the original thread_instructions table");
  }
  if (!cols.count("target_draft_id")) {
    con.exec("ALTER TABLE thread_instructions ADD COLUMN target_draft_id INTEGER REFERENCES prepared_drafts(id)");
  }
  if (!cols.count("target_draft_version")) {
    con.exec("ALTER TABLE thread_instructions ADD COLUMN target_draft_version INTEGER");
  }
  run_marker(con, m);
  con.commit();
}

// For scripts without a procedure of their own. The script's statements and its version marker are
// committed together.
void run_ordinary(Db& con, const Migration& m) {
  if (!lock_and_still_pending(con, m.number)) return;
  _execute_complete_statements(con, m.text);
  con.commit();
}

// Runs the script as written only if none of its four columns exists. With priority and due_at
// present, for example, the script is passed over and just wake_condition and revisits are added.
void apply_job_rating_119(Db& con, const Migration& m) {
  if (!lock_and_still_pending(con, m.number)) return;
  const auto cols = columns_of(con, "responsibilities");
  const bool none = !cols.count("priority") && !cols.count("due_at") && !cols.count("wake_condition") &&
                    !cols.count("revisits");
  if (none) {
    _execute_complete_statements(con, m.text);
  } else {
    // A priority column that is already there keeps its own definition; the CHECK comes only with
    // a column added here.
    if (!cols.count("priority")) {
      con.exec("ALTER TABLE responsibilities ADD COLUMN priority INTEGER "
               "CHECK (priority IS NULL OR priority BETWEEN 0 AND 4)");
    }
    if (!cols.count("due_at")) con.exec("ALTER TABLE responsibilities ADD COLUMN due_at TEXT");
    if (!cols.count("wake_condition")) con.exec("ALTER TABLE responsibilities ADD COLUMN wake_condition TEXT");
    if (!cols.count("revisits")) {
      // Existing rows need a value at once, so SQLite accepts NOT NULL here only with a non-null
      // default.
      con.exec("ALTER TABLE responsibilities ADD COLUMN revisits INTEGER NOT NULL DEFAULT 0");
    }
    // The script, and with it its marker, did not run on this branch.
    con.exec("PRAGMA user_version = 119");
  }
  con.commit();
}

// Looks at the first word only, so a trigger with BEGIN and END in its body counts as CREATE and
// is allowed.
bool is_transaction_statement(std::string_view stmt) {
  const std::string w = first_keyword(stmt);
  return w == "BEGIN" || w == "COMMIT" || w == "END" || w == "ROLLBACK" || w == "SAVEPOINT" || w == "RELEASE";
}

// Tells the probe which script is running. It is per thread, so migrations on separate threads do
// not mix, and 0 outside apply_migrations.
thread_local int g_current_number = 0;

// Runs text on the connection as it stands: no commit first, unlike
// Db::execute_script, so the statement joins the open transaction.
void exec_text(Db& con, const std::string& sql) {
  con.check_thread();
  char* err = nullptr;
  const int rc = sqlite3_exec(con.handle(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // Copied before the buffer is freed; if SQLite gave no text, the connection's last message is
    // used.
    std::string msg = err ? err : sqlite3_errmsg(con.handle());
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(con.handle()), msg);
  }
}

}  // namespace

void set_migration_probe_for_testing(MigrationProbe p) { g_probe.store(p); }

// Never destroyed: the serve's job thread may open the store while the
// process exits.
const std::vector<Migration>& _migrations() {
  // Initialised once even when threads race to the first call. The sorting is done on a copy of
  // the embedded list.
  static const std::vector<Migration>* sorted = [] {
    auto* v = new std::vector<Migration>(detail::embedded_migrations());
    // Equal numbers are ordered by text, so the result does not depend on the order of the input.
    std::sort(v->begin(), v->end(), [](const Migration& a, const Migration& b) {
      return a.number != b.number ? a.number < b.number : a.text < b.text;
    });
    return v;
  }();
  return *sorted;
}

// Relies on the sorting in _migrations: the last entry has the highest number. Without scripts the
// version is 0.
int latest_schema_version() {
  const auto& m = _migrations();
  return m.empty() ? 0 : m.back().number;
}

// Collects whole lines until SQLite calls the buffer complete, then runs it and starts again. It
// opens and commits nothing, so the caller must hold the transaction. Statements sharing a line
// are run together and count as one index.
void _execute_complete_statements(Db& con, std::string_view script) {
  std::string buffer;
  int index = 0;
  std::size_t pos = 0;
  while (pos < script.size()) {
    auto nl = script.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? script.size() : nl + 1;
    buffer.append(script.substr(pos, end - pos));
    pos = end;
    // Semicolons inside quotes, comments or a trigger body do not complete a statement. A comment
    // after the closing semicolon on the same line is still accepted.
    if (sqlite3_complete(buffer.c_str())) {
      if (!is_blank(buffer)) {
        // The whole migration runs in the caller's transaction; a statement
        // of its own that ends or opens one would break that promise.
        if (is_transaction_statement(buffer)) {
          throw std::runtime_error("migration scripts must not hold transaction statements");
        }
        // Called before the statement, with indexes from 0, so a probe that stops at index 2
        // leaves two statements run but uncommitted.
        probe(g_current_number, index++);
        exec_text(con, buffer);
      }
      buffer.clear();
    }
  }
  // Trailing white space is fine, but a comment on a line of its own after the last statement is
  // refused. By then the earlier statements have run, and the caller's rollback has to undo them.
  if (!is_blank(buffer)) throw std::runtime_error("migration contains an incomplete SQL statement");
}

int apply_migrations(Db& con) { return apply_migrations(con, _migrations()); }

// The list must be sorted by number: the last entry is taken as the highest, and scripts run in
// list order.
int apply_migrations(Db& con, const std::vector<Migration>& scripts) {
  // Read once and kept as the starting version for the whole loop; lock_and_still_pending reads
  // the moving one.
  const int current = con.user_version();
  if (scripts.empty() || scripts.back().number <= current) return 0;   // the common, lock-free path
  int applied = 0;
  for (const Migration& m : scripts) {
    if (m.number <= current) continue;
    g_current_number = m.number;
    try {
      // A new database starts at 0 and needs no copy, even though it stands above 0 when the loop
      // gets here. One that starts at 58 gets a copy.
      if (m.number == 59 && current > 0) {
        // The lock comes before the copy, so no other process can write between the copy and the
        // changes, and only one process makes it.
        if (lock_and_still_pending(con, 59)) {
          backup_before_graph_knowledge(con);
          _execute_complete_statements(con, m.text);
          con.commit();
        }
      } else {
        switch (m.number) {
          case 64: repair_historical_schema_64(con, m); break;
          case 69: repair_graph_change_revision_69(con, m); break;
          case 77: repair_plan_calendar_77(con, m); break;
          case 82: repair_responsibility_reply_82(con, m); break;
          case 87: repair_thread_target_drafts_87(con, m); break;
          case 119: apply_job_rating_119(con, m); break;
          default: run_ordinary(con, m); break;
        }
      }
    } catch (...) {
      // A rollback that fails must not replace the error that caused it; the throw below passes on
      // the first one.
      try {
        con.rollback();
      } catch (...) {
      }
      g_current_number = 0;
      throw;
    }
    ++applied;
  }
  g_current_number = 0;
  return applied;
}

}  // namespace kavio::store
