// The responsibility cases of one thread: those born on it (source_node_id)
// and those re-homed onto it (thread_node_id), leaving out internal work
// (work keys beginning "standing-duty:" or "tomorrow-plan:"), which never
// makes a thread. Every care read of a thread's cases goes through here.
#pragma once

#include <cstdint>
#include <vector>

namespace kavio::store { class Db; class Row; }

namespace kavio::threads {

// Every column of the cases, in id order.
std::vector<store::Row> thread_cases(store::Db& con, std::int64_t node);

// Whether a case row is internal work rather than a thread's.
bool internal_case(const store::Row& c);

}  // namespace kavio::threads
