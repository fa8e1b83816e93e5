/*
 * Lends out SQLite connections and runs statements on them. A call first gets a lease: the
 * transaction's own connection, under its lock, when the context carries a live TxState of this
 * pool, otherwise a connection from the idle list or a newly opened one. A write outside a
 * transaction, and each transaction as a whole, then waits for the writers' turn, a ticket queue
 * that lets this pool's writers in one at a time; the order is connection first, turn second.
 * While a statement steps, Conn::ctx points to the caller's context, so SQLite's busy and progress
 * handlers can stop it once that context ends. Rows keeps its lease until it is read to the end,
 * closed or destroyed.
 */
#include "tobrin/util/sqldb/sqldb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/select.hpp"

namespace tobrin::sqldb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ASCII keywords and the address scheme are compared here without copying. The casts to unsigned
// char matter: tolower on a negative char is undefined behaviour.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so output is not decoded again: "%2541" gives "%41", not "A". A malformed
// or cut-off escape such as "%zz" or a trailing "%4" is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Skips a literal, quoted name or comment starting at i; returns the index
// just past it, or i when none starts there.
size_t skip_quoted(std::string_view sql, size_t i) {
  // The caller must pass i < sql.size(). An unclosed literal or comment runs to the end of the
  // text. A doubled quote takes two calls: for 'it''s' the first call from 0 returns 4, the second
  // from 4 returns 7.
  const char c = sql[i];
  auto until = [&](char close) {
    size_t j = sql.find(close, i + 1);
    return j == std::string_view::npos ? sql.size() : j + 1;
  };
  if (c == '\'' || c == '"' || c == '`') return until(c);  // a doubled quote re-enters at once
  if (c == '[') return until(']');
  if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    size_t j = sql.find('\n', i);
    return j == std::string_view::npos ? sql.size() : j + 1;
  }
  if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
    size_t j = sql.find("*/", i + 2);
    return j == std::string_view::npos ? sql.size() : j + 2;
  }
  return i;
}

// The message describes the latest call on db, so this must run before anything else touches the
// connection, finalizing the failed statement included. Without a connection the text comes from
// the result code alone.
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

// Transact stores its TxState in the context under this key, and lease_for finds it there. Readers
// also compare TxState::pool with themselves, so a transaction of one pool is ignored by another.
rt::Key<std::shared_ptr<TxState>> TX_KEY{"sqldb.tx"};

}  // namespace

// ---- errors ---------------------------------------------------------------

const Error& ErrNoRows() {
  static const Error e = Error::New("sql: no rows in result set");
  return e;
}
const Error& ErrPoolClosed() {
  static const Error e = Error::New("sql: database is closed");
  return e;
}

namespace {

using rt::ctx_error;

const Error& ErrTxDone() {
  static const Error e = Error::New("sql: transaction has already been committed or rolled back");
  return e;
}

}  // namespace

// ---- addresses ------------------------------------------------------------

std::string FileAddress(std::string_view path, const AddressOptions& options) {
  std::string out = "file:";
  // A path beginning with two slashes would read as an authority.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') out += "//";
  // Escapes the characters that would end the path or start an escape in a URI. Each input
  // character is looked at once, so the percent signs added here are not escaped again: "/d/a?.db"
  // becomes "file:/d/a%3F.db?_foreign_keys=on".
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  out += "?_foreign_keys=on";
  if (options.busy_timeout_ms) out += "&_busy_timeout=" + std::to_string(*options.busy_timeout_ms);
  if (options.wal) out += "&_journal_mode=WAL";
  return out;
}

// Gives the database's file path, or nullopt when the address names none (in memory, or empty).
// Open relies on the answer to decide whether to create a file and whether more than one
// connection makes sense.
std::optional<std::string> AddressPath(std::string_view address) {
  if (!starts_with_ci(address, "file:")) {
    if (address.empty() || address == ":memory:") return std::nullopt;
    return std::string(address);
  }
  std::string_view rest = address.substr(5);
  std::string_view query;
  // Whichever of the two marks comes first ends the path. If it is '#', the rest is a fragment and
  // a '?' inside it starts no query, so query stays empty.
  size_t q = rest.find_first_of("?#");
  if (q != std::string_view::npos) {
    if (rest[q] == '?') {
      query = rest.substr(q + 1);
      query = query.substr(0, query.find('#'));
    }
    rest = rest.substr(0, q);
  }
  // Drops an authority: "//localhost/a.db" leaves "/a.db". It also undoes the prefix FileAddress
  // adds: "////srv/x" leaves "//srv/x". An authority with no slash after it leaves an empty path.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // mode=memory names no file.
  for (size_t pos = 0; pos <= query.size();) {
    // An empty query, or the position after a trailing '&', yields an empty kv and then ends the
    // loop, since no further '&' is found.
    size_t amp = query.find('&', pos);
    std::string_view kv = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (kv == "mode=memory") return std::nullopt;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  std::string path = percent_decode(rest);
  if (path.empty() || path == ":memory:") return std::nullopt;
  return path;
}

// SQLite treats "$1" as a named parameter and numbers names by first appearance, so in "b = $2 AND
// a = $1" the name $2 would take index 1. Writing "?2" and "?1" ties each placeholder to its
// argument's position.
std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    size_t j = skip_quoted(sql, i);
    if (j != i) {
      out.append(sql.substr(i, j - i));
      i = j;
      continue;
    }
    // Only the '$' is replaced; the digits follow through the plain copy below. "$name" has no
    // digit after the sign and stays, as does "$1" inside a literal or comment.
    if (sql[i] == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(sql[i++]);
  }
  return out;
}

