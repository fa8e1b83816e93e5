// The response room's text trim: ASCII white space (" \t\n\r\f\v") off both
// ends, as its stored codes and references are compared.
#pragma once

#include <string>

namespace kavio::response {

inline std::string strip_blanks(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace kavio::response
