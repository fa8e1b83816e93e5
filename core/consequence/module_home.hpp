// Module birth wired into the consequence engine: the reads module birth
// borrows from the rooms above it (the thread index and anchors, the
// persona's stance, the unplaced notice, the action ledger) and disposal's
// module home. Installed once per process, before the first pass or route.
#pragma once

namespace kavio::consequence {

void install_module_birth();

}  // namespace kavio::consequence
