// The answer of a parsed command that the dispatch table has no handler for:
// a programming error, reported rather than ignored.
#pragma once

#include <cstdio>
#include <string>

namespace kavio::util {

inline int not_available(const std::string& verb) {
  std::fprintf(stderr, "quendo: %s has no handler in this program\n", verb.c_str());
  return 1;
}

}  // namespace kavio::util
