// What a connection can tell, without a lock or a transaction, about commits
// to its database: the write-ahead log's index header in the shared memory
// SQLite keeps beside the file. Every commit of any connection in any process
// rewrites it, and a restarted log changes its salt, so two equal readings
// mean nothing was committed between them. A check that has to run a
// statement only to learn whether anything changed (a schema cookie, a stamp
// of maxima) can skip it while the header read before its last run is there
// still.
#pragma once

#include <array>
#include <optional>

struct sqlite3;

namespace kavio::store {

using LogStamp = std::array<unsigned char, 48>;

// The header of the main database of `db`, both of its copies read and
// agreeing; none inside a transaction (the connection reads its own snapshot
// and its uncommitted writes are not in the header), when the file's header
// does not say write-ahead log, its index holds no header yet, or a commit
// was being published as it was read. Read it before the statement
// whose answer it is to vouch for: a commit that lands after the reading then
// shows as a different header, whichever state the statement saw.
std::optional<LogStamp> log_stamp(sqlite3* db);

}  // namespace kavio::store
