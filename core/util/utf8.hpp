// UTF-8 one code point at a time, for the few places that walk text by
// characters themselves (code-point sequences, UTF-16 for ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavio::util {

// Reads the code point of UTF-8 text at `pos` and advances past it; false
// for malformed text (a bad or cut sequence, an overlong form, a surrogate,
// anything above U+10FFFF).
inline bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned c = p[pos];
  std::size_t len;
  if (c < 0x80) {
    out = c;
    len = 1;
  } else if ((c & 0xE0) == 0xC0) {
    out = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    out = c & 0x0F;
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    out = c & 0x07;
    len = 4;
  } else {
    return false;
  }
  if (pos + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[pos + k] & 0xC0) != 0x80) return false;
    out = (out << 6) | (p[pos + k] & 0x3F);
  }
  static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (out < MIN_FOR_LEN[len] || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  pos += len;
  return true;
}

// Appends one code point as UTF-8.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kavio::util
