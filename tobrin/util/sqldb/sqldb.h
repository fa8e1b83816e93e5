// The library's SQL access layer over SQLite, for the session database.
//
// A `Pool` owns up to a few connections to one database; each connection
// serves one thread at a time. Statements autocommit unless the context they
// run under carries a transaction of the same pool (`transact`), in which case
// they run on that transaction's connection. Parameters are numbered `$1`,
// `$2`, ... (rewritten to SQLite's `?N` outside literals); every value is
// bound, never spliced into the text.
//
// The address is `file:<path>?_foreign_keys=on[&_busy_timeout=N][&_journal_mode=M]`,
// read through SQLite's URI parameters: foreign keys per connection, the busy
// time-out in milliseconds (5 s when absent) and the journal mode. Waits for a
// lock and long statements give up once the statement's context ends.
//
// Writers of one pool take turns in arrival order before they ask SQLite for
// the write lock: a transaction from its BEGIN to its end, a changing
// statement outside a transaction for its run. SQLite's own lock waits
// poll and favour whoever asks last, which starves a writer among several
// busy ones; the turn keeps those waits for other processes and for
// readers. A turn is queueing inside the process, not a lock wait: it is
// waited for as long as the context allows, at most a minute (or the busy
// time-out when that is longer), then fails as SQLite's busy error does
// ("database is locked"); a thread that already holds the pool's turn and
// writes outside its transaction gets that error at once.
//
// The pool is safe from several threads. `Rows` hold their connection until
// they are destroyed or closed, so keep them short-lived; rows read under a
// transaction must be closed before the transaction's function returns. The trace hook sees
// statement texts only, never bound values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/rt/context.hpp"
#include "tobrin/util/rt/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tobrin::sqldb {

using Value = types::SqlValue;
using Blob = types::SqlBlob;
using Null = types::SqlNull;

// Busy time-out when the address sets none.
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

// ---- addresses ------------------------------------------------------------

struct AddressOptions {
  std::optional<int> busy_timeout_ms;
  bool wal = false;
};

// `file:<path>?_foreign_keys=on[&_busy_timeout=N][&_journal_mode=WAL]` with
// `%`, `?` and `#` of the path percent-encoded, so no path opens another file.
std::string FileAddress(std::string_view path, const AddressOptions& options = {});

// The file an address names (percent escapes decoded, query dropped); absent
// for in-memory databases.
std::optional<std::string> AddressPath(std::string_view address);

// `$N` → `?N` outside string literals, quoted names and comments.
std::string RewritePlaceholders(std::string_view sql);

// ---- values ---------------------------------------------------------------

// One bound parameter. Bytes bind as blobs (an empty blob stays a blob, not
// NULL); unsigned 32-bit numbers as 64-bit integers; JIDs through Value().
struct Arg {
  Value v;
  Arg() : v(Null{}) {}
  Arg(std::nullptr_t) : v(Null{}) {}
  Arg(Value value) : v(std::move(value)) {}
  Arg(bool b) : v(b) {}
  Arg(double d) : v(d) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string s) : v(std::move(s)) {}
  Arg(std::string_view s) : v(std::string(s)) {}
  Arg(Blob b) : v(std::move(b)) {}
  Arg(std::span<const uint8_t> b) : v(Blob(b.begin(), b.end())) {}
  template <size_t N>
  Arg(const std::array<uint8_t, N>& b) : v(Blob(b.begin(), b.end())) {}
  Arg(const types::JID& j) : v(j.Value()) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          (std::is_signed_v<I> || sizeof(I) <= 4),
                                      int> = 0>
  Arg(I i) : v(static_cast<int64_t>(i)) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}
};

// ---- results --------------------------------------------------------------

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The error of a single-row query that found nothing.
const Error& ErrNoRows();
// A statement whose context ended fails with rt::ErrCanceled or
// rt::ErrDeadlineExceeded.
// A pool used after Close.
const Error& ErrPoolClosed();

class Pool;
struct Conn;
struct TxState;

// A scan target. NULL reads as the absent optional; into plain bytes it reads
// as empty, into any other plain type it is an error.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row; false at the end or on failure (see err()).
  bool next();
  const Error& err() const { return err_; }
  int columns() const;
  // Reads the current row's columns into the targets, in order.
  template <class... T>
  Error scan(T&... targets) {
    int i = 0;
    Error e;
    ((e ? void() : void(e = read(i++, targets))), ...);
    return e;
  }
  // The raw value of column i of the current row.
  Value value(int i) const;
  void close();

 private:
  friend class Pool;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

  Error read(int i, int64_t& out) const;
  Error read(int i, int& out) const;
  Error read(int i, uint32_t& out) const;
  Error read(int i, bool& out) const;
  Error read(int i, double& out) const;
  Error read(int i, std::string& out) const;
  Error read(int i, Blob& out) const;
  Error read(int i, types::JID& out) const;
  Error read(int i, Value& out) const;
  template <class T>
  Error read(int i, std::optional<T>& out) const {
    if (is_null(i)) {
      out.reset();
      return {};
    }
    T v{};
    Error e = read(i, v);
    if (!e) out = std::move(v);
    return e;
  }
  bool is_null(int i) const;

  std::unique_ptr<Impl> impl_;
  Error err_;
};

