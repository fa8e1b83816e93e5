#include "webserver/schema_version.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "store/db.hpp"

namespace kavio::webserver {

namespace fs = std::filesystem;

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The main file opened through SQLite's own file layer, not a descriptor of
// ours: closing any descriptor of a file drops every POSIX lock this process
// holds on it, the locks of the window's live connections included, and
// another process could then take the log away from under them. SQLite's
// layer keeps such a descriptor open until those locks are released.
class MainFile {
 public:
  explicit MainFile(const std::string& abs) : vfs_(sqlite3_vfs_find(nullptr)) {
    if (!vfs_) return;
    name_.assign(static_cast<std::size_t>(vfs_->mxPathname) + 1, '\0');
    if (vfs_->xFullPathname(vfs_, abs.c_str(), vfs_->mxPathname + 1, name_.data()) != SQLITE_OK) return;
    storage_ = std::make_unique<std::max_align_t[]>(
        (static_cast<std::size_t>(vfs_->szOsFile) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* file = reinterpret_cast<sqlite3_file*>(storage_.get());
    file->pMethods = nullptr;
    int out = 0;
    const int rc = vfs_->xOpen(vfs_, name_.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out);
    if (rc == SQLITE_OK) file_ = file;
    else if (file->pMethods) file->pMethods->xClose(file);
  }
  ~MainFile() {
    if (file_) file_->pMethods->xClose(file_);
  }
  MainFile(const MainFile&) = delete;
  MainFile& operator=(const MainFile&) = delete;

  bool open() const { return file_ != nullptr; }
  std::optional<sqlite3_int64> size() const {
    sqlite3_int64 n = 0;
    if (file_->pMethods->xFileSize(file_, &n) != SQLITE_OK) return std::nullopt;
    return n;
  }
  // Exactly n bytes at offset 0, or false (a short read included).
  bool read_head(unsigned char* out, int n) const { return file_->pMethods->xRead(file_, out, n, 0) == SQLITE_OK; }

 private:
  sqlite3_vfs* vfs_;
  std::string name_;   // SQLite keeps a pointer to it while the file is open
  std::unique_ptr<std::max_align_t[]> storage_;
  sqlite3_file* file_ = nullptr;
};

// A read-only connection: no migration, nothing created, a writer is waited
// for at most 0.2 s.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> open_read_only(const std::string& abs) {
  std::string uri = "file:";
  for (unsigned char c : abs) {
    if (c == '?' || c == '#' || c == '%' || c < 0x21 || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      uri += buf;
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += "?mode=ro";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) throw store::SqliteError(rc, "database cannot be opened read-only");
  sqlite3_busy_timeout(raw, 200);
  return db;
}

// The one integer a PRAGMA answers.
std::int64_t pragma_integer(sqlite3* raw, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int r = sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
  if (r != SQLITE_OK) throw store::SqliteError(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  r = sqlite3_step(st);
  if (r != SQLITE_ROW) throw store::SqliteError(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw));
  return sqlite3_column_int64(st, 0);
}

int user_version_over_sqlite(const std::string& abs) {
  auto db = open_read_only(abs);
  return static_cast<int>(pragma_integer(db.get(), "PRAGMA user_version"));
}

// The main file's identity, or the error read_schema_version has always
// given for a missing file.
struct stat identity_of(const std::string& abs) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) throw store::SqliteError(SQLITE_CANTOPEN, "database file is missing");
  return st;
}

}  // namespace

