// The database's schema version (PRAGMA user_version) for the product
// handshake, read without migrating or creating anything.
//
// When the write-ahead log is absent or empty the main file is the whole
// committed state, so the version is taken from page 1's header with one
// read; otherwise (or for anything the header check does not vouch for) a
// read-only SQLite connection with a 0.2 s busy time-out answers, exactly as
// before. Opening SQLite per request is slow under load: each open takes
// process-wide locks, so a server keeps one read-only connection instead
// (StoreProbe). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "store/log_stamp.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kavio::webserver {

// The user version of the database at db_path (made absolute here); throws
// store::SqliteError when the file is missing or cannot be read as a database.
int read_schema_version(const std::string& db_path);

// The header's answer alone: none when the log holds frames, the file is not
// a write-ahead-log database, or its header fails SQLite's own checks.
std::optional<int> schema_version_from_header(const std::string& abs_path);

// One kept read-only connection to a database, for questions asked on every
// request: the schema version and whether the data changed. It migrates
// and creates nothing, never writes, and holds no lock between questions;
// a database file replaced on disk is opened again. Safe from any thread
// (one question at a time).
class StoreProbe {
 public:
  explicit StoreProbe(std::string db_path);   // made absolute here
  ~StoreProbe();
  StoreProbe(const StoreProbe&) = delete;
  StoreProbe& operator=(const StoreProbe&) = delete;

  // As read_schema_version, without a connection opened per call.
  int schema_version();
  // A value that differs whenever a commit may have landed since it was last
  // taken (the file's identity and PRAGMA data_version of the kept
  // connection); none when the database cannot be read.
  std::optional<std::string> data_stamp();

 private:
  // The kept connection for the file now at the path; mu_ held.
  sqlite3* connection(dev_t dev, ino_t ino);
  // The integer a PRAGMA answers on the kept connection, through a statement
  // prepared once and reset after each use; mu_ held.
  std::int64_t kept_pragma(sqlite3* db, sqlite3_stmt*& stmt, const char* sql);
  void drop();

  // The last version SQLite answered, with the log's index header read
  // before the question: while the header is the same no commit can have
  // landed, and the version is answered again without a read transaction
  // (its locks are most of a question's cost).
  struct Answer {
    int version = 0;
    store::LogStamp stamp{};
  };

  const std::string abs_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* user_version_ = nullptr;
  sqlite3_stmt* data_version_ = nullptr;
  // The last answer came from SQLite, the log holding frames: while the
  // connection is kept, ask it again before trying the header.
  bool log_in_use_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t opens_ = 0;   // a reopened connection counts data versions anew
  std::optional<Answer> answer_;
};

}  // namespace kavio::webserver
