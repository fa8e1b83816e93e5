// The owner's SQLite database: one small RAII layer over libsqlite3.
//
// Contract:
// - open_db() is the one way the core opens its database: it resolves the
//   path, creates the folder (mode 0700), enables foreign keys and WAL, sets
//   the 30 s busy timeout, applies pending migrations and installs the
//   long-writer diagnostic. The returned Db belongs to the caller, who closes
//   it (or lets it go out of scope). Nothing is pooled.
// - Transaction model, decided here and never per call site: a changing
//   statement (INSERT, UPDATE, DELETE, REPLACE) run while no transaction is
//   open first issues a deferred BEGIN, which stays open until commit() or
//   rollback(); every other statement autocommits; read-then-write code opens
//   ImmediateTx (BEGIN IMMEDIATE); execute_script() commits first. Closing a
//   Db with an open transaction rolls it back.
// - A Db (and every Stmt from it) is used only on the thread that opened it:
//   any use from another thread throws ThreadMisuse. Db and Stmt are
//   move-only; a Stmt must not outlive its Db.
// - Failures of SQLite throw SqliteError carrying the extended result code;
//   is_busy() tells contention (SQLITE_BUSY / SQLITE_LOCKED) apart, which the
//   web frame maps to 503 local_storage_busy.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "config/db_path.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kavio::store {

inline constexpr int BUSY_TIMEOUT_MS = 30000;

// A failure reported by SQLite. what() is SQLite's own message (for example
// "database is locked"); it never carries bound values.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extended_code, const std::string& message)
      : std::runtime_error(message), extended_code_(extended_code) {}
  int extended_code() const noexcept { return extended_code_; }
  int primary_code() const noexcept { return extended_code_ & 0xff; }
  // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock.
  bool is_busy() const noexcept { return primary_code() == 5 || primary_code() == 6; }
  // SQLITE_CONSTRAINT of any kind; unique covers PRIMARY KEY as well.
  bool is_constraint() const noexcept { return primary_code() == 19; }
  bool is_unique_violation() const noexcept {
    return extended_code_ == (19 | (8 << 8)) || extended_code_ == (19 | (6 << 8));
  }

 private:
  int extended_code_;
};

// A database file that SQLite cannot read as a database. The message is one
// line naming the path.
class CorruptDatabase : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