// One row of a query, or the reason there is none (ErrNoRows).
class Row {
 public:
  template <class... T>
  Error scan(T&... targets) {
    if (err_) return err_;
    if (!rows_->next()) return rows_->err() ? rows_->err() : ErrNoRows();
    Error e = rows_->scan(targets...);
    rows_->close();
    return e;
  }

 private:
  friend class Pool;
  explicit Row(Error e) : err_(std::move(e)) {}
  explicit Row(Rows rows) : rows_(std::make_unique<Rows>(std::move(rows))) {}
  Error err_;
  std::unique_ptr<Rows> rows_;
};

// ---- the pool -------------------------------------------------------------

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    size_t max_connections = 4;
    // Page cache of each connection, in KiB (SQLite's default when 0).
    size_t cache_kib = 8192;
  };
  using TraceFn = std::function<void(std::string_view sql)>;
  using TxFn = std::function<Error(const rt::Context& tx_ctx)>;

  // `driver` "sqlite3" (any name beginning with "sqlite"); PostgreSQL names
  // fail with an error naming it. A missing database file is created 0600
  // before SQLite opens it. One connection is opened at once, so a bad
  // address or file fails here.
  static Result<std::shared_ptr<Pool>> Open(std::string_view driver, std::string_view address, Options options);
  static Result<std::shared_ptr<Pool>> Open(std::string_view driver, std::string_view address) {
    return Open(driver, address, Options{});
  }
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& driver() const { return driver_; }
  const std::string& address() const { return address_; }

  Result<ExecResult> Exec(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args = {});
  // Exec for statements run again and again with the same text (multi-row
  // inserts): the prepared statement stays with the connection and is reused.
  Result<ExecResult> ExecCached(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args = {});
  Result<Rows> Query(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args = {});
  Row QueryRow(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args = {});
  // Runs a multi-statement script (no parameters).
  Error ExecScript(const rt::Context& ctx, std::string_view script);

  // Runs fn in one `BEGIN IMMEDIATE` transaction: fn gets a context that
  // carries it, and every statement under that context runs in it. A nested
  // call with such a context joins the open transaction. An error from fn, or
  // an exception (rethrown), rolls back; else the transaction commits.
  Error Transact(const rt::Context& ctx, const TxFn& fn);
  // True when ctx carries an open transaction of this pool.
  bool InTransaction(const rt::Context& ctx) const;

  // Registers fn on the transaction ctx carries (the outermost one, when a
  // call joined it): it runs once that transaction has ended, with true after
  // a commit and false after a rollback (a failed commit included), on the
  // thread that ended it, after the connection went back to the pool, so no
  // database lock is held. Hooks run in registration order; they must not
  // throw. False, and fn dropped, when ctx carries no open transaction.
  using EndFn = std::function<void(bool committed)>;
  bool AfterTransaction(const rt::Context& ctx, EndFn fn);
  // AfterTransaction for a rollback only.
  bool OnRollback(const rt::Context& ctx, std::function<void()> fn);

  // Closes idle connections now and the others when they are handed back;
  // later calls fail with ErrPoolClosed. Safe to call twice.
  Error Close();

  // Test hook: sees every statement text run on the pool's connections.
  void SetTrace(TraceFn fn);
  // Times a connection waited for a lock held by another connection.
  uint64_t BusyWaits() const { return busy_waits_.load(); }

 private:
  struct Private {};

 public:
  Pool(Private, std::string driver, std::string address, Options options);

 private:
  friend class Rows;
  friend struct Conn;
  struct Lease;

  Result<Conn*> open_conn();
  Result<Conn*> acquire(const rt::Context& ctx);
  void release(Conn* c);
  // The connection of the transaction ctx carries, or a fresh lease.
  Result<std::shared_ptr<Lease>> lease_for(const rt::Context& ctx);
  void trace(std::string_view sql);

  std::string driver_;
  std::string address_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  size_t open_ = 0;
  bool closed_ = false;
  std::mutex trace_mu_;
  std::shared_ptr<TraceFn> trace_;
  std::atomic<uint64_t> busy_waits_{0};

  // The writers' turn: tickets served in order; an abandoned ticket is
  // skipped when its turn comes.
  Error enter_writer_turn(const rt::Context& ctx, int timeout_ms);
  void leave_writer_turn();
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  uint64_t turn_next_ = 0;
  uint64_t turn_serving_ = 0;
  std::vector<uint64_t> turn_abandoned_;
};

// ---- multi-row inserts ----------------------------------------------------

// Builds one INSERT for many rows from the single-row form. The first
// `static_params` parameters are shared by every row; the following
// `params_per_row` repeat once per row, numbered on. The single-row query
// holds one `VALUES (...)` tuple; row groups are joined by `separator`.
class MassInsertBuilder {
 public:
  MassInsertBuilder(std::string single_row_query, int static_params, int params_per_row,
                    std::string separator = ", ");

  struct Built {
    std::string query;
    std::vector<Arg> args;
  };
  // Fails when a row does not have params_per_row values.
  Result<Built> Build(std::vector<Arg> static_args, const std::vector<std::vector<Arg>>& rows) const;

 private:
  std::string head_;   // up to and including "VALUES "
  std::string tuple_;  // "(...)" with $k
  std::string tail_;   // after the tuple
  int static_params_;
  int per_row_;
  std::string separator_;
  mutable std::mutex texts_mu_;
  mutable std::unordered_map<size_t, std::string> texts_;  // built text by row count
};

}  // namespace tobrin::sqldb
