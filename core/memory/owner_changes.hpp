// The memory ledger's side of the owner's memory changes: the action
// policy's memory seam (the ledger's reads and writes, the premise change of
// the responsibility cases, the retirement of draft plan blocks), which the
// app hands to the action policy once at start-up, before any memory note
// executes.
#pragma once

#include "actions/memory_policy.hpp"

namespace kavio::memory {

actions::memory_policy::MemorySeam owner_change_seam();

}  // namespace kavio::memory
