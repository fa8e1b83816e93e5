// `wa pair`, `wa build` and `wa sender-build`: the terminal's way to link the
// reader's session and to build the two WhatsApp programs.
#pragma once

#include <iosfwd>

namespace kavio::connectors::whatsapp::commands {

// Foreground pairing of the profile's reader session; a paired store starts nothing.
int pair(std::ostream& out, std::ostream& err);
// Builds "tarvel" or "pellis" with the build tree's own toolchain.
int build(const char* program, std::ostream& out, std::ostream& err);

}  // namespace kavio::connectors::whatsapp::commands
