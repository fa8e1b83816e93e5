// The database's schema version (PRAGMA user_version) for the product
// handshake, read without migrating or creating anything.
//
// When the write-ahead log is absent or empty the main file is the whole
// committed state, so the version is taken from page 1's header with one
// read; otherwise (or for anything the header check does not vouch for) a
// read-only SQLite connection with a 0.2 s busy time-out answers, exactly as
// before. Opening SQLite per request is slow under load: each open takes
// process-wide locks. Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kavio::webserver {

// The user version of the database at db_path (made absolute here); throws
// store::SqliteError when the file is missing or cannot be read as a database.
int read_schema_version(const std::string& db_path);

// The header's answer alone: none when the log holds frames, the file is not
// a write-ahead-log database, or its header fails SQLite's own checks.
std::optional<int> schema_version_from_header(const std::string& abs_path);

}  // namespace kavio::webserver