// ---- connections ----------------------------------------------------------

struct Conn {
  Pool* pool = nullptr;
  sqlite3* db = nullptr;
  // Per connection, read from the address by open_conn. It limits on_busy and is also passed to
  // enter_writer_turn.
  int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
  // The context of the statement running now; handlers read it.
  const rt::Context* ctx = nullptr;
  // Set on the first busy call for a lock, so the limit covers the whole wait rather than each
  // retry.
  SteadyClock::time_point busy_since{};

  // Statements kept prepared for reuse, by their text as given (ExecCached).
  std::unordered_map<std::string, sqlite3_stmt*> kept;

  // Statements are finalized before the close, because sqlite3_close_v2 keeps a connection alive
  // for as long as it has unfinalized statements.
  ~Conn() {
    for (auto& [text, st] : kept) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  // SQLite calls this when a lock is taken; nonzero means try again, 0 means give up with
  // SQLITE_BUSY. count starts at 0 for each new wait, so busy_waits_ counts waits and not retries.
  // A timeout of 0 gives up on the first call.
  static int on_busy(void* p, int count) {
    auto* c = static_cast<Conn*>(p);
    const auto now = SteadyClock::now();
    if (count == 0) {
      c->busy_since = now;
      c->pool->busy_waits_.fetch_add(1);
    }
    if (c->ctx && c->ctx->err() != rt::CtxErr::none) return 0;
    const auto limit = std::chrono::milliseconds(c->busy_timeout_ms);
    const auto spent = now - c->busy_since;
    if (spent >= limit) return 0;
    // Short polls: a lock held by one of our own connections is only ever
    // held for one commit (writers take turns), and a long sleep lets every
    // later asker in first.
    static constexpr int steps_ms[] = {1, 1, 2, 2, 3, 3, 5};
    // Counts 0 to 6 walk the table and later ones stay at 5 ms. The sleep is also cut to what is
    // left of the limit: with 2 ms left, a 5 ms step becomes 2 ms. The check above ensures that
    // remainder is positive.
    const int step = steps_ms[std::min<size_t>(count, std::size(steps_ms) - 1)];
    auto wait = std::min<SteadyClock::duration>(std::chrono::milliseconds(step), limit - spent);
    // With a context, the pause waits on its end as well as on the timer, so cancelling does not
    // have to sit out the step.
    if (c->ctx) {
      rt::Timer t(rt::system_clock(), wait);
      rt::EventCase done(c->ctx->done());
      rt::EventCase fired(t.fired());
      if (rt::select(done, fired) == 0) return 0;
    } else {
      std::this_thread::sleep_for(wait);
    }
    return 1;
  }

  // A nonzero result makes SQLite interrupt the running statement. This is how an ended context
  // stops a long computation that waits for no lock; the callers then report the context's error
  // in place of SQLite's.
  static int on_progress(void* p) {
    auto* c = static_cast<Conn*>(p);
    return c->ctx && c->ctx->err() != rt::CtxErr::none ? 1 : 0;
  }
};

// A connection borrowed for one statement or one open Rows; for a
// transaction, the transaction's connection under its lock.
struct Pool::Lease {
  Pool* pool = nullptr;
  Conn* conn = nullptr;
  // Must stay declared before tx_lock. Members are destroyed in reverse order, so the lock is
  // released while the TxState that holds the mutex still exists.
  std::shared_ptr<TxState> tx;
  // Held for the lease's whole life, so an open Rows inside a transaction keeps other threads off
  // its connection. The mutex is recursive so that the same thread can run further statements
  // meanwhile. The lease must be dropped on the thread that took it, since a mutex is unlocked by
  // its owner.
  std::unique_lock<std::recursive_mutex> tx_lock;
  ~Lease();
};

// Shared by the context handed to the transaction body and by each lease taken through it, so it
// can outlive the transaction. Once done is set under mu, conn belongs to the pool again and must
// not be used.
struct TxState {
  Pool* pool = nullptr;
  Conn* conn = nullptr;
  std::recursive_mutex mu;
  bool done = false;
  std::vector<Pool::EndFn> after_end;  // under mu
};

// A transaction's connection is not returned here; Transact gives it back when the transaction
// ends. The raw pool pointer means the pool must outlive its leases.
Pool::Lease::~Lease() {
  if (!tx && conn) pool->release(conn);
}

namespace {

// Runs each statement of `sql` to completion on c.
Error run_script(Conn* c, const rt::Context* ctx, std::string_view sql, const Pool::TraceFn* trace) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  // Lets the busy and progress handlers see the context during this script. With a null ctx the
  // script cannot be cancelled, which the ROLLBACK in Transact depends on.
  c->ctx = ctx;
  Error err;
  while (tail < end && !err) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    // Each statement is compiled only after the one before it has run, so a script may create a
    // table and then use it. next marks where the following statement starts.
    int rc = sqlite3_prepare_v2(c->db, tail, static_cast<int>(end - tail), &st, &next);
    if (rc != SQLITE_OK) {
      err = sqlite_error(c->db, rc);
      break;
    }
    // A stretch of blanks or comments compiles to no statement; it is stepped over without being
    // traced.
    if (st) {
      if (trace && *trace) (*trace)(std::string_view(tail, static_cast<size_t>(next - tail)));
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) err = sqlite_error(c->db, rc);
      sqlite3_finalize(st);
    }
    tail = next;
  }
  // A statement stopped by a handler fails with SQLite's busy or interrupted message. The caller
  // gets the context's error instead, which names the real cause.
  if (err && ctx && ctx->err() != rt::CtxErr::none) err = ctx_error(*ctx);
  c->ctx = nullptr;
  return err;
}