std::optional<int> schema_version_from_header(const std::string& abs) {
  // Log first: frames in it may carry a newer page 1 than the main file. A
  // log that appears after this check holds only later commits, so the main
  // file read next is still a committed state.
  struct stat wal {};
  if (::stat((abs + "-wal").c_str(), &wal) == 0) {
    if (wal.st_size != 0) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const MainFile f(abs);
  if (!f.open()) return std::nullopt;
  const auto size = f.size();
  if (!size || *size < 100) return std::nullopt;
  unsigned char h[100];
  if (!f.read_head(h, sizeof h)) return std::nullopt;
  if (std::memcmp(h, "SQLite format 3", 16) != 0) return std::nullopt;
  // Write and read versions 2: a write-ahead-log database, whose main file
  // changes only by checkpoints of committed frames (a rollback-journal file
  // can hold uncommitted pages, so it goes through SQLite).
  if (h[18] != 2 || h[19] != 2) return std::nullopt;
  const unsigned page = (unsigned{h[16]} << 8 | h[17]) == 1 ? 65536u : (unsigned{h[16]} << 8 | h[17]);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
  if (h[21] != 64 || h[22] != 32 || h[23] != 32) return std::nullopt;
  if (page - h[20] < 480) return std::nullopt;
  // Shorter than one page, SQLite sees an empty database: leave that to it.
  if (*size < static_cast<sqlite3_int64>(page)) return std::nullopt;
  return static_cast<int>(be32(h + 60));
}

int read_schema_version(const std::string& db_path) {
  const std::string abs = fs::absolute(db_path).string();
  if (!fs::exists(abs)) throw store::SqliteError(SQLITE_CANTOPEN, "database file is missing");
  if (auto v = schema_version_from_header(abs)) return *v;
  return user_version_over_sqlite(abs);
}

StoreProbe::StoreProbe(std::string db_path) : abs_(fs::absolute(db_path).string()) {}

StoreProbe::~StoreProbe() { drop(); }

void StoreProbe::drop() {
  for (sqlite3_stmt** st : {&user_version_, &data_version_}) {
    if (*st) sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  log_in_use_ = false;
  answer_.reset();
}

std::int64_t StoreProbe::kept_pragma(sqlite3* db, sqlite3_stmt*& stmt, const char* sql) {
  if (!stmt && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    stmt = nullptr;
    throw store::SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  // Reset at once: no read transaction (and no lock) outlives the question.
  const int r = sqlite3_step(stmt);
  if (r != SQLITE_ROW) {
    store::SqliteError failure(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    sqlite3_reset(stmt);
    throw failure;
  }
  const std::int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  return v;
}

sqlite3* StoreProbe::connection(dev_t dev, ino_t ino) {
  if (db_ && (dev != dev_ || ino != ino_)) drop();
  if (!db_) {
    db_ = open_read_only(abs_).release();
    dev_ = dev;
    ino_ = ino;
    ++opens_;
  }
  return db_;
}

int StoreProbe::schema_version() {
  const struct stat st = identity_of(abs_);
  std::unique_lock<std::mutex> lock(mu_);
  const bool same_file = db_ && st.st_dev == dev_ && st.st_ino == ino_;
  if (same_file && answer_)
    if (auto now = store::log_stamp(db_); now && *now == answer_->stamp) return answer_->version;
  // While this connection is kept its log stays (SQLite removes a log only
  // with its last connection), so once the log held frames the header is
  // not tried again: the kept statement answers, exactly and for less.
  if (!(log_in_use_ && same_file)) {
    lock.unlock();
    if (auto v = schema_version_from_header(abs_)) return *v;
    lock.lock();
  }
  try {
    sqlite3* db = connection(st.st_dev, st.st_ino);
    const auto before = store::log_stamp(db);
    const int v = static_cast<int>(kept_pragma(db, user_version_, "PRAGMA user_version"));
    log_in_use_ = true;
    if (before) answer_ = Answer{v, *before};
    else answer_.reset();
    return v;
  } catch (const store::SqliteError&) {
    drop();   // the next question starts from a fresh open
    throw;
  }
}

std::optional<std::string> StoreProbe::data_stamp() {
  try {
    const struct stat st = identity_of(abs_);
    std::lock_guard<std::mutex> lock(mu_);
    try {
      sqlite3* db = connection(st.st_dev, st.st_ino);
      const std::int64_t v = kept_pragma(db, data_version_, "PRAGMA data_version");
      return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(opens_) + ":" +
             std::to_string(v);
    } catch (const store::SqliteError&) {
      drop();
      return std::nullopt;
    }
  } catch (const store::SqliteError&) {
    return std::nullopt;
  }
}

}  // namespace kavio::webserver
