// Small text helpers shared by the rooms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// 1306 as "1,306": thousands set apart by commas.
inline std::string grouped_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The bytes a plain trim removes: ASCII white space.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";

// The blanks of a line-oriented text: space, tab, CR and LF (form feed and
// vertical tab are kept).
inline constexpr std::string_view kLineBlanks = " \t\r\n";

// The text without leading and trailing bytes of `set` (ASCII white space
// unless said otherwise).
inline std::string trim(std::string_view s, std::string_view set = kAsciiSpace) {
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

// The text without trailing bytes of `set`.
inline std::string trim_end(std::string_view s, std::string_view set = kAsciiSpace) {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// ASCII-lowered and trimmed: the form keys, codes and typed words compare in.
inline std::string lower_trim(std::string_view s) { return ascii_lower(trim(s)); }

// Every run of ASCII white space made one space, and the ends trimmed.
inline std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
    if (kAsciiSpace.find(c) != std::string_view::npos) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// The first `max` bytes, never splitting a UTF-8 sequence; `mark` is appended
// when anything was cut.
inline std::string cut(std::string_view s, std::size_t max, std::string_view mark = {}) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string out(s.substr(0, n));
  out.append(mark);
  return out;
}

inline bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace kavio::util