// Texts and blobs are bound in place (SQLITE_STATIC): the caller keeps
// `args` alive until the statement is finalized.
Error bind_all(sqlite3_stmt* st, sqlite3* db, const std::vector<Arg>& args) {
  // This is the highest parameter number, not the number of placeholders: a statement using only
  // ?3 wants 3 arguments. Too few is an error; extra ones are ignored.
  const int want = sqlite3_bind_parameter_count(st);
  if (static_cast<int>(args.size()) < want)
    return Errorfv("sql: expected %d arguments, got %d", want, static_cast<int>(args.size()));
  for (int i = 0; i < static_cast<int>(args.size()) && i < want; ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    const int k = i + 1;
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) rc = sqlite3_bind_null(st, k);
          else if constexpr (std::is_same_v<T, int64_t>) rc = sqlite3_bind_int64(st, k, v);
          else if constexpr (std::is_same_v<T, double>) rc = sqlite3_bind_double(st, k, v);
          else if constexpr (std::is_same_v<T, bool>) rc = sqlite3_bind_int64(st, k, v ? 1 : 0);
          else if constexpr (std::is_same_v<T, std::string>)
            rc = sqlite3_bind_text64(st, k, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          else if (v.empty())
            rc = sqlite3_bind_zeroblob(st, k, 0);  // a null pointer would bind NULL
          else
            rc = sqlite3_bind_blob64(st, k, v.data(), v.size(), SQLITE_STATIC);
        },
        args[i].v);
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
  }
  return {};
}

}  // namespace

// ---- the pool -------------------------------------------------------------

Pool::Pool(Private, std::string driver, std::string address, Options options)
    : driver_(std::move(driver)), address_(std::move(address)), options_(options) {
  // With a limit of 0, acquire could neither open a connection nor find an idle one.
  if (options_.max_connections == 0) options_.max_connections = 1;
}

// Deletes idle connections only. Leased ones come back through release, which needs the pool to
// exist, so leases and open Rows must be gone by now.
Pool::~Pool() {
  std::lock_guard lk(mu_);
  for (Conn* c : idle_) delete c;
  idle_.clear();
}

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view driver, std::string_view address, Options options) {
  std::string lower(driver);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.rfind("postgres", 0) == 0 || lower == "pgx") return Error::New("the PostgreSQL dialect is not supported");
  if (lower.rfind("sqlite", 0) != 0) return Errorfv("sql: unknown driver %q", driver);

  if (auto path = AddressPath(address)) {
    // SQLite gives the -wal, -shm and -journal files the database file's mode.
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A failed open is not reported: with O_EXCL it is the normal result for an existing file,
    // whose mode is then left alone. Whether the database can be used is decided by open_conn
    // below.
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
  } else {
    options.max_connections = 1;  // each in-memory connection is a database of its own
  }
  auto pool = std::make_shared<Pool>(Private{}, std::string(driver), std::string(address), options);
  // Opening one connection right away makes a bad path or journal mode fail here rather than at
  // the first statement. It then counts in open_ and waits in idle_ like any other.
  auto first = pool->open_conn();
  if (!first) return first.error();
  {
    std::lock_guard lk(pool->mu_);
    pool->open_ = 1;
    pool->idle_.push_back(*first);
  }
  return pool;
}

Result<Conn*> Pool::open_conn() {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking per connection, so one connection must not be used by
  // two threads at once. Exclusive leases and the transaction lock uphold that.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(address_.c_str(), &db, flags, nullptr);
  auto c = std::make_unique<Conn>();
  c->pool = this;
  // SQLite usually returns a handle even when opening fails. Handing it to c before the check gets
  // it closed on the error paths too.
  c->db = db;
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  sqlite3_extended_result_codes(db, 1);
  // SQLite ignores query parameters it does not know but keeps them with the file name, where the
  // underscore settings are read back. A plain path carries no parameters, so it gets foreign keys
  // off and the default timeout.
  const char* file = sqlite3_db_filename(db, "main");
  const bool foreign_keys = sqlite3_uri_boolean(file, "_foreign_keys", 0) != 0;
  const sqlite3_int64 busy = sqlite3_uri_int64(file, "_busy_timeout", DEFAULT_BUSY_TIMEOUT_MS);
  // The upper bound of one day is 86400000 ms, which fits an int; a negative value becomes 0,
  // meaning no waiting.
  c->busy_timeout_ms = static_cast<int>(std::clamp<sqlite3_int64>(busy, 0, 24 * 3600 * 1000));
  std::string journal;
  if (const char* j = sqlite3_uri_parameter(file, "_journal_mode")) journal = j;
  for (char& ch : journal) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Installed before the setup script, since changing the journal mode may itself meet a lock. The
  // handlers keep the raw Conn address, which stays the same when c.release() passes ownership on.
  sqlite3_busy_handler(db, &Conn::on_busy, c.get());
  sqlite3_progress_handler(db, 1000, &Conn::on_progress, c.get());
  std::string setup = std::string("PRAGMA foreign_keys = ") + (foreign_keys ? "ON" : "OFF") + ";";
  // SQLite's default of about 2 MB is outgrown by a thousand sessions: a
  // read of all of them then evicts its own pages and reads each one again.
  if (options_.cache_kib > 0) setup += "PRAGMA cache_size = -" + std::to_string(options_.cache_kib) + ";";
  if (!journal.empty()) {
    static const char* modes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    if (std::find(std::begin(modes), std::end(modes), journal) == std::end(modes))
      return Errorfv("invalid _journal_mode %q", journal);
    setup += "PRAGMA journal_mode = " + journal + ";";
  }
  if (Error e = run_script(c.get(), nullptr, setup, nullptr)) return e;
  return c.release();
}

