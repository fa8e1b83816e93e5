// The answer of an entry point whose room is not part of this build.
#pragma once

#include <cstdio>
#include <string>

namespace kavio::util {

inline int not_available(const std::string& verb) {
  std::fprintf(stderr, "quendo: %s is not available in this build\n", verb.c_str());
  return 1;
}

}  // namespace kavio::util
