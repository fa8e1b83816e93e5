#include "store/db.hpp"

#include <sqlite3.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "store/deferred_sync.hpp"
#include "store/fs_private.hpp"
#include "store/implicit_begin.hpp"
#include "store/kept.hpp"
#include "store/log_stamp.hpp"
#include "store/read_snapshot.hpp"
#include "store/tally.hpp"
#include "store/migrations.hpp"
#include "store/one_transaction.hpp"
#include "store/sql_words.hpp"
#include "util/environment.hpp"
#include "util/normalise.hpp"
#include "net/outside_act.hpp"

namespace kavio::store {

namespace {

[[noreturn]] void throw_error(sqlite3* db, int rc) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(ext ? ext : rc, msg ? msg : "unknown SQLite error");
}

bool is_changing_keyword(const std::string& kw) {
  return kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE";
}

}  // namespace

// ---------------------------------------------------------------- Row

const std::vector<std::string>& Row::names() const {
  static const std::vector<std::string> empty;
  return names_ ? *names_ : empty;
}

const Value& Row::operator[](std::size_t i) const { return values_.at(i); }

const Value& Row::operator[](std::string_view name) const {
  const auto& n = names();
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == name) return values_.at(i);
  }
  throw std::out_of_range("no such column: " + std::string(name));
}

bool Row::has(std::string_view name) const { return find(name) != nullptr; }

const Value* Row::find(std::string_view name) const {
  const auto& n = names();
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == name) return &values_.at(i);
  }
  return nullptr;
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::nullptr_t>((*this)[name]);
}

std::int64_t Row::get_int(std::string_view name) const { return std::get<std::int64_t>((*this)[name]); }

double Row::get_double(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

const std::string& Row::get_text(std::string_view name) const { return std::get<std::string>((*this)[name]); }

std::optional<std::int64_t> Row::opt_int(std::string_view name) const {
  const Value& v = (*this)[name];
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  return std::get<std::int64_t>(v);
}

std::int64_t Row::int_or(std::string_view name, std::int64_t fallback) const {
  const Value* v = find(name);
  if (!v || std::holds_alternative<std::nullptr_t>(*v)) return fallback;
  return std::get<std::int64_t>(*v);
}

std::optional<std::int64_t> Row::find_int(std::string_view name) const {
  const Value* v = find(name);
  if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) return *i;
  return std::nullopt;
}