// open_ counts idle, leased and currently opening connections and stays within max_connections.
// The caller must pass the result to release.
Result<Conn*> Pool::acquire(const rt::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrPoolClosed();
    if (Error e = ctx_error(ctx)) return e;
    if (!idle_.empty()) {
      // Takes the connection returned last, whose page cache and kept statements are the most
      // recently used.
      Conn* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (open_ < options_.max_connections) {
      // The slot is reserved before unlocking, so other threads cannot exceed the limit while this
      // one opens a file without holding mu_. On failure the slot is given back and one waiter is
      // woken to try.
      ++open_;
      lk.unlock();
      auto r = open_conn();
      if (!r) {
        lk.lock();
        --open_;
        cv_.notify_one();
      }
      return r;
    }
    // Bounded waits, so an ended context is seen without a wake-up of its own.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void Pool::release(Conn* c) {
  std::unique_lock lk(mu_);
  // Close leaves leased connections to their users; each is closed here when it comes back.
  if (closed_) {
    --open_;
    lk.unlock();
    delete c;
    return;
  }
  idle_.push_back(c);
  lk.unlock();
  cv_.notify_one();
}

Error Pool::Close() {
  std::vector<Conn*> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Taken out under the lock and deleted after it, so closing database files does not block
    // other users of mu_. Waiters are woken to find the pool closed.
    idle.swap(idle_);
    open_ -= idle.size();
  }
  for (Conn* c : idle) delete c;
  cv_.notify_all();
  return {};
}

void Pool::SetTrace(TraceFn fn) {
  std::lock_guard lk(trace_mu_);
  trace_ = fn ? std::make_shared<TraceFn>(std::move(fn)) : nullptr;
}

void Pool::trace(std::string_view sql) {
  // The shared copy lets the callback run outside trace_mu_ and keeps it alive if SetTrace
  // replaces it during the call.
  std::shared_ptr<TraceFn> t;
  {
    std::lock_guard lk(trace_mu_);
    t = trace_;
  }
  if (t) (*t)(sql);
}

bool Pool::InTransaction(const rt::Context& ctx) const {
  const auto* tx = ctx.value(TX_KEY);
  if (!tx || !*tx || (*tx)->pool != this) return false;
  std::lock_guard lk((*tx)->mu);
  return !(*tx)->done;
}

namespace {

// The pools whose writers' turn this thread holds.
thread_local std::vector<const Pool*> t_turns_held;

constexpr int kTurnLimitMs = 60 * 1000;

}  // namespace

// Tickets are served in the order they were drawn. On success the caller must call
// leave_writer_turn on this same thread, because the record of held turns is thread-local; on
// error it holds nothing.
Error Pool::enter_writer_turn(const rt::Context& ctx, int timeout_ms) {
  // Waiting for a turn this thread holds would never end.
  if (std::find(t_turns_held.begin(), t_turns_held.end(), this) != t_turns_held.end())
    return Error::New(sqlite3_errstr(SQLITE_BUSY));
  std::unique_lock lk(turn_mu_);
  const uint64_t ticket = turn_next_++;
  // The 60 s constant is a floor: a busy timeout of 5000 ms still waits up to 60 s for the turn,
  // one of 120000 ms waits 120 s.
  const auto until = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, kTurnLimitMs));
  while (turn_serving_ != ticket) {
    Error err = ctx_error(ctx);
    if (!err && SteadyClock::now() >= until) err = Error::New(sqlite3_errstr(SQLITE_BUSY));
    if (err) {
      // The ticket cannot simply vanish: turn_serving_ will reach it and would stop there for
      // good. Noting it under turn_mu_ lets leave_writer_turn step over it.
      turn_abandoned_.push_back(ticket);
      return err;
    }
    // Bounded waits, so an ended context is seen without a wake-up of its own.
    turn_cv_.wait_until(lk, std::min(until, SteadyClock::now() + std::chrono::milliseconds(20)));
  }
  t_turns_held.push_back(this);
  return {};
}

void Pool::leave_writer_turn() {
  std::erase(t_turns_held, this);
  {
    std::lock_guard lk(turn_mu_);
    // Moves to the next ticket that still has a waiter. If 5 leaves, 6 has given up and 7 waits,
    // serving goes to 6, finds it abandoned, erases it and stops at 7.
    ++turn_serving_;
    for (auto it = std::find(turn_abandoned_.begin(), turn_abandoned_.end(), turn_serving_);
         it != turn_abandoned_.end();
         it = std::find(turn_abandoned_.begin(), turn_abandoned_.end(), turn_serving_)) {
      turn_abandoned_.erase(it);
      ++turn_serving_;
    }
  }
  // Each waiter looks for its own ticket, so all are woken; waking just one could pick the wrong
  // thread.
  turn_cv_.notify_all();
}

