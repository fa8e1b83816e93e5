// Text bounds of the relationship readers: strip, and cuts counted in code
// points (a malformed byte counts as one). Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace kavio::relationships::text_bounds {

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Byte length of the first n code points.
inline std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    char32_t c;
    if (!util::next_code_point(s, pos, c)) ++pos;
    ++count;
  }
  return pos;
}

inline std::size_t length(std::string_view s) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size()) {
    char32_t c;
    if (!util::next_code_point(s, pos, c)) ++pos;
    ++count;
  }
  return count;
}

// The first n code points.
inline std::string cut_plain(std::string_view s, std::size_t n) { return std::string(s.substr(0, prefix_bytes(s, n))); }

// Stripped; a longer value keeps n - 1 code points and ends with "…", so it
// is exactly n long.
inline std::string bounded(std::string_view s, std::size_t n) {
  std::string t = strip(s);
  if (length(t) <= n) return t;
  return cut_plain(t, n - 1) + "\u2026";
}

}  // namespace kavio::relationships::text_bounds
