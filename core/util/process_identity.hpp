// Processes named for liveness checks across restarts (see process.cpp).
#pragma once

#include <string>

namespace kavio::util {

// A process named so that no other process of this boot or a later one
// shares the name, unlike a bare process id: "<boot id>/<pid>/<start time>".
// Empty when the process does not exist (or has ended and waits to be reaped).
std::string process_identity(int pid);
std::string own_process_identity();
// Whether the process an identity names still runs.
bool process_identity_alive(const std::string& identity);

}  // namespace kavio::util