// fn is stored only when ctx carries a live transaction of this pool. On false it is dropped
// without being run, and the caller has to act itself.
bool Pool::AfterTransaction(const rt::Context& ctx, EndFn fn) {
  const auto* tx = ctx.value(TX_KEY);
  if (!tx || !*tx || (*tx)->pool != this) return false;
  std::lock_guard lk((*tx)->mu);
  // Checked under the same lock under which Transact sets done and takes the hooks, so a hook
  // cannot be added after the list was collected.
  if ((*tx)->done) return false;
  (*tx)->after_end.push_back(std::move(fn));
  return true;
}

bool Pool::OnRollback(const rt::Context& ctx, std::function<void()> fn) {
  return AfterTransaction(ctx, [fn = std::move(fn)](bool committed) {
    if (!committed) fn();
  });
}

Result<std::shared_ptr<Pool::Lease>> Pool::lease_for(const rt::Context& ctx) {
  auto lease = std::make_shared<Lease>();
  lease->pool = this;
  const auto* tx = ctx.value(TX_KEY);
  if (tx && *tx && (*tx)->pool == this) {
    lease->tx = *tx;
    // Locked before done is read, so the transaction cannot end between the check and the use of
    // its connection. If it has ended, the early return unlocks again and releases no connection.
    lease->tx_lock = std::unique_lock((*tx)->mu);
    if (lease->tx->done) return ErrTxDone();
    lease->conn = lease->tx->conn;
    return lease;
  }
  auto c = acquire(ctx);
  if (!c) return c.error();
  lease->conn = *c;
  return lease;
}

namespace {

constexpr size_t kKeptStatements = 8;

// Holds either a statement, which the caller must finalize, or an error with st null.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  Error err;
};

Prepared prepare(Conn* c, std::string_view sql, const std::vector<Arg>& args) {
  Prepared p;
  const std::string text = RewritePlaceholders(sql);
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(c->db, text.c_str(), static_cast<int>(text.size()), &p.st, &tail);
  if (rc != SQLITE_OK) {
    p.err = sqlite_error(c->db, rc);
    return p;
  }
  // Text made up of blanks or comments compiles without error to a null statement, which must not
  // be stepped.
  if (!p.st) {
    p.err = Error::New("sql: empty statement");
    return p;
  }
  if (Error e = bind_all(p.st, c->db, args)) {
    sqlite3_finalize(p.st);
    p.st = nullptr;
    p.err = e;
  }
  return p;
}

}  // namespace

Result<ExecResult> Pool::Exec(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (Error e = ctx_error(ctx)) return e;
  auto lease = lease_for(ctx);
  if (!lease) return lease.error();
  Conn* c = (*lease)->conn;
  trace(sql);
  Prepared p = prepare(c, sql, args);
  if (p.err) return p.err;
  // A transaction already holds the turn, and a read needs none. Preparing first is what tells
  // reads from writes, and a statement that does not compile never joins the queue.
  const bool turn = !(*lease)->tx && !sqlite3_stmt_readonly(p.st);
  if (turn) {
    if (Error e = enter_writer_turn(ctx, c->busy_timeout_ms)) {
      sqlite3_finalize(p.st);
      return e;
    }
  }
  c->ctx = &ctx;
  int rc;
  while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
  }
  c->ctx = nullptr;
  Error err;
  // Read before the finalize below, while the connection still holds this statement's message.
  if (rc != SQLITE_DONE) err = ctx.err() != rt::CtxErr::none ? ctx_error(ctx) : sqlite_error(c->db, rc);
  sqlite3_finalize(p.st);
  // Both numbers belong to the connection, so they are read while the lease still keeps others
  // from running statements on it.
  const ExecResult done{sqlite3_changes64(c->db), sqlite3_last_insert_rowid(c->db)};
  if (turn) leave_writer_turn();
  if (err) return err;
  return done;
}

Result<ExecResult> Pool::ExecCached(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (Error e = ctx_error(ctx)) return e;
  auto lease = lease_for(ctx);
  if (!lease) return lease.error();
  Conn* c = (*lease)->conn;
  trace(sql);
  // The key is the text as given, so a hit skips both the placeholder rewriting and the compiling.
  std::string key(sql);
  sqlite3_stmt* st = nullptr;
  if (auto it = c->kept.find(key); it != c->kept.end()) {
    st = it->second;
  } else {
    const std::string text = RewritePlaceholders(sql);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(c->db, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                &tail);
    if (rc != SQLITE_OK) return sqlite_error(c->db, rc);
    if (!st) return Error::New("sql: empty statement");
    // A handful of shapes per connection; past that, start over.
    if (c->kept.size() >= kKeptStatements) {
      for (auto& [t, old] : c->kept) sqlite3_finalize(old);
      c->kept.clear();
    }
    c->kept.emplace(std::move(key), st);
  }
  // The arguments are bound in place; they go out of scope on return, so the
  // bindings are cleared before that on every path.
  struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } unbind{st};
  // unbind is declared after the lease and so is destroyed before it: the statement is reset and
  // its bindings are cleared before another thread can get the connection.
  if (Error e = bind_all(st, c->db, args)) return e;
  const bool turn = !(*lease)->tx && !sqlite3_stmt_readonly(st);
  if (turn) {
    if (Error e = enter_writer_turn(ctx, c->busy_timeout_ms)) return e;
  }
  c->ctx = &ctx;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  c->ctx = nullptr;
  Error err;
  if (rc != SQLITE_DONE) err = ctx.err() != rt::CtxErr::none ? ctx_error(ctx) : sqlite_error(c->db, rc);
  // Resetting here, before the turn is passed on, ends the statement's hold on the database for
  // the next writer. The later reset by unbind then finds nothing left to do.
  sqlite3_reset(st);
  const ExecResult done{sqlite3_changes64(c->db), sqlite3_last_insert_rowid(c->db)};
  if (turn) leave_writer_turn();
  if (err) return err;
  return done;
}

