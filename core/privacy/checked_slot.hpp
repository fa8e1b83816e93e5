#pragma once

#include <memory>
#include <string>

namespace kavio::store {
class Db;
}

namespace kavio::privacy {

// A per-connection slot of the open display scope (see DisplayBatch) for a
// value that checks itself against the data before each use (a stamp, the
// text it was made from). Unlike display_batch_slot, one slot is shared by the
// outermost open scope and every scope nested in it. Null when no scope is
// open on this thread.
std::shared_ptr<const void>* display_batch_checked_slot(store::Db& con, const std::string& name);

}  // namespace kavio::privacy