std::optional<std::int64_t> Row::find_whole(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

std::optional<std::int64_t> Row::find_count(std::string_view name) const {
  if (auto whole = find_whole(name)) return whole;
  const Value* v = find(name);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  // Eighteen digits always fit an int64, so the parse cannot overflow.
  if (!s || s->empty() || s->size() > 18) return std::nullopt;
  for (const char c : *s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(*s);
}

std::optional<std::string> Row::opt_text(std::string_view name) const {
  const Value& v = (*this)[name];
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

// ---------------------------------------------------------------- Stmt

namespace {

// Kept connections (below): what a lease's failures, trace hook and close
// mean for the connection it lends.
void kept_note_failure(sqlite3* db);
void kept_note_trace(sqlite3* db);
bool kept_hand_back(Db& db, bool on_owner_thread);

}  // namespace

namespace {

// Idle prepared statements per connection, by SQL text: a connection that
// runs the same statements over and over compiles each once. Statements go
// back reset and unbound; a connection's idle ones are finalized when it
// closes, so that close_v2 frees it at once. Only connections this layer
// opened take part; a statement of any other is finalized as before.
struct IdleStmt {
  std::string_view sql;   // the statement's own text (sqlite3_sql), stable while it is idle
  sqlite3_stmt* stmt;
  bool changing;
};
constexpr std::size_t IDLE_STMTS_PER_CONNECTION = 256;   // the least recently handed back go first

// The statements that open and end transactions, by Control, compiled once
// per connection: sqlite3_exec would compile the text again on every call.
enum class Control { Begin, BeginImmediate, Commit, Rollback };
constexpr std::array<const char*, 4> CONTROL_SQL = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};

struct ConnStmts {
  std::vector<IdleStmt> idle;
  std::array<sqlite3_stmt*, CONTROL_SQL.size()> control{};   // null until first used, and while in use
};

// Never destroyed: a thread still running while the process exits (a job
// worker, say) may open or close a connection after static destructors ran.
std::mutex& idle_stmts_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::unordered_map<sqlite3*, ConnStmts>& idle_stmts() {
  static auto* m = new std::unordered_map<sqlite3*, ConnStmts>;
  return *m;
}

void idle_stmts_register(sqlite3* db) {
  std::lock_guard<std::mutex> lock(idle_stmts_mutex());
  idle_stmts().try_emplace(db);
}

void idle_stmts_forget(sqlite3* db) {
  ConnStmts kept;
  {
    std::lock_guard<std::mutex> lock(idle_stmts_mutex());
    auto it = idle_stmts().find(db);
    if (it == idle_stmts().end()) return;
    kept = std::move(it->second);
    idle_stmts().erase(it);
  }
  for (auto& e : kept.idle) sqlite3_finalize(e.stmt);
  for (sqlite3_stmt* st : kept.control) sqlite3_finalize(st);   // a no-op for null
}

// A ROLLBACK statement (ROLLBACK TO escapes the rollback hook). A look at the
// first character spares the keyword scan for almost every statement.
bool rolls_back(const char* sql) {
  if (!sql) return false;
  const char* at = sql;   // not measured first: most statements are told apart at their first letter
  while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n') ++at;
  const char c = *at;
  if (c != 'R' && c != 'r' && c != '-' && c != '/') return false;
  return first_keyword(sql) == "ROLLBACK";
}

bool idle_stmts_changes_schema(std::string_view sql) {
  // As rolls_back: the first character spares the keyword scan for the
  // statements (nearly all) whose keyword cannot be one of these.
  const auto at = sql.find_first_not_of(" \t\r\n\f\v");
  if (at == std::string_view::npos) return false;
  switch (sql[at]) {
    case 'C': case 'c': case 'D': case 'd': case 'A': case 'a': case 'V': case 'v': case '-': case '/': break;
    default: return false;
  }
  const std::string kw = first_keyword(sql);
  return kw == "CREATE" || kw == "DROP" || kw == "ALTER" || kw == "ATTACH" || kw == "DETACH" || kw == "VACUUM";
}

void idle_stmts_clear(sqlite3* db) {
  std::vector<IdleStmt> idle;
  {
    std::lock_guard<std::mutex> lock(idle_stmts_mutex());
    auto it = idle_stmts().find(db);
    if (it == idle_stmts().end()) return;
    idle.swap(it->second.idle);   // the control statements name no table: they stay
  }
  for (auto& e : idle) sqlite3_finalize(e.stmt);
}

// An idle statement of `db` for exactly this text, or none.
std::optional<IdleStmt> idle_stmts_take(sqlite3* db, std::string_view sql) {
  std::lock_guard<std::mutex> lock(idle_stmts_mutex());
  auto it = idle_stmts().find(db);
  if (it == idle_stmts().end()) return std::nullopt;
  auto& v = it->second.idle;
  for (auto e = v.rbegin(); e != v.rend(); ++e) {
    if (e->sql != sql) continue;
    IdleStmt out = std::move(*e);
    v.erase(std::next(e).base());
    return out;
  }
  return std::nullopt;
}

// Resets a statement its Stmt let go of and keeps it for the next prepare of
// the same text, or finalizes it.
void idle_stmts_release(sqlite3_stmt* stmt, bool changing) {
  if (!stmt) return;
  sqlite3* db = sqlite3_db_handle(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* text = sqlite3_sql(stmt);
  if (text && idle_stmts_changes_schema(text)) {
    // Kept statements compiled against the old schema would still show its
    // columns until their next step: none is kept past a schema change.
    sqlite3_finalize(stmt);
    idle_stmts_clear(db);
    return;
  }
  sqlite3_stmt* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle_stmts_mutex());
    auto it = idle_stmts().find(db);
    if (it == idle_stmts().end() || !text) {
      evicted = stmt;
    } else {
      auto& v = it->second.idle;
      v.push_back(IdleStmt{text, stmt, changing});
      if (v.size() > IDLE_STMTS_PER_CONNECTION) {
        evicted = v.front().stmt;
        v.erase(v.begin());
      }
    }
  }
  if (evicted) sqlite3_finalize(evicted);
}

// Runs a transaction statement as sqlite3_exec would, with the connection's
// compiled one; the result code as sqlite3_exec gives it. The statement is
// taken out of its slot while it runs, so a nested call compiles its own.
int run_control(sqlite3* db, Control which) noexcept {
  const auto i = static_cast<std::size_t>(which);
  sqlite3_stmt* st = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle_stmts_mutex());
    auto it = idle_stmts().find(db);
    if (it == idle_stmts().end()) return sqlite3_exec(db, CONTROL_SQL[i], nullptr, nullptr, nullptr);
    std::swap(st, it->second.control[i]);
  }
  if (!st) {
    const int rc = sqlite3_prepare_v3(db, CONTROL_SQL[i], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = sqlite3_step(st);
  // A failed step leaves its code and message on the connection, which the
  // reset keeps.
  sqlite3_reset(st);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  {
    std::lock_guard<std::mutex> lock(idle_stmts_mutex());
    auto it = idle_stmts().find(db);
    if (it != idle_stmts().end() && !it->second.control[i]) std::swap(st, it->second.control[i]);
  }
  if (st) sqlite3_finalize(st);
  return rc;
}

}  // namespace

namespace {

// What the long-writer diagnostic asks of a statement (implicit_begin.hpp).
thread_local sqlite3_stmt* t_opening = nullptr;
thread_local sqlite3_stmt* t_traced = nullptr;

// The connection whose ReadScope is open on this thread, or null.
thread_local sqlite3* t_read_scope = nullptr;
thread_local bool t_opening_read_scope = false;

// The connection whose OneTransaction is open on this thread, and whether one
// of its units (a transaction as its callers see it) is open inside the held
// transaction as the savepoint below. SQLite's own state says whether the
// held transaction is begun: a failure that rolled it back ended the unit too.
struct Held {
  sqlite3* db = nullptr;
  bool unit = false;
};
thread_local Held t_held;

bool held(sqlite3* db) { return db && t_held.db == db; }
bool held_unit_open(sqlite3* db) { return t_held.unit && !sqlite3_get_autocommit(db); }

// Opens a unit: the held transaction first, when it is not begun yet.
int held_open_unit(sqlite3* db) {
  if (sqlite3_get_autocommit(db)) {
    const int rc = run_control(db, Control::BeginImmediate);
    if (rc != SQLITE_OK) return rc;
  }
  const int rc = sqlite3_exec(db, "SAVEPOINT kavio_unit", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) t_held.unit = true;
  return rc;
}

// Ends the open unit: released into the held transaction, or undone.
int held_end_unit(sqlite3* db, bool keep) {
  const bool open = held_unit_open(db);
  t_held.unit = false;
  if (!open) return SQLITE_OK;
  if (!keep) {
    const int rc = sqlite3_exec(db, "ROLLBACK TO kavio_unit", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return sqlite3_exec(db, "RELEASE kavio_unit", nullptr, nullptr, nullptr);
}

// Commits the held transaction unless a unit is open in it.
int held_commit(sqlite3* db) {
  if (held_unit_open(db) || sqlite3_get_autocommit(db)) return SQLITE_OK;
  return run_control(db, Control::Commit);
}

// Ends the read scope of db, if it has one: committed, as autocommit would.
void read_scope_leave(sqlite3* db) noexcept {
  if (t_read_scope != db || !db) return;
  t_read_scope = nullptr;
  if (!sqlite3_get_autocommit(db) && run_control(db, Control::Commit) != SQLITE_OK) run_control(db, Control::Rollback);
}

// Whether the statement may run inside a read scope: a read, or a pragma
// that only asks.
bool read_scope_keeps(sqlite3_stmt* stmt) {
  if (!sqlite3_stmt_readonly(stmt)) return false;
  const char* text = sqlite3_sql(stmt);
  if (!text) return false;
  const std::string kw = first_keyword(text);
  if (kw == "SELECT" || kw == "WITH" || kw == "VALUES") return true;
  return kw == "PRAGMA" && std::string_view(text).find('=') == std::string_view::npos;
}

}  // namespace

bool in_read_scope(const Db& con) { return con.is_open() && t_read_scope == con.handle(); }

ReadScope::ReadScope(Db& con) : con_(con), mine_(false) {
  con_.check_thread();
  if (t_read_scope || !sqlite3_get_autocommit(con_.handle())) return;
  t_opening_read_scope = true;
  try {
    con_.begin();
  } catch (...) {
    t_opening_read_scope = false;
    throw;
  }
  t_opening_read_scope = false;
  t_read_scope = con_.handle();
  mine_ = true;
}

void ReadScope::end() noexcept {
  if (!mine_) return;
  mine_ = false;
  read_scope_leave(con_.handle());
}

Stmt::Stmt(Db* db, sqlite3_stmt* stmt, bool changing) : db_(db), stmt_(stmt), changing_(changing) {}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), changing_(o.changing_), started_(o.started_), names_(std::move(o.names_)) {
  o.stmt_ = nullptr;
  o.db_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    idle_stmts_release(stmt_, changing_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    changing_ = o.changing_;
    started_ = o.started_;
    names_ = std::move(o.names_);
    o.stmt_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { idle_stmts_release(stmt_, changing_); }

void Stmt::check_thread() const {
  if (!stmt_ || !db_) throw std::logic_error("statement is not prepared");
  db_->check_thread();
}

Stmt& Stmt::bind(int index, const Param& p) {
  check_thread();
  int rc = SQLITE_OK;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          rc = sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          rc = sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          rc = sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      p.v);
  if (rc != SQLITE_OK) throw_error(db_->handle(), rc);
  return *this;
}

Stmt& Stmt::bind(std::string_view name, const Param& p) {
  check_thread();
  std::string n(name);
  int idx = 0;
  if (!n.empty() && (n[0] == ':' || n[0] == '@' || n[0] == '$')) {
    idx = sqlite3_bind_parameter_index(stmt_, n.c_str());
  } else {
    for (const char* prefix : {":", "@", "$"}) {
      idx = sqlite3_bind_parameter_index(stmt_, (prefix + n).c_str());
      if (idx) break;
    }
  }
  if (idx == 0) throw std::out_of_range("no such parameter: " + n);
  return bind(idx, p);
}

Stmt& Stmt::bind_all(const std::vector<Param>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

Stmt& Stmt::clear_bindings() {
  check_thread();
  sqlite3_clear_bindings(stmt_);
  return *this;
}

bool Stmt::step() {
  check_thread();
  bool opened = false;
  if (!started_) {
    if (t_read_scope && t_read_scope == db_->handle() && !read_scope_keeps(stmt_)) read_scope_leave(t_read_scope);
    opened = changing_ && sqlite3_get_autocommit(db_->handle());
    t_opening = opened ? stmt_ : nullptr;
    try {
      db_->maybe_implicit_begin(changing_);
    } catch (...) {
      t_opening = nullptr;
      throw;
    }
    t_opening = nullptr;
    if (rolls_back(sqlite3_sql(stmt_))) db_->forget_absent();
    started_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (opened) implicit_begin::stepped(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable after a failure (a busy retry, say).
  sqlite3_reset(stmt_);
  started_ = false;
  kept_note_failure(db_->handle());
  throw_error(db_->handle(), rc);
}

std::int64_t Stmt::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_->handle());
}

void Stmt::reset() {
  check_thread();
  sqlite3_reset(stmt_);
  started_ = false;
}

int Stmt::column_count() const {
  check_thread();
  return sqlite3_column_count(stmt_);
}

std::string Stmt::column_name(int i) const {
  check_thread();
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

int Stmt::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  throw std::out_of_range("no such column: " + std::string(name));
}

bool Stmt::is_null(int i) const {
  check_thread();
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

namespace {

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return nullptr;
  }
}

}  // namespace

Value Stmt::value(int i) const {
  check_thread();
  return column_value(stmt_, i);
}

std::size_t Stmt::value_index(int i) const {
  check_thread();
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return 1;
    case SQLITE_FLOAT: return 2;
    case SQLITE_TEXT: return 3;
    case SQLITE_BLOB: return 4;
    default: return 0;
  }
}

// The typed reads go to the column directly, as value(i) then std::get would
// (the same storage-class test, the same exception), without a Value made
// and, for text, copied once more.
std::int64_t Stmt::get_int(int i) const {
  check_thread();
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) throw std::bad_variant_access();
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}
double Stmt::get_double(int i) const {
  check_thread();
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  if (type != SQLITE_FLOAT) throw std::bad_variant_access();
  return sqlite3_column_double(stmt_, i);
}
std::string Stmt::get_text(int i) const { return std::string(text_view(i)); }
std::string_view Stmt::text_view(int i) const {
  check_thread();
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) throw std::bad_variant_access();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

void Stmt::columns(int first, int count, ColumnView* out) const {
  check_thread();
  for (int n = 0; n < count; ++n) {
    ColumnView& c = out[n];
    c = ColumnView{};
    // The column's value once, then its reads: each column read of the
    // statement looks the column up again. The value is an unprotected one,
    // safe to read here because the connection is this thread's alone.
    sqlite3_value* v = sqlite3_column_value(stmt_, first + n);
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        c.kind = 1;
        c.i = static_cast<std::int64_t>(sqlite3_value_int64(v));
        break;
      case SQLITE_FLOAT:
        c.kind = 2;
        c.d = sqlite3_value_double(v);
        break;
      case SQLITE_TEXT: {
        c.kind = 3;
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        c.bytes = {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
        break;
      }
      case SQLITE_BLOB: {
        c.kind = 4;
        const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        c.bytes = {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
        break;
      }
      default: break;
    }
  }
}

// One thread check for the whole row, not one per column.
Row Stmt::row() const {
  check_thread();
  const int n = sqlite3_column_count(stmt_);
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
  return Row(names_, std::move(values));
}

// ---------------------------------------------------------------- Db

Db::Db(sqlite3* db) : db_(db), owner_(std::this_thread::get_id()), absent_(std::make_unique<Absent>()) {
  if (!db_) return;
  idle_stmts_register(db_);
  sqlite3_rollback_hook(db_, [](void* a) { static_cast<Absent*>(a)->names.clear(); }, absent_.get());
}

Db::Db(Db&& o) noexcept
    : db_(o.db_), owner_(o.owner_), trace_(std::move(o.trace_)), absent_(std::move(o.absent_)) {
  o.db_ = nullptr;
  // The trace context pointer is the heap function, which moved with us.
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    owner_ = o.owner_;
    trace_ = std::move(o.trace_);
    absent_ = std::move(o.absent_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  if (!db_) return;
  if (t_read_scope == db_) t_read_scope = nullptr;   // rolled back below, as any open transaction
  if (held(db_)) {
    // What the units committed is kept; an open unit goes as any open transaction.
    if (held_end_unit(db_, false) != SQLITE_OK || held_commit(db_) != SQLITE_OK)
      util::log_failure("held transaction not committed at close");
    t_held = {};
    net::outside_act::set(nullptr);
  }
  if (kept_hand_back(*this, std::this_thread::get_id() == owner_)) return;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  idle_stmts_forget(db_);
  sqlite3_rollback_hook(db_, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  trace_.reset();
  absent_.reset();
}

void Db::check_thread() const {
  if (!db_) throw std::logic_error("database connection is closed");
  if (std::this_thread::get_id() != owner_) {
    throw ThreadMisuse("SQLite objects created in a thread can only be used in that same thread");
  }
}

namespace {

std::atomic<std::uint64_t> g_connections_opened{0};
std::atomic<std::uint64_t> g_commits_made{0};
// Commits that waited for no sync under a DeferredSync, and the syncs its
// scopes made for them.
std::atomic<std::uint64_t> g_deferred_commits{0};
std::atomic<std::uint64_t> g_deferred_syncs{0};

// The connection whose DeferredSync is open on this thread, and whether a
// commit on it has written to the log since.
thread_local sqlite3* t_deferred_sync = nullptr;
thread_local bool t_deferred_written = false;

// Called after each commit that wrote frames to the log (one that changed
// nothing writes none). It takes the place of SQLite's own hook, so it does
// that hook's work too: a passive checkpoint once the log holds 1000 pages.
int count_commit(void*, sqlite3* db, const char* name, int frames) {
  g_commits_made.fetch_add(1, std::memory_order_relaxed);
  if (db == t_deferred_sync) {
    t_deferred_written = true;
    g_deferred_commits.fetch_add(1, std::memory_order_relaxed);
  }
  if (frames >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

std::atomic<bool> g_tally_written{false};

void append_tally() {
  const auto path = util::env_get("KAVIO_STORE_TALLY");
  if (!path || path->empty() || g_tally_written.exchange(true)) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(program_invocation_short_name) +
                           " opened=" + std::to_string(g_connections_opened.load()) +
                           " commits=" + std::to_string(g_commits_made.load()) +
                           " synced=" + std::to_string(synced_commits()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// From the start, not from the first open: a program that never opens the
// store still writes its line (all zeros), so a road's tally counts every
// program it started. A no-op unless KAVIO_STORE_TALLY is set by the exit.
[[maybe_unused]] const bool g_tally_at_exit = std::atexit(append_tally) == 0;

// Statement journals: a changing statement inside a transaction that has
// triggers, foreign keys or several rows keeps one, and once one outgrew
// SQLite's 64 KiB it moved to a temp file for the rest of the transaction, a
// write call per page of every later statement (millions in a projection
// pass). Up to this size a statement's journal stays in memory. The linked
// SQLite (3.40) fails the statement that makes a journal spill with "database
// or disk is full" once this is above 128 KiB, so 128 KiB is the most it can be.
constexpr int STMT_JOURNAL_SPILL_BYTES = 128 * 1024;

// Memory statistics make every SQLite allocation take one process-wide mutex;
// with a connection per request that serialises all schema parsing.
// No page cache starts with a bulk allocation: every sort or temporary index
// of a statement has a page cache of its own, and its first page took room
// for twenty at once (some 86 KiB), which the allocator gave back to the
// system when the statement ended, so every such statement faulted its
// memory in afresh. Pages are allocated one at a time instead.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, STMT_JOURNAL_SPILL_BYTES);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
}

// Whether the file's header already says WAL (write and read versions 2): the
// mode is persistent, and asking for it again costs a full schema parse.
// Read through the connection's own file handle: opening and closing another
// descriptor on the file would drop every POSIX lock this process holds on
// it, and a reader elsewhere could then take the WAL away from a live writer.
bool header_says_wal(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return false;
  unsigned char h[20];
  if (file->pMethods->xRead(file, h, sizeof h, 0) != SQLITE_OK) return false;
  static const unsigned char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
  return std::memcmp(h, MAGIC, sizeof MAGIC) == 0 && h[18] == 2 && h[19] == 2;
}

// SQLite would create the file 0644 (less the umask), and its -wal, -shm and
// -journal files copy the database file's mode: creating the file ourselves,
// 0600, keeps the whole set private whatever the umask.
void create_private_file(const std::string& path) {
  if (path.empty() || path == config::MEMORY_DB || path.rfind("file:", 0) == 0) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;   // it exists (or cannot be made): SQLite reports what matters
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw SqliteError(SQLITE_CANTOPEN, path + ": " + std::strerror(err));
}

std::atomic<int> g_busy_timeout_override_ms{0};

int busy_timeout_ms() {
  const int ms = g_busy_timeout_override_ms.load(std::memory_order_relaxed);
  return ms > 0 ? ms : BUSY_TIMEOUT_MS;
}

// Turning a rollback-journal file into WAL reads page 1 and then writes it.
// While another connection writes, SQLite refuses that upgrade of a read at
// once, without the busy handler (waiting could deadlock): processes creating
// one profile together would fail. Each failed try has dropped its read lock,
// so trying again until the busy timeout is safe.
void set_wal_within_busy_timeout(Db& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms());
  for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
    try {
      db.scalar_text("PRAGMA journal_mode=WAL");
      return;
    } catch (const SqliteError& e) {
      if (!e.is_busy() || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

}  // namespace

void set_busy_timeout_for_testing(int ms) { g_busy_timeout_override_ms.store(ms, std::memory_order_relaxed); }

Db Db::open(const std::string& path, const OpenFlags& flags) {
  configure_sqlite_once();
  if (flags.create && !flags.read_only) create_private_file(path);
  int f = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  f |= flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (flags.create && !flags.read_only) f |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, f, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err(raw ? sqlite3_extended_errcode(raw) : rc,
                    path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    if (raw) sqlite3_close_v2(raw);
    throw err;
  }
  Db db(raw);
  sqlite3_busy_timeout(raw, busy_timeout_ms());
  sqlite3_wal_hook(raw, count_commit, nullptr);
  try {
    db.exec("PRAGMA foreign_keys=ON");
    if (!flags.read_only && !header_says_wal(raw)) set_wal_within_busy_timeout(db);
    else db.scalar_int("PRAGMA user_version");   // fails now on a file that is no database
  } catch (const SqliteError& e) {
    if (e.primary_code() == SQLITE_NOTADB || e.primary_code() == SQLITE_CORRUPT) {
      throw CorruptDatabase(e.extended_code(), path + ": file is not a database");
    }
    throw;
  }
  return db;
}

sqlite3_stmt* implicit_begin::opening() { return t_opening; }
sqlite3_stmt* implicit_begin::traced() { return t_traced; }
bool implicit_begin::opening_read_scope() { return t_opening_read_scope; }

void Db::held_begin() {
  // As SQLite refuses a BEGIN inside a transaction.
  if (held_unit_open(db_)) throw SqliteError(SQLITE_ERROR, "cannot start a transaction within a transaction");
  const int rc = held_open_unit(db_);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

void Db::maybe_implicit_begin(bool changing) {
  if (held(db_)) {
    if (changing && !held_unit_open(db_)) held_begin();
    return;
  }
  if (changing && sqlite3_get_autocommit(db_)) {
    const int rc = run_control(db_, Control::Begin);
    if (rc != SQLITE_OK) throw_error(db_, rc);
  }
}

Stmt Db::prepare(std::string_view sql) {
  check_thread();
  if (auto idle = idle_stmts_take(db_, sql)) return Stmt(this, idle->stmt, idle->changing);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Persistent: the statement is meant to be kept and handed out again.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) {
    kept_note_failure(db_);
    throw_error(db_, rc);
  }
  if (!st) throw SqliteError(SQLITE_MISUSE, "empty statement");
  if (tail && tail < sql.data() + sql.size()) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!first_keyword(rest).empty()) {
      sqlite3_finalize(st);
      throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
  }
  const std::string kw = first_keyword(sql);
  const bool changing = is_changing_keyword(kw) || (kw == "WITH" && !sqlite3_stmt_readonly(st));
  return Stmt(this, st, changing);
}

std::int64_t Db::exec(std::string_view sql, const std::vector<Param>& params) {
  Stmt st = prepare(sql);
  st.bind_all(params);
  return st.run();
}

std::vector<Row> Db::query(std::string_view sql, const std::vector<Param>& params) {
  Stmt st = prepare(sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Db::query_one(std::string_view sql, const std::vector<Param>& params) {
  Stmt st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  Row r = st.row();
  while (st.step()) {
  }
  return r;
}

std::optional<std::int64_t> Db::scalar_int(std::string_view sql, const std::vector<Param>& params) {
  Stmt st = prepare(sql);
  st.bind_all(params);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  Value v = st.value(0);
  while (st.step()) {
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  throw std::bad_variant_access();
}

std::optional<std::string> Db::scalar_text(std::string_view sql, const std::vector<Param>& params) {
  Stmt st = prepare(sql);
  st.bind_all(params);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  Value v = st.value(0);
  while (st.step()) {
  }
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw std::bad_variant_access();
}

void Db::execute_script(std::string_view sql) {
  check_thread();
  read_scope_leave(db_);
  commit();
  if (held(db_)) {
    const int rc = held_commit(db_);
    if (rc != SQLITE_OK) throw_error(db_, rc);
  }
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  idle_stmts_clear(db_);   // a script may have changed the schema
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), msg);
  }
}

void Db::begin() {
  check_thread();
  read_scope_leave(db_);
  if (held(db_)) return held_begin();
  const int rc = run_control(db_, Control::Begin);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

void Db::begin_immediate() {
  check_thread();
  read_scope_leave(db_);
  if (held(db_)) return held_begin();
  const int rc = run_control(db_, Control::BeginImmediate);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

void Db::commit() {
  check_thread();
  read_scope_leave(db_);
  if (held(db_)) {
    const int rc = held_end_unit(db_, true);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    return;
  }
  if (sqlite3_get_autocommit(db_)) return;
  const int rc = run_control(db_, Control::Commit);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

void Db::rollback() {
  check_thread();
  read_scope_leave(db_);
  if (held(db_)) {
    // ROLLBACK TO passes the rollback hook by: what it remembers goes here.
    forget_absent();
    const int rc = held_end_unit(db_, false);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    return;
  }
  if (sqlite3_get_autocommit(db_)) return;
  const int rc = run_control(db_, Control::Rollback);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

bool Db::in_transaction() const {
  check_thread();
  if (held(db_)) return held_unit_open(db_);
  return !sqlite3_get_autocommit(db_) && t_read_scope != db_;
}

bool Db::has_table(std::string_view name) {
  // The loaded schema answers a table that exists without a scan of
  // sqlite_master; a view or a miss asks sqlite_master, whose read notices a
  // table another connection created since this one loaded its schema, and
  // is remembered (a scan reads every row of a large schema).
  check_thread();
  const std::string n(name);
  if (n.rfind("sqlite_", 0) != 0 &&   // SQLite's own tables are not listed in sqlite_master
      sqlite3_table_column_metadata(db_, "main", n.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
      SQLITE_OK)
    return true;
  // A remembered view stands while the cookie stays the same; a remembered
  // miss while no other connection committed (the data version) and this one
  // changed no schema (the cookie) nor rolled back.
  const std::int64_t data_version = scalar_int("PRAGMA data_version").value_or(-1);
  const std::int64_t schema_version = scalar_int("PRAGMA schema_version").value_or(-1);
  Absent& absent = *absent_;
  if (absent.present_schema_version == schema_version && absent.present.count(n)) return true;
  if (absent.data_version == data_version && absent.schema_version == schema_version && absent.names.count(n))
    return false;
  const bool found =
      scalar_int("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?", {name}).has_value();
  if (found) {
    // A read scope has written nothing: its cookie is a committed one.
    if (!sqlite3_get_autocommit(db_) && t_read_scope != db_) return true;
    if (absent.present_schema_version != schema_version) {
      absent.present.clear();
      absent.present_schema_version = schema_version;
    }
    absent.present.insert(n);
  } else {
    if (absent.data_version != data_version || absent.schema_version != schema_version) {
      absent.names.clear();
      absent.data_version = data_version;
      absent.schema_version = schema_version;
    }
    absent.names.insert(n);
  }
  return found;
}

std::int64_t Db::last_insert_rowid() const {
  check_thread();
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Db::changes() const {
  check_thread();
  return sqlite3_changes64(db_);
}

int Db::user_version() { return static_cast<int>(scalar_int("PRAGMA user_version").value_or(0)); }

std::string Db::filename() const {
  check_thread();
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? f : "";
}

int Db::trace_thunk(unsigned type, void* ctx, void* p, void* x) {
  if (type != SQLITE_TRACE_STMT || !ctx || !x) return 0;
  auto* fn = static_cast<std::function<void(std::string_view)>*>(ctx);
  sqlite3_stmt* const outer = t_traced;   // a statement run from inside the hook is told of in its turn
  t_traced = static_cast<sqlite3_stmt*>(p);
  try {
    (*fn)(std::string_view(static_cast<const char*>(x)));
  } catch (...) {
  }
  t_traced = outer;
  return 0;
}

void Db::set_trace(std::function<void(std::string_view sql)> hook) {
  check_thread();
  kept_note_trace(db_);
  if (!hook) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    trace_.reset();
    return;
  }
  auto fn = std::make_unique<std::function<void(std::string_view)>>(std::move(hook));
  sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Db::trace_thunk, fn.get());
  trace_ = std::move(fn);
}

// ---------------------------------------------------------------- Tx

Tx::Tx(Db& db) : Tx(db, false) {}

Tx::Tx(Db& db, bool immediate) : db_(db) {
  if (immediate) db_.begin_immediate();
  else db_.begin();
}

Tx::~Tx() {
  if (done_) return;
  try {
    db_.rollback();
  } catch (...) {
  }
}

void Tx::commit() {
  db_.commit();
  done_ = true;
}

void Tx::rollback() {
  db_.rollback();
  done_ = true;
}

// ---------------------------------------------------------------- open_db

std::uint64_t connections_opened() { return g_connections_opened.load(std::memory_order_relaxed); }
std::uint64_t commits_made() { return g_commits_made.load(std::memory_order_relaxed); }
std::uint64_t synced_commits() {
  return g_commits_made.load(std::memory_order_relaxed) - g_deferred_commits.load(std::memory_order_relaxed) +
         g_deferred_syncs.load(std::memory_order_relaxed);
}
void write_tally_now() { append_tally(); }

namespace {

// One line naming the file and why its open could not finish; the SQLite
// code is kept, so a busy database still maps to local_storage_busy.
[[noreturn]] void throw_open_failure(const std::string& path, const SqliteError& e) {
  std::string reason;
  switch (e.primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    {
      const int ms = busy_timeout_ms();
      const std::string secs = ms % 1000 == 0 ? std::to_string(ms / 1000)
                                              : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
      reason = "database is locked: another program held it past the " + secs + " s busy timeout";
      break;
    }
    case SQLITE_READONLY: reason = "the database file is read-only"; break;
    case SQLITE_CANTOPEN: {
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (folder.empty()) folder = ".";
      if (::access(folder.c_str(), W_OK) != 0) {
        reason = "the folder " + folder.string() + " is not writable (" + std::strerror(errno) + ")";
      } else {
        reason = "unable to open database file";
      }
      break;
    }
    default: throw;
  }
  throw SqliteError(e.extended_code(), path + ": " + reason);
}

}  // namespace

Db open_db(const std::optional<std::string>& path) {
  g_connections_opened.fetch_add(1, std::memory_order_relaxed);
  const std::string resolved = config::resolve_db_path(path);
  if (resolved != config::MEMORY_DB) {
    const std::filesystem::path folder = std::filesystem::path(resolved).parent_path();
    if (!folder.empty()) ensure_private_dir(folder, is_profile_home(folder));
  }
  Db db;
  try {
    db = Db::open(resolved);
    // Refused before any migration runs: a file SQLite could only open for
    // reading would otherwise fail somewhere inside the first script.
    if (resolved != config::MEMORY_DB && sqlite3_db_readonly(db.handle(), "main") == 1)
      throw SqliteError(SQLITE_READONLY, "attempt to write a readonly database");
    apply_migrations(db);   // each script commits whole or not at all; on failure db closes as it unwinds
  } catch (const CorruptDatabase&) {
    throw;
  } catch (const SqliteError& e) {
    throw_open_failure(resolved, e);
  }
  install_transaction_diagnostic(db);
  return db;
}

// ---------------------------------------------------------------- kept connections

namespace {

constexpr std::size_t KEPT_IDLE_PER_THREAD = 4;
constexpr std::ptrdiff_t KEPT_PER_PATH = 2;

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The idle kept connections of one thread, the most recently handed back last.
struct Keeper {
  struct Entry {
    std::string path;
    FileId id;
    std::int64_t schema = -1;   // the schema cookie its statements were kept under
    std::optional<LogStamp> stamp;   // the log's index header read before the cookie
    Db db;
  };
  std::vector<Entry> idle;

  // A connection whose file is no longer at its path must not checkpoint on
  // close: the checkpoint's clean-up removes the WAL and shared-memory files
  // by name, which now belong to the file that replaced it.
  static void drop(Entry& e) {
    if (!e.db.is_open()) return;
    if (file_id(e.path) != std::optional<FileId>(e.id))
      sqlite3_db_config(e.db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    e.db.close();
  }
  void drop_all() {
    std::vector<Entry> gone;
    gone.swap(idle);
    for (auto& e : gone) drop(e);
  }
  ~Keeper() { drop_all(); }
};

std::shared_ptr<Keeper>& thread_keeper() {
  thread_local std::shared_ptr<Keeper> keeper;
  if (!keeper) keeper = std::make_shared<Keeper>();
  return keeper;
}

// The connections lent out, by handle: a Db knows nothing of being lent, so
// its close asks here.
struct Lease {
  std::weak_ptr<Keeper> home;
  std::string path;
  FileId id;
  std::int64_t schema = -1;
  std::optional<LogStamp> stamp;
  bool broken = false;         // met a corrupt, unreadable or read-only file
  bool custom_trace = false;   // its trace hook is no longer the diagnostic
};

// Never destroyed, as the idle statements above.
std::mutex& leases_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::unordered_map<sqlite3*, Lease>& leases() {
  static auto* m = new std::unordered_map<sqlite3*, Lease>;
  return *m;
}

void kept_note_failure(sqlite3* db) {
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB && primary != SQLITE_IOERR && primary != SQLITE_READONLY)
    return;
  std::lock_guard<std::mutex> lock(leases_mutex());
  if (auto it = leases().find(db); it != leases().end()) it->second.broken = true;
}

void kept_note_trace(sqlite3* db) {
  std::lock_guard<std::mutex> lock(leases_mutex());
  if (auto it = leases().find(db); it != leases().end()) it->second.custom_trace = true;
}

void lend(Db& db, const std::shared_ptr<Keeper>& keeper, std::string path, FileId id, std::int64_t schema,
          std::optional<LogStamp> stamp) {
  std::lock_guard<std::mutex> lock(leases_mutex());
  leases()[db.handle()] = Lease{keeper, std::move(path), id, schema, stamp};
}

bool kept_hand_back(Db& db, bool on_owner_thread) {
  Lease lease;
  {
    std::lock_guard<std::mutex> lock(leases_mutex());
    auto it = leases().find(db.handle());
    if (it == leases().end()) return false;
    lease = std::move(it->second);
    leases().erase(it);
  }
  auto keeper = lease.home.lock();
  if (!keeper || !on_owner_thread || lease.broken || lease.custom_trace) return false;
  sqlite3* raw = db.handle();
  // A statement left mid-step holds a read snapshot open: the next lease
  // would read old data and the WAL could not be checkpointed past it.
  for (sqlite3_stmt* st = sqlite3_next_stmt(raw, nullptr); st; st = sqlite3_next_stmt(raw, st)) {
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
  }
  if (!sqlite3_get_autocommit(raw) && sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  if (!sqlite3_get_autocommit(raw)) return false;
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  auto& idle = keeper->idle;
  // Two per path: a unit of work that takes a second lease inside the first
  // then finds both kept.
  if (std::count_if(idle.begin(), idle.end(), [&](const Keeper::Entry& e) { return e.path == lease.path; }) >=
      KEPT_PER_PATH)
    return false;
  if (idle.size() >= KEPT_IDLE_PER_THREAD) {
    Keeper::Entry oldest = std::move(idle.front());
    idle.erase(idle.begin());
    Keeper::drop(oldest);
  }
  idle.push_back(Keeper::Entry{std::move(lease.path), lease.id, lease.schema, lease.stamp, std::move(db)});
  return true;
}

}  // namespace

Db kept_db(const std::optional<std::string>& path) {
  const std::string resolved = config::resolve_db_path(path);
  if (resolved == config::MEMORY_DB) return open_db(resolved);
  const std::shared_ptr<Keeper>& keeper = thread_keeper();
  const std::optional<FileId> now = file_id(resolved);
  auto& idle = keeper->idle;
  for (auto rit = idle.rbegin(); rit != idle.rend(); ++rit) {   // the most recently used first
    if (rit->path != resolved) continue;
    Keeper::Entry e = std::move(*rit);
    idle.erase(std::next(rit).base());
    if (now && *now == e.id) {
      // Nothing committed since the cookie was last read: it is the same.
      if (e.stamp)
        if (const auto stamp = log_stamp(e.db.handle()); stamp && *stamp == *e.stamp) {
          lend(e.db, keeper, resolved, e.id, e.schema, e.stamp);
          return std::move(e.db);
        }
      // Another connection that changed the schema (a migration in another
      // process) leaves the kept statements describing the old one.
      std::optional<std::int64_t> schema;
      std::optional<LogStamp> stamp;
      try {
        stamp = log_stamp(e.db.handle());
        schema = e.db.scalar_int("PRAGMA schema_version");
        if (schema && *schema != e.schema) {
          idle_stmts_clear(e.db.handle());
          // A read of the schema table meets the new cookie and reloads the
          // schema, so statements prepared next describe what is there now.
          (void)e.db.scalar_int("SELECT 1 FROM sqlite_master LIMIT 1");
        }
      } catch (const SqliteError&) {
        schema.reset();
      }
      if (schema) {
        lend(e.db, keeper, resolved, e.id, *schema, stamp);
        return std::move(e.db);
      }
    }
    Keeper::drop(e);   // replaced, removed or unreadable: open what is there now
    break;
  }
  Db db = open_db(resolved);
  const std::optional<FileId> id = file_id(resolved);
  if (!id) return db;   // nothing to recognise it by next time
  const auto stamp = log_stamp(db.handle());
  lend(db, keeper, resolved, *id, db.scalar_int("PRAGMA schema_version").value_or(-1), stamp);
  return db;
}

void close_kept_connections() { thread_keeper()->drop_all(); }

// ---------------------------------------------------------------- deferred sync

DeferredSync::DeferredSync(Db& con) : con_(con) {
  con_.check_thread();
  if (t_deferred_sync) return;   // a bystander: the open scope syncs for both
  const std::int64_t level = con_.scalar_int("PRAGMA synchronous").value_or(-1);
  if (level <= 1) return;        // already not waiting for the disk
  con_.scalar_text("PRAGMA synchronous = NORMAL");
  level_ = level;
  t_deferred_sync = con_.handle();
  t_deferred_written = false;
}

DeferredSync::~DeferredSync() {
  try {
    finish();
  } catch (const std::exception& e) {
    util::log_failure("deferred commits not synced", e);
  }
}

namespace {

// The log file is where the deferred commits are; syncing it is what a commit
// at the restored level would have done, once for them all.
int sync_log(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
    return SQLITE_IOERR_FSYNC;
  g_deferred_syncs.fetch_add(1, std::memory_order_relaxed);
  return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

}  // namespace

void sync_deferred_commits() {
  commit_held_transaction();
  if (!t_deferred_sync || !t_deferred_written) return;
  const int rc = sync_log(t_deferred_sync);
  if (rc != SQLITE_OK) throw SqliteError(rc, "disk I/O error");
  t_deferred_written = false;
}

void DeferredSync::finish() {
  if (level_ < 0) return;
  const std::int64_t level = level_;
  level_ = -1;
  const bool written = t_deferred_written;
  t_deferred_sync = nullptr;
  t_deferred_written = false;
  const int rc = written ? sync_log(con_.handle()) : SQLITE_OK;
  con_.scalar_text("PRAGMA synchronous = " + std::to_string(level));   // whether or not the sync held
  if (rc != SQLITE_OK) throw SqliteError(rc, "disk I/O error");
}

// ---------------------------------------------------------------- one transaction

OneTransaction::OneTransaction(Db& con) {
  con.check_thread();
  if (t_held.db || con.in_transaction()) return;   // a bystander
  handle_ = con.handle();
  t_held = {handle_, false};
  net::outside_act::set(&commit_held_transaction);
}

OneTransaction::~OneTransaction() {
  try {
    finish();
  } catch (const std::exception& e) {
    util::log_failure("held transaction not committed", e);
  }
}

void OneTransaction::finish() {
  if (!handle_) return;
  sqlite3* db = handle_;
  handle_ = nullptr;
  if (t_held.db != db) return;   // its connection closed first, and committed
  int rc = held_end_unit(db, false);
  if (rc == SQLITE_OK) rc = held_commit(db);
  t_held = {};
  net::outside_act::set(nullptr);
  if (rc != SQLITE_OK) {
    if (!sqlite3_get_autocommit(db)) run_control(db, Control::Rollback);
    throw_error(db, rc);
  }
}

void commit_held_transaction() {
  if (!t_held.db) return;
  const int rc = held_commit(t_held.db);
  if (rc != SQLITE_OK) throw_error(t_held.db, rc);
}

// ---------------------------------------------------------------- helpers

std::string like_escape(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == escape) out.push_back(escape);
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> kv_get(Db& db, std::string_view key) {
  return db.scalar_text("SELECT value FROM sys_kv WHERE key=?", {key});
}

void kv_set(Db& db, std::string_view key, std::string_view value) {
  db.exec("INSERT INTO sys_kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
          {key, value});
}

bool kv_claim(Db& db, std::string_view key, std::string_view value) {
  try {
    db.exec("INSERT INTO sys_kv(key,value) VALUES(?,?)", {key, value});
    return true;
  } catch (const SqliteError& e) {
    if (e.is_unique_violation()) return false;
    throw;
  }
}

void kv_delete(Db& db, std::string_view key) { db.exec("DELETE FROM sys_kv WHERE key=?", {key}); }

namespace {
// The smallest text above every text that starts with prefix (byte order, as
// sys_kv's BINARY collation compares); none when no such bound exists.
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xff) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> kv_prefix(Db& db, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto upper = prefix_upper_bound(prefix);
  Stmt st = upper ? db.prepare("SELECT key, value FROM sys_kv WHERE key >= ? AND key < ? ORDER BY key")
                  : db.prepare("SELECT key, value FROM sys_kv WHERE key >= ? ORDER BY key");
  st.bind(1, prefix);
  if (upper) st.bind(2, *upper);
  while (st.step()) {
    out.emplace_back(st.get_text(0), st.is_null(1) ? std::string() : st.get_text(1));
  }
  return out;
}

std::int64_t kv_delete_prefix(Db& db, std::string_view prefix) {
  const auto upper = prefix_upper_bound(prefix);
  if (upper) return db.exec("DELETE FROM sys_kv WHERE key >= ? AND key < ?", {prefix, *upper});
  return db.exec("DELETE FROM sys_kv WHERE key >= ?", {prefix});
}

}  // namespace kavio::store