Error Pool::ExecScript(const rt::Context& ctx, std::string_view script) {
  if (Error e = ctx_error(ctx)) return e;
  auto lease = lease_for(ctx);
  if (!lease) return lease.error();
  std::shared_ptr<TraceFn> t;
  {
    std::lock_guard lk(trace_mu_);
    t = trace_;
  }
  // A script may write: outside a transaction it takes the writers' turn.
  const bool turn = !(*lease)->tx;
  if (turn) {
    if (Error e = enter_writer_turn(ctx, (*lease)->conn->busy_timeout_ms)) return e;
  }
  Error err = run_script((*lease)->conn, &ctx, script, t.get());
  if (turn) leave_writer_turn();
  return err;
}

// ---- rows -----------------------------------------------------------------

struct Rows::Impl {
  std::shared_ptr<Pool::Lease> lease;
  rt::Ctx ctx;  // kept alive while the rows are read
  std::vector<Arg> args;  // bound in place, so they live as long as the statement
  sqlite3_stmt* st = nullptr;
  bool done = false;
  // The statement must be finalized before the lease goes, since after that the connection may
  // already be in use elsewhere. args and ctx are destroyed after this body, hence after the
  // statement that refers to them.
  ~Impl() {
    if (st) sqlite3_finalize(st);
    st = nullptr;
    lease.reset();
  }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

void Rows::close() { impl_.reset(); }

bool Rows::next() {
  if (!impl_ || impl_->done) return false;
  Conn* c = impl_->lease->conn;
  // Set just for this one step, so several open Rows on one transaction's connection can each be
  // read under their own context.
  c->ctx = impl_->ctx.get();
  int rc = sqlite3_step(impl_->st);
  c->ctx = nullptr;
  if (rc == SQLITE_ROW) return true;
  // Any result other than a row ends the reading. The error is stored in the Rows itself, so it
  // outlasts impl_; afterwards columns() gives 0 and further calls return false.
  impl_->done = true;
  if (rc != SQLITE_DONE)
    err_ = impl_->ctx->err() != rt::CtxErr::none ? ctx_error(*impl_->ctx) : sqlite_error(c->db, rc);
  impl_.reset();  // hands the connection back at the end
  return false;
}

int Rows::columns() const { return impl_ ? sqlite3_column_count(impl_->st) : 0; }

// Like value and read, needs a current row: next() must have returned true last, because impl_ is
// gone after the end.
bool Rows::is_null(int i) const { return sqlite3_column_type(impl_->st, i) == SQLITE_NULL; }

Value Rows::value(int i) const {
  sqlite3_stmt* st = impl_->st;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The byte count is asked for after the text pointer, since fetching the text may convert
      // the value and change its length. Using the count keeps embedded zero bytes.
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, i));
      // SQLite gives a null pointer for an empty blob, so this is an empty Blob and not Null.
      return p ? Blob(p, p + n) : Blob{};
    }
    default: return Null{};
  }
}

namespace {

Error range_error(int i) { return Errorfv("sql: Scan error on column index %d: value out of range", i); }
Error null_error(int i, std::string_view type) {
  return Errorfv("sql: Scan error on column index %d: converting NULL to %s is unsupported", i, type);
}
Error type_error(int i, const Value& v, std::string_view type) {
  return Errorfv("sql: Scan error on column index %d: unsupported conversion from %s to %s", i,
                 types::sql_value_type_name(v), type);
}

}  // namespace

// Accepts only a stored integer: the text "42" or the real 1.0 is a type error. On failure out
// keeps its old value, which the narrower integer overloads below preserve too.
Error Rows::read(int i, int64_t& out) const {
  Value v = value(i);
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = *n;
    return {};
  }
  if (std::holds_alternative<Null>(v)) return null_error(i, "int64");
  return type_error(i, v, "int64");
}

Error Rows::read(int i, int& out) const {
  int64_t n = 0;
  if (Error e = read(i, n)) return e;
  // A stored 3000000000 is an error here but fits the uint32_t overload, whose limit is
  // 4294967295.
  if (n < INT32_MIN || n > INT32_MAX) return range_error(i);
  out = static_cast<int>(n);
  return {};
}

Error Rows::read(int i, uint32_t& out) const {
  int64_t n = 0;
  if (Error e = read(i, n)) return e;
  if (n < 0 || n > UINT32_MAX) return range_error(i);
  out = static_cast<uint32_t>(n);
  return {};
}

Error Rows::read(int i, bool& out) const {
  int64_t n = 0;
  if (Error e = read(i, n)) return e;
  // Any nonzero integer is true, so 2 reads as true. NULL and other types fail in the int64_t
  // overload.
  out = n != 0;
  return {};
}

