// What every peer program does first and last: it dies with its parent,
// ignores SIGPIPE, prints "PORT <n>" once it listens and exits when its
// standard input closes. Refusals (a malformed script, an unknown scripted
// behaviour, a missing file) go to standard error with exit status 2.
#pragma once

#include <filesystem>
#include <string>

namespace kavio::testing::peers {

void peer_init();
// Prints the port line and, when standard input is a pipe, exits the process
// (status 0) once it reaches its end.
void announce_port(int port);
// The folder the running program lives in (its script sits beside it).
std::filesystem::path program_dir();
[[noreturn]] void peer_refuse(const std::string& message);

}  // namespace kavio::testing::peers
