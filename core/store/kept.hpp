// Kept connections: one store connection per thread, lent out per unit of
// work instead of opened for it.
//
// kept_db() lends the calling thread its kept connection on the database at
// path (resolved as open_db does). The first lease on a thread opens it with
// open_db; later ones reuse it while the file at the path is the one it
// opened: a file replaced or removed since is dropped and opened anew, and
// that open's failure (a corrupt file, say) reaches the caller. A schema
// changed by another connection meanwhile (a migration in another process)
// is seen through the schema cookie: the kept statements are dropped and the
// schema reloaded.
//
// The lease is an ordinary Db to its user, on its thread only. Closing or
// destroying it hands the connection back: running statements are reset, an
// open transaction is rolled back and the busy timeout restored, so a unit
// of work that failed half-way leaves it clean. A lease taken while another
// is out on the same thread is a connection of its own, kept in turn (two
// per path at most). A connection that met a corrupt or unreadable file, or whose
// trace hook was replaced, is closed instead. ":memory:" is never kept: each
// lease of it is a database of its own. The thread's idle connections close
// when it ends.
#pragma once

#include <optional>
#include <string>

#include "store/db.hpp"

namespace kavio::store {

Db kept_db(const std::optional<std::string>& path = std::nullopt);

// Closes the calling thread's idle kept connections now: a thread about to
// end whose callers wait for it closes them before they stop waiting.
void close_kept_connections();

}  // namespace kavio::store