Error Rows::read(int i, double& out) const {
  Value v = value(i);
  if (auto* d = std::get_if<double>(&v)) out = *d;
  else if (auto* n = std::get_if<int64_t>(&v)) out = static_cast<double>(*n);
  else if (std::holds_alternative<Null>(v)) return null_error(i, "float64");
  else return type_error(i, v, "float64");
  return {};
}

// Blobs are taken byte for byte and integers become decimal text, while reals and NULL are errors.
Error Rows::read(int i, std::string& out) const {
  if (sqlite3_column_type(impl_->st, i) == SQLITE_TEXT) {
    // Straight from the column, without a Value in between.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(impl_->st, i));
    out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(impl_->st, i)));
    return {};
  }
  Value v = value(i);
  if (auto* s = std::get_if<std::string>(&v)) out = std::move(*s);
  else if (auto* b = std::get_if<Blob>(&v)) out.assign(b->begin(), b->end());
  else if (auto* n = std::get_if<int64_t>(&v)) out = std::to_string(*n);
  else if (std::holds_alternative<Null>(v)) return null_error(i, "string");
  else return type_error(i, v, "string");
  return {};
}

// NULL reads as an empty Blob without an error, unlike in the string overload; use is_null where
// the difference matters.
Error Rows::read(int i, Blob& out) const {
  if (sqlite3_column_type(impl_->st, i) == SQLITE_BLOB) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(impl_->st, i));
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(impl_->st, i));
    if (p) out.assign(p, p + n);
    else out.clear();
    return {};
  }
  Value v = value(i);
  if (auto* b = std::get_if<Blob>(&v)) out = std::move(*b);
  else if (auto* s = std::get_if<std::string>(&v)) out.assign(s->begin(), s->end());
  else if (std::holds_alternative<Null>(v)) out.clear();
  else return type_error(i, v, "[]uint8");
  return {};
}

Error Rows::read(int i, types::JID& out) const {
  Value v = value(i);
  if (Error e = out.Scan(v)) return Errorfv("sql: Scan error on column index %d: %w", i, e);
  // Whatever Scan left in out, a NULL it accepts ends up as a default JID.
  if (std::holds_alternative<Null>(v)) out = types::JID{};
  return {};
}

Error Rows::read(int i, Value& out) const {
  out = value(i);
  return {};
}

Result<Rows> Pool::Query(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (Error e = ctx_error(ctx)) return e;
  auto lease = lease_for(ctx);
  if (!lease) return lease.error();
  trace(sql);
  Prepared p = prepare((*lease)->conn, sql, args);
  if (p.err) return p.err;
  auto impl = std::make_unique<Rows::Impl>();
  impl->lease = std::move(*lease);
  impl->ctx = ctx.shared_from_this();
  // Moving the vector passes on the same element storage, so even short strings stored inside the
  // elements keep their addresses. Copying would leave the statement pointing at the old ones.
  impl->args = std::move(args);  // the buffers stay where they were bound
  impl->st = p.st;
  return Rows(std::move(impl));
}

