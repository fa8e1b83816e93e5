// Small text helpers shared by the rooms.
#pragma once

#include <cstdio>
#include <string>

namespace kavio::util {

// ASCII letters lower-cased; every other byte unchanged (protocol names,
// schemes, hosts and header names, never owner text).
inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The number with two decimals, as printf's "%.2f" rounds the double
// ("0.70", "1.00").
inline std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace kavio::util