// A connection (or one of its statements) used from a thread other than the
// one that opened it.
class ThreadMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One stored value, by SQLite storage class; nothing is converted on read.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// A value to bind. Booleans bind as 0/1, an empty optional as NULL.
struct Param {
  Value v;
  Param() : v(nullptr) {}
  Param(std::nullptr_t) : v(nullptr) {}
  Param(bool b) : v(static_cast<std::int64_t>(b ? 1 : 0)) {}
  Param(int i) : v(static_cast<std::int64_t>(i)) {}
  Param(long i) : v(static_cast<std::int64_t>(i)) {}
  Param(long long i) : v(static_cast<std::int64_t>(i)) {}
  Param(unsigned i) : v(static_cast<std::int64_t>(i)) {}
  Param(double d) : v(d) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(std::string s) : v(std::move(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(Blob b) : v(std::move(b)) {}
  Param(Value val) : v(std::move(val)) {}
  template <class T>
  Param(const std::optional<T>& o) : v(nullptr) {
    if (o) v = Param(*o).v;
  }
};

// An owned result row, addressable by column position and by column name.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const;
  // The names as shared by every row of one statement.
  const std::shared_ptr<const std::vector<std::string>>& shared_names() const { return names_; }
  // std::out_of_range for an unknown name or position.
  const Value& operator[](std::size_t i) const;
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  // The named value, or none when the row has no such column.
  const Value* find(std::string_view name) const;
  bool is_null(std::string_view name) const;

  // Typed reads; a value of another storage class throws std::bad_variant_access,
  // NULL throws too (use the opt_ forms where NULL is allowed).
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;   // an integer value is widened
  const std::string& get_text(std::string_view name) const;
  std::optional<std::int64_t> opt_int(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;

  // Integer reads of a column that may be missing from the row.
  // The integer, or `fallback` when the column is absent or NULL; another
  // storage class throws as get_int does.
  std::int64_t int_or(std::string_view name, std::int64_t fallback = 0) const;
  // The integer when the column is present and holds one; none otherwise.
  std::optional<std::int64_t> find_int(std::string_view name) const;
  // As find_int, a real also counts, cut toward zero.
  std::optional<std::int64_t> find_whole(std::string_view name) const;
  // As find_whole, a text of 1 to 18 ASCII digits also counts.
  std::optional<std::int64_t> find_count(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Db;

// A prepared statement. Bind by 1-based index or by name (":name", "@name",
// "$name", or a bare name meaning ":name"). step() runs it; while it returns
// true the current row is readable by index or name.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, const Param& value);
  Stmt& bind(std::string_view name, const Param& value);
  Stmt& bind_all(const std::vector<Param>& values);   // positions 1..n
  Stmt& clear_bindings();

  // Advances: true when a row is ready, false when done. The first step of a
  // changing statement outside a transaction issues the implicit BEGIN.
  bool step();
  // Runs to completion; the number of rows changed.
  std::int64_t run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  int column_index(std::string_view name) const;   // std::out_of_range when absent
  bool is_null(int i) const;
  Value value(int i) const;
  // The column's storage class in the current row, as the index of its
  // alternative in Value (0 NULL, 1 integer, 2 real, 3 text, 4 blob).
  std::size_t value_index(int i) const;
  std::int64_t get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  // The text column without a copy, valid until the next step, reset or
  // read of that column; another storage class throws as get_text does.
  std::string_view text_view(int i) const;
  // Columns [first, first + count) of the current row as SQLite holds them,
  // with one thread check for the row instead of one per read: the storage
  // class (numbered as value_index numbers it) and the value, text and blob
  // bytes without a copy (valid as text_view's are). Hot row loops use it.
  struct ColumnView {
    std::size_t kind = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string_view bytes;
  };
  void columns(int first, int count, ColumnView* out) const;
  Value value(std::string_view name) const { return value(column_index(name)); }
  std::int64_t get_int(std::string_view name) const { return get_int(column_index(name)); }
  std::string get_text(std::string_view name) const { return get_text(column_index(name)); }
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  Row row() const;

  // Whether this statement takes part in the implicit-BEGIN rule.
  bool is_changing() const { return changing_; }

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt, bool changing);
  void check_thread() const;
  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool changing_ = false;
  bool started_ = false;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
};

struct OpenFlags {
  bool create = true;       // create the file when missing
  bool read_only = false;
};

class Db {
 public:
  // A bare connection with the store's settings (busy timeout, foreign keys,
  // WAL for files) but no migrations and no diagnostic. open_db() is the
  // normal way in; this serves backups, copies and tests.
  static Db open(const std::string& path, const OpenFlags& flags = {});

  Db() = default;
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();   // rolls back an open transaction, then closes

  bool is_open() const { return db_ != nullptr; }
  void close();

  Stmt prepare(std::string_view sql);
  // One statement with positional parameters; the number of rows changed.
  std::int64_t exec(std::string_view sql, const std::vector<Param>& params = {});
  std::vector<Row> query(std::string_view sql, const std::vector<Param>& params = {});
  std::optional<Row> query_one(std::string_view sql, const std::vector<Param>& params = {});
  // First column of the first row; none when no row or NULL.
  std::optional<std::int64_t> scalar_int(std::string_view sql, const std::vector<Param>& params = {});
  std::optional<std::string> scalar_text(std::string_view sql, const std::vector<Param>& params = {});

  // Commits any open transaction, then runs every statement of the script
  // in autocommit (the script may hold its own BEGIN/COMMIT).
  void execute_script(std::string_view sql);

  void begin();             // deferred BEGIN
  void begin_immediate();   // BEGIN IMMEDIATE
  void commit();            // no-op when no transaction is open
  void rollback();          // no-op when no transaction is open
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  // Whether the schema holds a table or view of that name.
  bool has_table(std::string_view name);
  std::int64_t changes() const;
  int user_version();
  // Main database file, "" for in-memory and temporary databases.
  std::string filename() const;

  // Replaces the statement trace hook (open_db installs the long-writer
  // diagnostic there). The callback sees each statement's unexpanded text;
  // it must not throw. Pass an empty function to remove it.
  void set_trace(std::function<void(std::string_view sql)> hook);

  sqlite3* handle() const { return db_; }
  void check_thread() const;

 private:
  friend class Stmt;
  explicit Db(sqlite3* db);
  void maybe_implicit_begin(bool changing);
  // A unit of this thread's held transaction (store/one_transaction.hpp).
  void held_begin();
  void forget_absent() {
    if (absent_) absent_->names.clear();
  }
  static int trace_thunk(unsigned type, void* ctx, void* p, void* x);

  sqlite3* db_ = nullptr;
  std::thread::id owner_;
  std::unique_ptr<std::function<void(std::string_view)>> trace_;
  // Names has_table found absent, valid while the data version and the
  // schema cookie they were seen under stay the same.
  // Any rollback forgets them: a cookie a rolled-back change had reached
  // can be reached again by another change.
  // Beside them, views it found present (the loaded schema answers only
  // tables), taken outside any transaction: under a committed cookie, which
  // no later schema, committed or not, has again; valid while it stays.
  struct Absent {
    std::int64_t data_version = -1;
    std::int64_t schema_version = -1;
    std::set<std::string, std::less<>> names;
    std::int64_t present_schema_version = -1;
    std::set<std::string, std::less<>> present;
  };
  std::unique_ptr<Absent> absent_;   // on the heap: the rollback hook holds it
};

// Transaction guards: commit() explicitly; leaving the scope without it rolls
// back. Both expect no transaction to be open on the connection.
class Tx {
 public:
  explicit Tx(Db& db);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();
  void rollback();

 protected:
  Tx(Db& db, bool immediate);
  Db& db_;
  bool done_ = false;
};

class ImmediateTx : public Tx {
 public:
  explicit ImmediateTx(Db& db) : Tx(db, true) {}
};

// The core's way to open its database: see the contract above. An unreadable
// (corrupt) file raises CorruptDatabase with one line naming the path; a
// migration failure closes the connection and passes the error on.
//
// A first open that cannot finish (a read-only file, a folder that is not
// writable, a lock held past the busy timeout) raises SqliteError with one
// line naming the file and the reason, keeping SQLite's code.
Db open_db(const std::optional<std::string>& path = std::nullopt);

// Tests only: the busy timeout of connections opened from now on (0 restores
// BUSY_TIMEOUT_MS), so a held lock can be waited out quickly.
void set_busy_timeout_for_testing(int ms);

// The long-writer diagnostic. open_db installs it with the steady clock and
// standard error; tests inject both. monotonic() returns seconds.
struct DiagnosticHooks {
  std::function<double()> monotonic;
  std::function<void(const std::string& line)> sink;
};
void install_transaction_diagnostic(Db& db, DiagnosticHooks hooks = {});

// A LIKE pattern literal: %, _ and the escape character escaped with escape
// (use "... LIKE ? ESCAPE '\\'" with the default).
std::string like_escape(std::string_view text, char escape = '\\');

// sys_kv: the shared key/value table. Writes follow the transaction model:
// they open the implicit transaction, which the caller commits.
std::optional<std::string> kv_get(Db& db, std::string_view key);
void kv_set(Db& db, std::string_view key, std::string_view value);     // upsert
// Inserts without the conflict clause: false when the key was claimed before.
bool kv_claim(Db& db, std::string_view key, std::string_view value);
void kv_delete(Db& db, std::string_view key);
// Every (key, value) whose key starts with prefix, by key; a range scan, so
// "_" and "%" in the prefix are plain characters.
std::vector<std::pair<std::string, std::string>> kv_prefix(Db& db, std::string_view prefix);
std::int64_t kv_delete_prefix(Db& db, std::string_view prefix);

}  // namespace kavio::store