Row Pool::QueryRow(const rt::Context& ctx, std::string_view sql, std::vector<Arg> args) {
  auto rows = Query(ctx, sql, std::move(args));
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

// ---- transactions ---------------------------------------------------------

Error Pool::Transact(const rt::Context& ctx, const TxFn& fn) {
  // A nested call joins the running transaction: it neither commits nor rolls back by itself. If
  // the outer body swallows the nested error, the nested writes are committed with the rest.
  if (InTransaction(ctx)) return fn(ctx);
  if (Error e = ctx_error(ctx)) return e;
  auto c = acquire(ctx);
  if (!c) return c.error();
  // The connection first, then the turn: a turn's holder never waits for a
  // connection.
  if (Error e = enter_writer_turn(ctx, (*c)->busy_timeout_ms)) {
    release(*c);
    return e;
  }
  auto tx = std::make_shared<TxState>();
  tx->pool = this;
  tx->conn = *c;
  std::shared_ptr<TraceFn> t;
  {
    std::lock_guard lk(trace_mu_);
    t = trace_;
  }
  auto finish = [&](bool commit) -> Error {
    Error err;
    std::vector<EndFn> hooks;
    {
      std::lock_guard lk(tx->mu);
      if (commit) err = run_script(tx->conn, &ctx, "COMMIT", t.get());
      // A failed COMMIT can leave the transaction open, so it is rolled back before the connection
      // returns to the pool. No context is passed, since an ended one would interrupt the rollback
      // as well.
      if (!commit || err) run_script(tx->conn, nullptr, "ROLLBACK", t.get());
      // done is set before the connection is released, under the lock lease_for takes, so a
      // leftover context gets an error instead of a connection that now serves someone else.
      tx->done = true;
      hooks.swap(tx->after_end);
      release(tx->conn);
    }
    leave_writer_turn();
    // Outside every lock: a hook may take its own locks or run statements.
    for (auto& h : hooks) h(commit && !err);
    return err;
  };
  // IMMEDIATE takes SQLite's write lock at the start, so lock conflicts appear here and not when a
  // transaction that has already read tries to write. On failure there are no hooks to run, as the
  // body never saw tx.
  if (Error e = run_script(tx->conn, &ctx, "BEGIN IMMEDIATE", t.get())) {
    {
      std::lock_guard lk(tx->mu);
      tx->done = true;
      release(tx->conn);
    }
    leave_writer_turn();
    return e;
  }
  // fn must use the context it is given. With the outer one a statement would ask for a second
  // connection, and a write on this thread would fail as busy because the thread already holds the
  // turn.
  rt::Ctx inner = rt::Context::with_value(ctx.shared_from_this(), TX_KEY, tx);
  Error err;
  try {
    err = fn(*inner);
  } catch (...) {
    // Without this an exception would leave the connection and the turn taken, and later writers
    // would wait in vain.
    finish(false);
    throw;
  }
  if (err) {
    finish(false);
    return err;
  }
  return finish(true);
}

// ---- multi-row inserts ----------------------------------------------------

MassInsertBuilder::MassInsertBuilder(std::string single_row_query, int static_params, int params_per_row,
                                     std::string separator)
    : static_params_(static_params), per_row_(params_per_row), separator_(std::move(separator)) {
  // Cuts the query around its value tuple. "INSERT INTO t (a) VALUES ($1) ON CONFLICT DO NOTHING"
  // gives the head "INSERT INTO t (a) VALUES ", the tuple "($1)" and the tail " ON CONFLICT DO
  // NOTHING". A query without such a tuple throws.
  std::string_view q = single_row_query;
  size_t i = 0, values_end = std::string_view::npos;
  while (i < q.size()) {
    size_t j = skip_quoted(q, i);
    if (j != i) {
      i = j;
      continue;
    }
    // VALUES must stand as a whole word: "old_values" fails the test on the left and "values2" the
    // one on the right. Quoted names and comments were skipped above.
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(q[i - 1])) || q[i - 1] == '_');
    if (word_start && starts_with_ci(q.substr(i), "values") &&
        (i + 6 == q.size() || !(std::isalnum(static_cast<unsigned char>(q[i + 6])) || q[i + 6] == '_'))) {
      values_end = i + 6;
      break;
    }
    ++i;
  }
  if (values_end == std::string_view::npos) throw std::logic_error("mass insert query has no VALUES");
  size_t open = q.find('(', values_end);
  if (open == std::string_view::npos) throw std::logic_error("mass insert query has no value tuple");
  int depth = 0;
  size_t close = std::string_view::npos;
  for (size_t k = open; k < q.size();) {
    size_t j = skip_quoted(q, k);
    if (j != k) {
      k = j;
      continue;
    }
    if (q[k] == '(') ++depth;
    // The depth drops only at a ')', as && checks the character first. In "(lower($1), $2)" it
    // goes 1, 2, 1, 0, so the last bracket closes the tuple.
    if (q[k] == ')' && --depth == 0) {
      close = k;
      break;
    }
    ++k;
  }
  if (close == std::string_view::npos) throw std::logic_error("mass insert tuple is not closed");
  head_ = std::string(q.substr(0, open));
  tuple_ = std::string(q.substr(open, close - open + 1));
  tail_ = std::string(q.substr(close + 1));
}

Result<MassInsertBuilder::Built> MassInsertBuilder::Build(std::vector<Arg> static_args,
                                                          const std::vector<std::vector<Arg>>& rows) const {
  if (static_cast<int>(static_args.size()) != static_params_)
    return Errorfv("mass insert: expected %d shared values, got %d", static_params_, static_cast<int>(static_args.size()));
  if (rows.empty()) return Error::New("mass insert: no rows");
  for (size_t r = 0; r < rows.size(); ++r)
    if (static_cast<int>(rows[r].size()) != per_row_)
      return Errorfv("mass insert: row %d has %d values, expected %d", static_cast<int>(r),
                     static_cast<int>(rows[r].size()), per_row_);
  Built b;
  b.args = std::move(static_args);
  b.args.reserve(b.args.size() + rows.size() * static_cast<size_t>(per_row_));
  // Shared values come first, then the rows one after another; the numbering of the placeholders
  // below relies on this layout.
  for (const auto& row : rows) b.args.insert(b.args.end(), row.begin(), row.end());
  {
    // The text depends on the row count alone; bulk writes repeat a few counts.
    std::lock_guard lk(texts_mu_);
    if (auto it = texts_.find(rows.size()); it != texts_.end()) {
      b.query = it->second;
      return b;
    }
  }
  b.query = head_;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) b.query += separator_;
    std::string_view t = tuple_;
    for (size_t i = 0; i < t.size();) {
      size_t j = skip_quoted(t, i);
      if (j != i) {
        b.query.append(t.substr(i, j - i));
        i = j;
        continue;
      }
      if (t[i] == '$' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
        size_t k = i + 1;
        int n = 0;
        while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) n = n * 10 + (t[k++] - '0');
        // Shared numbers stay, row numbers move by per_row_ for each row. With 1 shared value and
        // 2 per row, "($1, $2, $3)" stays as it is for row 0; for row 1, $2 becomes 1 + 1*2 + 1 =
        // 4 and $3 becomes 5.
        if (n > static_params_) n = static_params_ + static_cast<int>(r) * per_row_ + (n - static_params_);
        b.query += "$" + std::to_string(n);
        i = k;
        continue;
      }
      b.query.push_back(t[i++]);
    }
  }
  // Head and tail are copied unchanged, so a placeholder in the tail keeps its number and refers
  // to a shared value or to the first row.
  b.query += tail_;
  std::lock_guard lk(texts_mu_);
  // Caps the cache by emptying it at 16 texts. The lock was free during the building, so two
  // threads may produce the same text; emplace then keeps the first.
  if (texts_.size() >= 16) texts_.clear();
  texts_.emplace(rows.size(), b.query);
  return b;
}

}  // namespace tobrin::sqldb
