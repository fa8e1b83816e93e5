// Small text helpers shared by the rooms.
#pragma once

#include <string>

namespace kavio::util {

// ASCII letters lower-cased; every other byte unchanged (protocol names,
// schemes, hosts and header names, never owner text).
inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace kavio::util
