// `wa pair`, `wa status`, `wa build` and `wa sender-build`: the terminal's
// way to link the reader's session, to see whether the owner's service
// constants let the programs connect, and to build the two programs.
#pragma once

#include <iosfwd>

namespace kavio::connectors::whatsapp::commands {

// Foreground pairing of the profile's reader session; a paired store starts nothing.
int pair(std::ostream& out, std::ostream& err);
// The service constants file's state and the roles it leaves at their
// placeholders; 0 when the file is sound, 1 otherwise.
int status(std::ostream& out);
// Builds "tarvel" or "pellis" with the build tree's own toolchain.
int build(const char* program, std::ostream& out, std::ostream& err);

}  // namespace kavio::connectors::whatsapp::commands
