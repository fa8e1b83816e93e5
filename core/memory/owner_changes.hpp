// The memory ledger's side of the owner's memory changes: installs the
// action policy's memory seam (the ledger's reads and writes, the premise
// change of the responsibility cases, the retirement of draft plan blocks).
// Also puts memory formation into the note executor and the intake
// decision ladder. Called once at start-up, before any memory note executes.
#pragma once

namespace kavio::memory {

void install_owner_change_seam();

}  // namespace kavio::memory
