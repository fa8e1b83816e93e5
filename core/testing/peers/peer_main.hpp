// What every peer program does first and last: it dies with its parent,
// ignores SIGPIPE, prints "PORT <n>" once it listens and exits when its
// standard input closes. Refusals (a malformed script, an unknown scripted
// behaviour, a missing file) go to standard error with exit status 2.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

namespace kavio::testing::peers {

void peer_init();
// Prints the port line and, when standard input is a pipe, exits the process
// (status 0) once it reaches its end; with `exit_at_input_end` false the
// program watches its input itself (wait_for_input_end) and stops its tasks
// before it exits.
void announce_port(int port, bool exit_at_input_end = true);
// Whether standard input is a pipe (or socket) from the test's helper.
bool input_is_pipe();
// Returns at the end of standard input when it is a pipe; otherwise never.
void wait_for_input_end();
// The folder the running program lives in (its script sits beside it).
std::filesystem::path program_dir();
[[noreturn]] void peer_refuse(const std::string& message);
// The "--name value" pairs of the command line, by name (a later one wins);
// a name not in `known` is refused as "<who>: unknown argument <name>".
std::map<std::string, std::string> peer_options(int argc, char** argv, const std::string& who,
                                                std::initializer_list<const char*> known);

}  // namespace kavio::testing::peers
